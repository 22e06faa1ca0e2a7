// pairing_peer: one side of a pairing exchange driven line by line over standard input, so that
// another implementation can run the exchange against ours. Byte strings travel in hex; every
// request gets one answer line, "ok ..." or "error <text>".
//
//   derive <purpose> <device id> <secret>              -> ok <64-byte secret>
//   start <a|b> <secret> <idA> <idB> <64 random bytes> -> ok <message>
//   finish <peer message>                              -> ok <confirmation> <Ke>
//   verify <peer confirmation>                         -> ok
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/pairing/pairing.h"

namespace kr::pairing {
namespace {

constexpr const char* kUsage =
    "usage: pairing_peer\n"
    "Runs one side of a pairing exchange driven by hex-encoded requests on standard input:\n"
    "  derive <purpose> <device id> <secret>\n"
    "  start <a|b> <secret> <idA> <idB> <64 random bytes>\n"
    "  finish <peer message>\n"
    "  verify <peer confirmation>\n";

// Answers one request line, updating the exchange's state.
std::string Answer(const std::string& line, State& state) {
  std::istringstream in(line);
  std::string op;
  in >> op;
  std::vector<std::string> args;
  for (std::string word; in >> word;) {
    // The device ID and purpose are plain text; everything else is hex.
    if (op == "derive" && args.size() < 2) {
      args.push_back(word);
      continue;
    }
    if (op == "start" && args.empty()) {
      args.push_back(word);
      continue;
    }
    std::optional<std::string> bytes = base::HexDecode(word);
    if (!bytes) return "error bad hex";
    args.push_back(*bytes);
  }

  if (op == "derive" && args.size() == 3) {
    auto secret = DeriveSecret(args[0], args[1], args[2]);
    if (!secret.ok()) return "error " + secret.status().text();
    return "ok " + base::HexEncode(*secret);
  }
  if (op == "start" && args.size() == 5 && (args[0] == "a" || args[0] == "b")) {
    const std::string random_bytes = args[4];
    RandomSource fixed = [&random_bytes](std::span<uint8_t> out) {
      if (out.size() != random_bytes.size()) return base::Status::Error("random: wrong length");
      std::memcpy(out.data(), random_bytes.data(), out.size());
      return base::Status::OK();
    };
    auto started = Start(args[0] == "a" ? Side::kA : Side::kB, args[1], args[2], fixed, args[3]);
    if (!started.ok()) return "error " + started.status().text();
    state = std::move(started->state);
    return "ok " + base::HexEncode(started->msg);
  }
  if (op == "finish" && args.size() == 1) {
    auto confirm = state.Finish(args[0]);
    if (!confirm.ok()) return "error " + confirm.status().text();
    return "ok " + base::HexEncode(*confirm) + " " + base::HexEncode(state.Ke());
  }
  if (op == "verify" && args.size() == 1) {
    const base::Status s = state.Verify(args[0]);
    return s.ok() ? "ok" : "error " + s.text();
  }
  return "error bad request";
}

}  // namespace
}  // namespace kr::pairing

int main(int argc, char** argv) {
  if (argc > 1) {
    const bool help = std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0;
    (help ? std::cout : std::cerr) << kr::pairing::kUsage;
    return help ? 0 : 2;
  }
  kr::pairing::State state;
  for (std::string line; std::getline(std::cin, line);) {
    std::cout << kr::pairing::Answer(line, state) << std::endl;
  }
  return 0;
}
