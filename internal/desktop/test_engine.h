// The test engine ("test"): a desktop engine without a desktop, for tests and demos of sessions
// and of the media path on machines without a screen. It has two monitors, "0" (1280x720
// "Test-0", primary) and "1" (800x600 "Test-1"). Its video is a synthetic picture made at the
// asked size and frame rate in real time: a bar that crosses the screen and, in the top-left
// corner, the picture's number as a row of black and white blocks (PictureNumber reads it back).
// The pictures are encoded, fixed up and packetised exactly as the desktop agent does it. Input,
// clipboard and power calls are recorded; hooks let a test play the PC's part.
//
// Thread-safety: every method may be called from any task. At most one video stream runs per
// engine: a new Start ends the previous stream with "video restarted".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/notification.h"
#include "internal/base/task_group.h"
#include "internal/desktop/engine.h"

namespace kr::desktop {

// One input call as the engine received it.
struct InputCall {
  enum class Kind { kKey, kPointerButton, kPointerMove, kScroll };
  Kind kind = Kind::kKey;
  uint32_t key = 0;     // kKey
  int button = 0;       // kPointerButton
  bool down = false;    // kKey, kPointerButton
  double x = 0, y = 0;  // kPointerMove, after clamping to 0..1
  int dx = 0, dy = 0;   // kScroll
  bool operator==(const InputCall&) const = default;
};

class TestEngine final : public Engine,
                         public Screens,
                         public Clipboard,
                         public Power,
                         public std::enable_shared_from_this<TestEngine> {
 public:
  // What the engine was asked to do, in order of arrival.
  struct Record {
    std::vector<InputCall> inputs;
    std::vector<std::string> clipboard;  // texts given to SetClipboard
    int locks = 0;
    int restarts = 0;   // Restart calls, failed ones included
    int keyframes = 0;  // key-frame requests passed to a running stream
  };

  ~TestEngine() override;

  // Engine
  base::Status Close() override;
  const base::Notification& Done() const override { return done_; }
  base::Status Key(uint32_t code, bool down) override;
  std::string Name() const override { return "test"; }
  base::Status PointerButton(int button, bool down) override;
  base::Status PointerMove(double x, double y) override;
  base::Status Scroll(int dx, int dy) override;
  Dimensions Size() const override { return {monitor_.w, monitor_.h}; }
  [[nodiscard]] std::shared_ptr<media::Producer> Video(const media::Params& params) override;

  // Screens
  std::string Monitor() const override { return monitor_.id; }
  std::vector<desktop::Monitor> Monitors() const override;

  // Clipboard: changes come from ChangeClipboard.
  base::Chan<std::string>& ClipboardChanges() override { return clip_; }
  base::Status SetClipboard(const std::string& text) override;

  // Power
  base::Status LockScreen() override;
  base::Status Restart() override;

  // Test hooks.
  Record Recorded() const;
  // Waits until `reached` holds for the record; fails with the context's error.
  base::Status WaitFor(const base::Context& ctx, std::function<bool(const Record&)> reached);
  // The PC's clipboard changes to text; false when four changes are already unread.
  bool ChangeClipboard(std::string text);
  // Later Restart calls fail with err (ok: they succeed again).
  void FailRestart(base::Status err);
  // Later video streams fail to start with err, as a monitor that gives no picture.
  void FailVideo(base::Status err);
  // The engine ends by itself: Done closes, the video stream ends with "desktop: engine ended"
  // and later calls fail.
  void End();

  struct VideoStream;  // a running video stream (test_engine.cc)

 private:
  friend base::Result<std::shared_ptr<Engine>> OpenTestEngine(const std::string& monitor);
  class Watch;
  explicit TestEngine(desktop::Monitor monitor) : monitor_(std::move(monitor)) {}

  base::Result<std::unique_ptr<base::ReadCloser>> StartVideo(const base::Context& ctx,
                                                             const media::Params& params);
  bool KeyframeVideo();
  // Stops the engine with err as the end of the running stream; false when already stopped.
  bool Stop(const base::Status& err);
  // Records a call unless the engine stopped.
  base::Status Note(const std::function<void(Record&)>& change);

  friend class TestVideo;

  const desktop::Monitor monitor_;
  base::Notification done_;
  base::Chan<std::string> clip_{4};

  mutable std::mutex mu_;  // guards what follows
  bool stopped_ = false;
  Record record_;
  base::Status restart_err_;
  base::Status video_err_;
  std::shared_ptr<VideoStream> video_;
  std::vector<const Watch*> watches_;

  base::TaskGroup tasks_;  // the video tasks; last, so they end before the rest goes
};

// Opens the test engine on `monitor` ("" means "0"); an unknown monitor fails with
// "desktop: unknown monitor " followed by the ID.
[[nodiscard]] base::Result<std::shared_ptr<Engine>> OpenTestEngine(const std::string& monitor);

// The picture number shown by a decoded picture of the test engine's video (its luma plane),
// counted from 0 at the start of each stream; none when the picture is narrower than the
// number's 256 pixels or the blocks are not clearly black or white.
std::optional<uint32_t> PictureNumber(std::span<const uint8_t> luma, int width, int height);

}  // namespace kr::desktop
