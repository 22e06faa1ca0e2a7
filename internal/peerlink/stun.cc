/*
 * Finds which of several STUN servers answers first, by sending Binding requests over UDP.
 * ChooseSTUNServer resolves the URLs into Targets, one per address, each with a random transaction
 * ID. FirstAnswering then sends rounds of requests to all of them and polls between rounds, and
 * Answered matches a reply to its target by that ID. The winner is returned as a numeric address,
 * so its name need not be resolved again. All state lives in the call, and the sockets close when
 * it returns.
 */
#include "internal/peerlink/stun.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "internal/base/big_endian.h"
#include "internal/base/fd.h"

namespace kr::peerlink {

namespace {

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr size_t kHeaderSize = 20;
// Requests go out again after these times, as the first of them may be lost.
constexpr std::array<std::chrono::milliseconds, 3> kSendTimes = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(250), std::chrono::milliseconds(750)};

using TransactionID = std::array<uint8_t, 12>;

// One address of one server, and the request it was sent.
struct Target {
  // Room for either family, so one list can mix IPv4 and IPv6 targets.
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  TransactionID id{};
};

// "host" and "port" of "stun:host[:port]", an IPv6 host in brackets; none when malformed.
std::optional<std::pair<std::string, std::string>> HostAndPort(std::string_view url) {
  if (!url.starts_with("stun:")) return std::nullopt;
  url.remove_prefix(5);
  // Drops a query such as "?transport=udp", which would otherwise end up in the host or port.
  url = url.substr(0, url.find('?'));
  std::string_view host = url, port = "3478";
  // Brackets are handled first because an IPv6 address has colons of its own. For "[::1]:3479" end
  // is 4, the host is "::1" and the port starts at index 6; with nothing after the bracket the
  // default port stays.
  if (url.starts_with('[')) {
    const size_t end = url.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    host = url.substr(1, end - 1);
    if (end + 1 < url.size()) {
      if (url[end + 1] != ':') return std::nullopt;
      port = url.substr(end + 2);
    }
  } else if (const size_t colon = url.rfind(':'); colon != std::string_view::npos) {
    host = url.substr(0, colon);
    port = url.substr(colon + 1);
  }
  // Catches "stun:" alone, and a colon with no port after it.
  if (host.empty() || port.empty()) return std::nullopt;
  return std::pair{std::string(host), std::string(port)};
}

std::vector<Target> Resolve(const std::vector<std::string>& urls) {
  std::vector<Target> targets;
  for (const std::string& url : urls) {
    const auto where = HostAndPort(url);
    // A URL that is malformed or does not resolve is left out, and the others still compete.
    if (!where) continue;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (getaddrinfo(where->first.c_str(), where->second.c_str(), &hints, &list) != 0) continue;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
      Target t;
      std::memcpy(&t.addr, a->ai_addr, a->ai_addrlen);
      t.addr_len = a->ai_addrlen;
      // Replies are told apart by this ID, so an address whose ID was not wholly filled is not
      // asked.
      if (getrandom(t.id.data(), t.id.size(), 0) != static_cast<ssize_t>(t.id.size())) continue;
      targets.push_back(t);
    }
    freeaddrinfo(list);
  }
  return targets;
}

std::array<uint8_t, kHeaderSize> BindingRequest(const TransactionID& id) {
  // The remaining bytes start as zero. The cookie fills bytes 4 to 7 and the ID bytes 8 to 19,
  // which makes up the 20-byte header.
  std::array<uint8_t, kHeaderSize> m{0x00, 0x01, 0x00, 0x00};  // a Binding request, no attributes
  base::StoreU32(m.data() + 4, kMagicCookie);
  std::memcpy(m.data() + 8, id.data(), id.size());
  return m;
}

// The target whose request `reply` answers with success, or none.
const Target* Answered(const std::vector<Target>& targets, const uint8_t* reply, size_t size) {
  // 0x0101 is a Binding success response; an error response does not count as an answer. The size
  // check also covers the reads below, as the ID ends at byte 20.
  if (size < kHeaderSize || reply[0] != 0x01 || reply[1] != 0x01) return nullptr;
  if (base::LoadU32(reply + 4) != kMagicCookie) return nullptr;
  for (const Target& t : targets) {
    if (std::memcmp(t.id.data(), reply + 8, t.id.size()) == 0) return &t;
  }
  return nullptr;
}

std::string AddressText(const Target& t) {
  char host[INET6_ADDRSTRLEN] = {};
  if (t.addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&t.addr);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&t.addr);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

// A UDP socket per address family, closed when it goes.
class Sockets {
 public:
  // The socket for `family`, made on first use; -1 when it cannot be made.
  int For(int family) {
    for (size_t i = 0; i < families_.size(); i++) {
      // families_, fds_ and owned_ grow together, so an index means the same socket in each.
      if (families_[i] == family) return fds_[i].fd;
    }
    base::Fd fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return -1;
    families_.push_back(family);
    // The descriptor is read here before the move below hands its ownership to owned_.
    fds_.push_back({.fd = fd.get(), .events = POLLIN});
    owned_.push_back(std::move(fd));
    return fds_.back().fd;
  }
  std::vector<pollfd>& Polled() { return fds_; }

 private:
  std::vector<int> families_;  // one for each entry of fds_
  std::vector<pollfd> fds_;
  std::vector<base::Fd> owned_;  // the sockets in fds_
};

std::optional<std::string> FirstAnswering(const std::vector<Target>& targets,
                                          base::Duration limit) {
  using Clock = std::chrono::steady_clock;
  Sockets sockets;
  const Clock::time_point start = Clock::now();
  size_t sent = 0;  // rounds of requests
  for (;;) {
    const Clock::duration elapsed = Clock::now() - start;
    // Tested before sending, so a limit of zero sends nothing.
    if (elapsed >= limit) return std::nullopt;
    // Sends at most one round per turn. If 800 ms have passed after one round, the second goes out
    // now, the wait comes to 750 - 800, raised to 0, and the third follows on the next turn.
    if (sent < kSendTimes.size() && elapsed >= kSendTimes[sent]) {
      for (const Target& t : targets) {
        const int fd = sockets.For(t.addr.ss_family);
        const auto request = BindingRequest(t.id);
        // A family without a socket is passed over, and a failed send is ignored: other targets
        // may answer, and a later round tries again.
        if (fd >= 0) {
          (void)sendto(fd, request.data(), request.size(), 0,
                       reinterpret_cast<const sockaddr*>(&t.addr), t.addr_len);
        }
      }
      ++sent;
    }
    // Wakes for the next round or at the limit, whichever is sooner: with two rounds sent and a
    // limit of 500 ms, at 500 rather than 750.
    const Clock::duration until =
        sent < kSendTimes.size() ? std::min<Clock::duration>(kSendTimes[sent], limit) : limit;
    // Rounded up, since a remainder of 0.4 ms cut to 0 would make the loop spin until it had
    // passed.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - elapsed);
    if (poll(sockets.Polled().data(), sockets.Polled().size(),
             static_cast<int>(std::max<int64_t>(wait.count(), 0))) < 0 &&
        errno != EINTR) {
      return std::nullopt;
    }
    for (const pollfd& p : sockets.Polled()) {
      if ((p.revents & POLLIN) == 0) continue;
      std::array<uint8_t, 1500> reply;
      // Reads until the non-blocking socket has no more, so stray datagrams ahead of a good reply
      // do not hide it. An empty datagram gives 0, which Answered rejects by its size.
      for (ssize_t n; (n = recv(p.fd, reply.data(), reply.size(), 0)) >= 0;) {
        if (const Target* t = Answered(targets, reply.data(), static_cast<size_t>(n))) {
          return AddressText(*t);
        }
      }
    }
  }
}

}  // namespace

std::optional<std::string> ChooseSTUNServer(const std::vector<std::string>& urls,
                                            base::Duration limit) {
  if (urls.empty()) return std::nullopt;
  // With no rival there is nothing to choose, so the server is neither resolved nor asked:
  // "stun:host:3478" gives "host:3478".
  if (urls.size() == 1) return urls.front().substr(5);  // after "stun:", as it is
  const std::vector<Target> targets = Resolve(urls);
  // Without targets FirstAnswering would poll no sockets and wait out the whole limit.
  if (targets.empty()) return std::nullopt;
  return FirstAnswering(targets, limit);
}

}  // namespace kr::peerlink
