/*
 * Turns events and commands into JSON and back, and carries them over file descriptors. Binary
 * frames go out through Writer::Frame and come in through Reader::Next, each with a header of kind
 * and length. Commands travel as text lines, made by CommandLine and split again by
 * CommandReader::Next. Both readers keep bytes between calls, since one read may bring part of a
 * message or several at once.
 */
#include "internal/agentproto/agentproto.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/big_endian.h"
#include "internal/base/json.h"

namespace kr::agentproto {

namespace {

constexpr size_t kHeaderSize = 5;  // kind, then the payload's length

base::Status TooLarge() { return base::Status::Error("agentproto: frame too large"); }

// Loops because write may take only part of the data; an interrupted call is repeated with nothing
// lost.
base::Status WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::Status::FromErrno("write", "pipe", errno);
    p += w;
    n -= static_cast<size_t>(w);
  }
  return base::Status::OK();
}

// Leaves out a value equal to its type's default, such as 0, false or an empty string: a command
// with `d` false carries no "d" key at all.
template <typename T>
void Put(base::OrderedJson& o, const char* key, const T& v) {
  if (v != T{}) o[key] = v;
}

}  // namespace

std::string EncodeEvent(const Event& e) {
  base::OrderedJson o;
  o["t"] = e.t;
  Put(o, "w", e.w);
  Put(o, "h", e.h);
  Put(o, "name", e.name);
  Put(o, "msg", e.msg);
  Put(o, "text", e.text);
  if (!e.monitors.empty()) {
    base::OrderedJson list = base::OrderedJson::array();
    for (const Monitor& m : e.monitors) {
      base::OrderedJson j;
      j["id"] = m.id;
      j["name"] = m.name;
      j["w"] = m.w;
      j["h"] = m.h;
      if (m.primary) j["primary"] = true;
      list.push_back(std::move(j));
    }
    o["monitors"] = std::move(list);
  }
  Put(o, "monitor", e.monitor);
  return base::EncodeJSON(o);
}

base::Result<Event> DecodeEvent(std::string_view json) {
  auto v = base::ParseJSON(json);
  if (!v.ok()) return v.status();
  if (!v->is_object()) return base::Status::Error("agentproto: an event is a JSON object");
  Event e;
  base::JsonReader r(*v);
  r.Str("t", e.t).Int("w", e.w).Int("h", e.h).Str("name", e.name).Str("msg", e.msg);
  r.Str("text", e.text).Str("monitor", e.monitor);
  if (const base::Json* list = r.Member("monitors")) {
    if (!list->is_array()) return base::Status::Error("agentproto: monitors is not a list");
    for (const base::Json& item : *list) {
      Monitor m;
      base::JsonReader mr(item);
      mr.Str("id", m.id).Str("name", m.name).Int("w", m.w).Int("h", m.h).Bool("primary", m.primary);
      if (!mr.status().ok()) return mr.status();
      e.monitors.push_back(std::move(m));
    }
  }
  // Checked once after the chained reads, before the event is handed out.
  if (!r.status().ok()) return r.status();
  return e;
}

std::string CommandLine(const Command& c) {
  base::OrderedJson o;
  o["t"] = c.t;
  Put(o, "w", c.w);
  Put(o, "h", c.h);
  Put(o, "fps", c.fps);
  Put(o, "kbps", c.kbps);
  Put(o, "x", c.x);
  Put(o, "y", c.y);
  Put(o, "b", c.b);
  Put(o, "d", c.d);
  Put(o, "dx", c.dx);
  Put(o, "dy", c.dy);
  Put(o, "k", c.k);
  Put(o, "text", c.text);
  Put(o, "stream", c.stream);
  // The line feed is what CommandReader::Next splits at.
  return base::EncodeJSON(o) + "\n";
}

base::Result<Command> DecodeCommand(std::string_view json) {
  auto v = base::ParseJSON(json);
  if (!v.ok()) return v.status();
  if (!v->is_object()) return base::Status::Error("agentproto: a command is a JSON object");
  Command c;
  base::JsonReader r(*v);
  r.Str("t", c.t).Int("w", c.w).Int("h", c.h).Int("fps", c.fps).Int("kbps", c.kbps);
  r.Double("x", c.x).Double("y", c.y).Int("b", c.b).Bool("d", c.d).Int("dx", c.dx);
  r.Int("dy", c.dy).Int("k", c.k).Str("text", c.text).Int("stream", c.stream);
  if (!r.status().ok()) return r.status();
  return c;
}

// Puts a 16-bit length before the packet, so the packet may have at most 65535 bytes.
std::string RFC4571(std::string_view packet) {
  std::string out;
  out.reserve(packet.size() + 2);
  base::AppendU16(out, static_cast<uint16_t>(packet.size()));
  out.append(packet);
  return out;
}

base::Status Writer::Frame(uint8_t kind, std::string_view payload) {
  // Refused before any byte is written, so the stream stays in step for the next frame.
  if (payload.size() > kMaxPayload) return TooLarge();
  uint8_t header[kHeaderSize] = {kind};
  base::StoreU32(header + 1, static_cast<uint32_t>(payload.size()));
  // Held across both writes, so that frames from several threads cannot mix header and payload.
  std::lock_guard lock(mu_);
  if (auto s = WriteAll(fd_, reinterpret_cast<const char*>(header), sizeof header); !s.ok()) {
    return s;
  }
  return WriteAll(fd_, payload.data(), payload.size());
}

// Uses up the bytes left in buffer_ first and reads from the descriptor only when begin_ meets
// end_. With n of 0 it returns OK without reading.
base::Status Reader::ReadFull(char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (begin_ == end_) {
      // Large payloads go straight into place; the read-ahead serves headers and small frames.
      char* into = n - got >= buffer_.size() ? out + got : buffer_.data();
      const size_t room = into == buffer_.data() ? buffer_.size() : n - got;
      const ssize_t r = ::read(fd_, into, room);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Status::FromErrno("read", "pipe", errno);
      if (r == 0) {
        // An end before the first byte is a clean end of stream; after that, something was cut
        // short.
        return got == 0 ? base::Status::EndOfStream() : base::Status::UnexpectedEndOfStream();
      }
      if (into != buffer_.data()) {
        got += static_cast<size_t>(r);
        continue;
      }
      begin_ = 0;
      end_ = static_cast<size_t>(r);
    }
    const size_t take = std::min(n - got, end_ - begin_);
    std::memcpy(out + got, buffer_.data() + begin_, take);
    begin_ += take;
    got += take;
  }
  return base::Status::OK();
}

// The returned payload is a view into payload_, valid only until the next call, which overwrites
// or reallocates it.
base::Result<Reader::Frame> Reader::Next() {
  uint8_t header[kHeaderSize];
  if (auto s = ReadFull(reinterpret_cast<char*>(header), sizeof header); !s.ok()) return s;
  const uint32_t n = base::LoadU32(header + 1);
  // Tested before the resize, so a bad length cannot make the buffer grow past kMaxPayload.
  if (n > kMaxPayload) return TooLarge();
  if (payload_.size() < n) payload_.resize(n);
  if (auto s = ReadFull(payload_.data(), n); !s.ok()) {
    // ReadFull calls it a plain end when no payload byte came, but the header was already read, so
    // the frame is incomplete.
    return s.code() == base::Status::Code::kEndOfStream ? base::Status::UnexpectedEndOfStream() : s;
  }
  return Frame{header[0], std::string_view(payload_.data(), n)};
}

// Returns the next command that decodes. A line that does not is dropped and the loop goes on, so
// an error result means a failed read or the end of the stream.
base::Result<Command> CommandReader::Next() {
  for (;;) {
    // Bytes before scanned_ are known to hold no line feed, so a long line arriving in pieces is
    // not searched again from its start.
    const size_t lf = pending_.find('\n', scanned_);
    if (lf != std::string::npos) {
      std::string_view line(pending_.data(), lf);
      // When set, this line is only the tail of one that grew too long, and must not be decoded as
      // a command.
      const bool skip = skipping_;
      skipping_ = false;
      base::Result<Command> c = base::Status::Error("");
      if (!skip) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        c = DecodeCommand(line);
      }
      // `line` points into pending_, so the erase has to come after decoding.
      pending_.erase(0, lf + 1);
      scanned_ = 0;
      if (c.ok()) return c;
      continue;
    }
    scanned_ = pending_.size();
    if (pending_.size() > kMaxLine) {  // drop what came so far; the rest goes at its line feed
      pending_.clear();
      scanned_ = 0;
      skipping_ = true;
    }
    char chunk[65536];
    const ssize_t r = ::read(fd_, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Status::FromErrno("read", "pipe", errno);
    if (r == 0) {
      // A last line without its line feed still counts.
      if (!pending_.empty() && !skipping_) {
        auto c = DecodeCommand(pending_);
        // Cleared before returning, so the next call reports the end rather than the same command
        // again.
        pending_.clear();
        if (c.ok()) return c;
      }
      pending_.clear();
      return base::Status::EndOfStream();
    }
    pending_.append(chunk, static_cast<size_t>(r));
  }
}

}  // namespace kr::agentproto
