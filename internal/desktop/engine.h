// Engine: a session's view of the PC's desktop. It gives the screen size, a video producer for
// the media layer, pointer, wheel and keyboard input, and tells when it ends by itself. Optional
// capabilities (Screens, Clipboard, Power, SAS, Sound, GstSource) are further interfaces an engine
// may also implement; a session asks for one with dynamic_cast at the moment of use.
//
// Key codes are Linux input event codes (see keys.h for the names masters send).
//
// Thread-safety: every operation may be called from any task; input calls are serialised by the
// caller (the input tracker).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/notification.h"
#include "internal/base/status.h"
#include "internal/media/producer.h"

namespace kr::desktop {

class Engine {
 public:
  virtual ~Engine() = default;
  // Ends the engine and releases what it holds; safe to call more than once.
  virtual base::Status Close() = 0;
  // Notified when the engine ends by itself (for example, its agent process exited).
  virtual const base::Notification& Done() const = 0;
  virtual base::Status Key(uint32_t code, bool down) = 0;
  virtual std::string Name() const = 0;
  // 0 left, 1 middle, 2 right, 3 and 4 the extra buttons.
  virtual base::Status PointerButton(int button, bool down) = 0;
  // Absolute position as fractions of the captured monitor; each is clamped to 0..1.
  virtual base::Status PointerMove(double x, double y) = 0;
  virtual base::Status Scroll(int dx, int dy) = 0;
  struct Dimensions {
    int width = 0, height = 0;
  };
  // The captured monitor's size in pixels.
  virtual Dimensions Size() const = 0;
  // A producer that encodes the screen at the given parameters.
  [[nodiscard]] virtual std::shared_ptr<media::Producer> Video(const media::Params& params) = 0;
};

struct Monitor {
  std::string id;
  std::string name;
  int w = 0, h = 0;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

class Screens {
 public:
  virtual ~Screens() = default;
  virtual std::string Monitor() const = 0;  // ID of the captured monitor
  virtual std::vector<desktop::Monitor> Monitors() const = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // New clipboard texts of the PC, one per change.
  virtual base::Chan<std::string>& ClipboardChanges() = 0;
  virtual base::Status SetClipboard(const std::string& text) = 0;
};

class Power {
 public:
  virtual ~Power() = default;
  virtual base::Status LockScreen() = 0;
  virtual base::Status Restart() = 0;
};

class SAS {
 public:
  virtual ~SAS() = default;
  virtual base::Status SendSAS() = 0;
};

class Sound {
 public:
  virtual ~Sound() = default;
  [[nodiscard]] virtual std::shared_ptr<media::Producer> Audio() = 0;
};

// The captured monitor as a source element of a gst-launch pipeline description, for tools
// that run GStreamer themselves (the probe command).
class GstSource {
 public:
  virtual ~GstSource() = default;
  // A source description, caps included, that yields the monitor at fps pictures a second.
  virtual std::string VideoSource(int fps) = 0;
};

// Opens the engine `name` on `monitor` (empty: the engine's default monitor); gives up, with
// ctx's error, when ctx ends before the engine is ready.
using OpenFunc = std::function<base::Result<std::shared_ptr<Engine>>(
    const base::Context& ctx, const std::string& name, const std::string& monitor)>;

}  // namespace kr::desktop
