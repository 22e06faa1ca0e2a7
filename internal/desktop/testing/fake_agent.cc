// A stand-in for the desktop agent in the X11 engine's tests: it speaks the agent protocol on
// its standard streams and misbehaves on request.
//
// KR_FAKE_AGENT holds comma-separated behaviours:
//   no-hello            never says "hello"
//   exit-early          logs a line and exits with status 3 before "hello"
//   ignore-quit         neither "quit" nor the end of its input ends it
//   clips               sends the clipboard texts "c1" to "c5" just before "hello"
//   echo                answers every command with a "clip" event holding the command's line
//   error-on-video      answers "video" with the "error" event "encoder failed"
//   close-out-on-video  closes its standard output on "video" and keeps running
//   exit-on-video       sends one packet on "video", then exits
// Otherwise "video" and "kf" are each answered with one video packet: "pkt " and the line.
// KR_FAKE_AGENT_SIZE is the first monitor's size ("1280x720" by default); a second one, "1"
// (800x600, "side"), follows it. KR_FAKE_AGENT_RECORD names a file that receives the arguments
// (one JSON array) and then every command line as it arrived.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/agentproto/agentproto.h"

namespace {

using kr::agentproto::Event;

bool Has(const std::string& behaviour) {
  const char* v = std::getenv("KR_FAKE_AGENT");
  if (v == nullptr) return false;
  const std::string all = std::string(",") + v + ",";
  return all.find("," + behaviour + ",") != std::string::npos;
}

void Record(int fd, const std::string& line) {
  if (fd >= 0) (void)::write(fd, line.data(), line.size());
}

[[noreturn]] void Hang() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const char* record_path = std::getenv("KR_FAKE_AGENT_RECORD");
  const int record =
      record_path ? ::open(record_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
  Record(record, nlohmann::json(std::vector<std::string>(argv + 1, argv + argc)).dump() + "\n");
  const std::string up = "time=2025-03-01T10:20:30Z level=INFO msg=\"fake agent up\"\n";
  (void)::write(2, up.data(), up.size());

  if (Has("exit-early")) {
    const std::string why = "level=ERROR msg=\"no display for the fake agent\"\n";
    (void)::write(2, why.data(), why.size());
    return 3;
  }

  kr::agentproto::Writer out(1);
  std::string monitor = "0";
  for (int i = 1; i + 1 < argc; i++) {
    if (std::string(argv[i]) == "-monitor") monitor = argv[i + 1];
  }
  int w = 1280, h = 720;
  if (const char* size = std::getenv("KR_FAKE_AGENT_SIZE")) std::sscanf(size, "%dx%d", &w, &h);
  if (Has("clips")) {
    for (int i = 1; i <= 5; i++)
      (void)out.WriteEvent({.t = "clip", .text = "c" + std::to_string(i)});
  }
  if (!Has("no-hello")) {
    (void)out.WriteEvent(
        {.t = "hello",
         .w = monitor == "1" ? 800 : w,
         .h = monitor == "1" ? 600 : h,
         .monitors = {{.id = "0", .name = "screen", .w = w, .h = h, .primary = true},
                      {.id = "1", .name = "side", .w = 800, .h = 600}},
         .monitor = monitor});
    (void)out.WriteEvent({.t = "desktop", .name = "x11"});
  }

  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      const std::string line = pending.substr(0, nl);
      Record(record, line + "\n");
      auto cmd = kr::agentproto::DecodeCommand(line);
      if (!cmd.ok()) continue;
      if (Has("echo")) (void)out.WriteEvent({.t = "clip", .text = line});
      if (cmd->t == "quit" && !Has("ignore-quit")) return 0;
      if (cmd->t == "video") {
        if (Has("error-on-video")) {
          (void)out.WriteEvent({.t = "error", .msg = "encoder failed"});
          continue;
        }
        if (Has("close-out-on-video")) {
          ::close(1);
          continue;
        }
      }
      if (cmd->t == "video" || cmd->t == "kf") {
        (void)out.Frame(kr::agentproto::kVideoFrame, "pkt " + line);
        if (Has("exit-on-video")) return 0;
      }
    }
  }
  if (Has("ignore-quit")) Hang();
  return 0;
}
