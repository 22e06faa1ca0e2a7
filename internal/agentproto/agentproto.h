// The private protocol between the host and its desktop agent, over the agent's standard streams:
// commands go down standard input as one JSON object per line, frames come up standard output
// (a kind byte, a 4-byte big-endian length, the payload: an RTP packet or a JSON event), and the
// agent's log goes to standard error. Both ends come from the same build, so there is no version.
//
// Values are plain records; Writer is safe for several tasks, Reader and CommandReader belong to
// one task each.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"

namespace kr::agentproto {

// Frame kinds; a reader's user ignores any other value.
inline constexpr uint8_t kVideoFrame = 1;  // one complete RTP packet
inline constexpr uint8_t kEventFrame = 2;  // one compact JSON Event
inline constexpr uint32_t kMaxPayload = 1048576;
// Clipboard texts that either side lets through, in bytes before JSON escaping.
inline constexpr size_t kMaxClipboardText = 262144;

struct Monitor {
  std::string id;  // decimal position in the enumeration
  std::string name;
  int x = 0, y = 0;  // top-left corner on the whole screen; the agent's own, never sent
  int w = 0, h = 0;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

// Agent to host. Every member but `t` is left out of the JSON when zero or empty.
struct Event {
  std::string t;  // "hello", "desktop", "clip", "error"
  int w = 0, h = 0;
  std::string name;
  std::string msg;
  std::string text;
  std::vector<Monitor> monitors;
  std::string monitor;
  bool operator==(const Event&) const = default;
};

// Host to agent. Every member but `t` is left out when zero or empty; a missing one reads as zero.
struct Command {
  std::string t;  // "video", "stop", "kf", "mm", "mb", "wh", "key", "clip", "lock", "quit"
  int w = 0, h = 0, fps = 0, kbps = 0;
  double x = 0, y = 0;  // fractions of the captured monitor, 0 left/top to 1 right/bottom
  int b = 0;            // button: 0 left, 1 middle, 2 right, 3 and 4 the extra buttons
  bool d = false;       // pressed
  int dx = 0, dy = 0;   // wheel steps, positive right and toward the user
  uint32_t k = 0;       // key code (Linux input event code)
  std::string text;
  // "video": the number of the stream it starts, counted up by the host from 1. "stop": the
  // stream to stop, which a "stop" that was overtaken by the next "video" no longer is; 0 stops
  // whatever runs.
  uint32_t stream = 0;
  bool operator==(const Command&) const = default;
};

std::string EncodeEvent(const Event& e);
// Fails on anything but a JSON object of the event's shape.
base::Result<Event> DecodeEvent(std::string_view json);
// One compact JSON object and a line feed.
std::string CommandLine(const Command& c);
// Fails on anything but a JSON object of the command's shape (the line feed may be absent).
base::Result<Command> DecodeCommand(std::string_view json);

// The packet prefixed with its length as 16 bits big-endian: the stream the media layer reads.
std::string RFC4571(std::string_view packet);

// Writes frames to a file descriptor it does not own.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  // Header and payload are written under one lock, so frames of several tasks never mix. A
  // payload above kMaxPayload fails "agentproto: frame too large" and nothing is written.
  base::Status Frame(uint8_t kind, std::string_view payload);
  base::Status WriteEvent(const Event& e) { return Frame(kEventFrame, EncodeEvent(e)); }

 private:
  const int fd_;
  std::mutex mu_;
};

// Reads frames from a file descriptor it does not own.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  struct Frame {
    uint8_t kind = 0;
    std::string_view payload;  // valid until the next call
  };
  // The end of the stream is EndOfStream ("EOF" between frames, "unexpected EOF" inside one); a
  // length above kMaxPayload fails "agentproto: frame too large" and leaves the stream unusable.
  base::Result<Frame> Next();

 private:
  base::Status ReadFull(char* out, size_t n);

  const int fd_;
  std::string buffer_ = std::string(65536, '\0');  // read-ahead
  size_t begin_ = 0, end_ = 0;
  std::string payload_;  // grows to the largest frame, never shrinks
};

// Reads commands from a file descriptor it does not own, a line at a time; lines that are not a
// command, or longer than a clipboard command can be, are skipped.
class CommandReader {
 public:
  explicit CommandReader(int fd) : fd_(fd) {}
  // The next command; EndOfStream when the input ends, or the read error.
  base::Result<Command> Next();

  // Room for a "clip" command whose text is escaped at up to 6 bytes per byte.
  static constexpr size_t kMaxLine = 6 * kMaxClipboardText + 4096;

 private:
  const int fd_;
  std::string pending_;    // read but not yet taken
  size_t scanned_ = 0;     // bytes of pending_ known to hold no line feed
  bool skipping_ = false;  // inside a line that was too long
};

}  // namespace kr::agentproto
