/*
 * Opens a desktop engine, reports its screen and monitors, and captures one frame through a
 * GStreamer pipeline. The engine must offer two views of itself: GstSource, which is required and
 * supplies the start of the pipeline, and Screens, which is optional and supplies the monitor
 * list. Failures after flag parsing print one "error: " line and return 1; the engine stays open
 * until the capture has ended.
 */
#include "cmd/host/probe.h"

#include <cstdio>
#include <ostream>

#include "cmd/host/admin_text.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/flags.h"
#include "internal/media/fit_size.h"
#include "internal/media/launch.h"

namespace kr::cmd {
namespace {

constexpr auto kCaptureLimit = std::chrono::seconds(15);

int Fail(Io io, const std::string& text) {
  io.err << "error: " << text << "\n";
  return 1;
}

std::string Trim(std::string_view s) {
  // The range from '\t' to '\r' is ASCII 9 to 13, so it takes in newline, vertical tab and form
  // feed as well.
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Closes the engine when the command ends, whichever way.
struct Closer {
  std::shared_ptr<desktop::Engine> engine;
  ~Closer() { (void)engine->Close(); }
};

}  // namespace

int CmdProbe(const std::vector<std::string>& args, Io io, const desktop::OpenFunc& open) {
  base::FlagSet flags("probe");
  std::string engine_name, out, monitor;
  flags.String("engine", &engine_name, "", "force the desktop engine: mutter or x11");
  flags.String("o", &out, "kestavine-probe.png", "output PNG");
  flags.String("monitor", &monitor, "", "monitor to capture (default: primary)");
  std::string parse_output;
  if (auto status = base::ExitStatus(flags.Parse(args, &parse_output), parse_output, io.err)) {
    return *status;
  }

  auto opened = open(base::Context::Background(), engine_name, monitor);
  if (!opened.ok()) return Fail(io, opened.status().text());
  // Declared as soon as the engine is known to exist, so that each return below closes it, the
  // failed cast included.
  const Closer closer{*opened};
  desktop::Engine& engine = **opened;
  auto* source = dynamic_cast<desktop::GstSource*>(&engine);
  if (source == nullptr) return Fail(io, "probe is only available with the Linux engines");

  const auto size = engine.Size();
  // The picture gets the size of the video: a 2560x1440 screen is scaled by 0.75 to 1920x1080,
  // while 1280x720 already fits and stays as it is.
  const auto [w, h] = media::FitSize(size.width, size.height, 1920, 1080);
  io.out << "engine " << engine.Name() << ", screen " << size.width << "x" << size.height
         << ", video " << w << "x" << h << "\n";
  if (auto* screens = dynamic_cast<desktop::Screens*>(&engine)) {
    // Read once before the loop; the monitor whose id equals it gets the asterisk.
    const std::string current = screens->Monitor();
    for (const desktop::Monitor& m : screens->Monitors()) {
      io.out << " " << (m.id == current ? "*" : " ") << " monitor " << PadRight(m.id, 10) << " "
             << PadRight(Quote(m.name), 24) << " " << m.w << "x" << m.h
             << " primary=" << (m.primary ? "true" : "false") << "\n";
    }
  }

  // The path is one quoted value: whatever it holds, it names the file and nothing more.
  const std::string pipeline =
      source->VideoSource(30) +
      " ! videoconvert ! videoscale ! video/x-raw,width=" + std::to_string(w) +
      ",height=" + std::to_string(h) +
      " ! pngenc snapshot=true ! filesink location=" + media::LaunchQuote(out);
  // Bounds the capture, so a source that delivers no frame cannot hold the command indefinitely.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::RealClock(), kCaptureLimit);
  auto run = media::Launch(ctx, pipeline).Run();
  cancel();
  if (!run.ok()) return Fail(io, "capture: " + run.status().text() + ": ");
  // The launch itself worked but the pipeline failed, for instance on an output directory that
  // does not exist; its own output gives the reason.
  if (run->exit_status != 0) {
    return Fail(
        io, "capture: exit status " + std::to_string(run->exit_status) + ": " + Trim(run->output));
  }
  io.out << "saved " << out << "\n";
  return 0;
}

}  // namespace kr::cmd
