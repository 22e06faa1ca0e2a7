// The agent against a real X server of its own (Xvfb): pictures drawn by an X client come out as
// decodable video, input reaches X clients, the clipboard works both ways with xclip.
#include "internal/agent/agent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "internal/agent/testing/video_check.h"
#include "internal/agent/x11/x11.h"
#include "internal/base/command.h"
#include "tests/support/log_waiter.h"
#include "tests/support/xvfb.h"

namespace kr::agent {
namespace {

using agentproto::Command;
using agentproto::Event;
using namespace std::chrono_literals;

constexpr int kW = 1280, kH = 720;

struct Rgb {
  uint8_t r, g, b;
  int Luma() const { return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16; }
};
constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

// An X client of the test's own.
class XClient {
 public:
  explicit XClient(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    EXPECT_EQ(xcb_connection_has_error(c_), 0);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~XClient() { xcb_disconnect(c_); }

  xcb_connection_t* get() { return c_; }
  xcb_window_t root() { return screen_->root; }

  // Paints the screen's background in four quadrants: top left, bottom left, top right, bottom
  // right.
  void PaintQuadrants(Rgb tl, Rgb bl, Rgb tr, Rgb br) {
    const xcb_pixmap_t pixmap = xcb_generate_id(c_);
    xcb_create_pixmap(c_, screen_->root_depth, pixmap, root(), kW, kH);
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, pixmap, 0, nullptr);
    const std::pair<Rgb, xcb_rectangle_t> blocks[] = {{tl, {0, 0, kW / 2, kH / 2}},
                                                      {bl, {0, kH / 2, kW / 2, kH / 2}},
                                                      {tr, {kW / 2, 0, kW / 2, kH / 2}},
                                                      {br, {kW / 2, kH / 2, kW / 2, kH / 2}}};
    for (const auto& [colour, rect] : blocks) {
      const uint32_t pixel = (colour.r << 16) | (colour.g << 8) | colour.b;
      xcb_change_gc(c_, gc, XCB_GC_FOREGROUND, &pixel);
      xcb_poly_fill_rectangle(c_, pixmap, gc, 1, &rect);
    }
    xcb_change_window_attributes(c_, root(), XCB_CW_BACK_PIXMAP, &pixmap);
    xcb_clear_area(c_, 0, root(), 0, 0, 0, 0);
    xcb_free_gc(c_, gc);
    xcb_free_pixmap(c_, pixmap);
    Sync();
  }

  // Two monitors side by side, "left" (which takes over the screen's output) and "right".
  void SplitIntoTwoMonitors() {
    free(xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
    auto* res = xcb_randr_get_screen_resources_current_reply(
        c_, xcb_randr_get_screen_resources_current(c_, root()), nullptr);
    ASSERT_NE(res, nullptr);
    ASSERT_GT(xcb_randr_get_screen_resources_current_outputs_length(res), 0);
    const xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(res)[0];
    free(res);
    AddMonitor("left", 0, &output);
    AddMonitor("right", kW / 2, nullptr);
  }

  // A full-screen input-only window that has the keyboard focus and hears the pointer.
  void CatchInput() {
    window_ = xcb_generate_id(c_);
    const uint32_t values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                      XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                      XCB_EVENT_MASK_POINTER_MOTION |
                                      XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c_, 0, window_, root(), 0, 0, kW, kH, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, window_);
    xcb_flush(c_);
    WaitFor([](xcb_generic_event_t* e) { return (e->response_type & 0x7F) == XCB_MAP_NOTIFY; });
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    Sync();
  }

  // Hears changes of the CLIPBOARD owner.
  void WatchClipboard() {
    free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr));
    fixes_event_ = xcb_get_extension_data(c_, &xcb_xfixes_id)->first_event;
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 9, "CLIPBOARD"), nullptr);
    clipboard_ = r->atom;
    free(r);
    xcb_xfixes_select_selection_input(c_, root(), clipboard_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    Sync();
  }
  // Waits for the next change of the CLIPBOARD owner; returns the new owner.
  xcb_window_t WaitForClipboardOwner() {
    xcb_window_t owner = 0;
    WaitFor([&](xcb_generic_event_t* e) {
      if ((e->response_type & 0x7F) != fixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) return false;
      owner = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(e)->owner;
      return true;
    });
    return owner;
  }

  // Blocks until an event matches; the others are dropped.
  void WaitFor(const std::function<bool(xcb_generic_event_t*)>& match) {
    for (;;) {
      xcb_generic_event_t* e = xcb_wait_for_event(c_);
      ASSERT_NE(e, nullptr) << "the X connection broke";
      const bool done = match(e);
      free(e);
      if (done) return;
    }
  }

  // Takes the CLIPBOARD and hands `text` to the first client that asks for it in INCR pieces of
  // `piece` bytes, as owners do with large texts.
  void ServeClipboardInPieces(const std::string& text, size_t piece) {
    const xcb_atom_t incr = Atom("INCR"), utf8 = Atom("UTF8_STRING");
    const xcb_window_t owner = xcb_generate_id(c_);
    xcb_create_window(c_, 0, owner, root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(c_, owner, Atom("CLIPBOARD"), XCB_CURRENT_TIME);
    xcb_flush(c_);
    xcb_window_t requestor = 0;
    xcb_atom_t property = 0;
    WaitFor([&](xcb_generic_event_t* e) {
      if ((e->response_type & 0x7F) != XCB_SELECTION_REQUEST) return false;
      auto* req = reinterpret_cast<xcb_selection_request_event_t*>(e);
      EXPECT_EQ(req->target, utf8);
      requestor = req->requestor;
      property = req->property;
      const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &mask);
      const auto size = static_cast<uint32_t>(text.size());
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, incr, 32, 1, &size);
      xcb_selection_notify_event_t ev{};
      ev.response_type = XCB_SELECTION_NOTIFY;
      ev.time = req->time;
      ev.requestor = requestor;
      ev.selection = req->selection;
      ev.target = req->target;
      ev.property = property;
      xcb_send_event(c_, 0, requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<char*>(&ev));
      xcb_flush(c_);
      return true;
    });
    // Each deletion of the property by the requestor asks for the next piece; an empty piece ends.
    size_t sent = 0;
    bool ended = false;
    while (!ended) {
      WaitFor([&](xcb_generic_event_t* e) {
        if ((e->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
        auto* ev = reinterpret_cast<xcb_property_notify_event_t*>(e);
        return ev->window == requestor && ev->atom == property && ev->state == XCB_PROPERTY_DELETE;
      });
      const size_t n = std::min(piece, text.size() - sent);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, utf8, 8,
                          static_cast<uint32_t>(n), text.data() + sent);
      xcb_flush(c_);
      sent += n;
      ended = n == 0;
    }
    const uint32_t none = 0;
    xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &none);
    Sync();
  }

  std::pair<int, int> Pointer() {
    auto* r = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root()), nullptr);
    std::pair<int, int> p{r->root_x, r->root_y};
    free(r);
    return p;
  }

  void Sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_atom_t Atom(const char* name) {
    auto* r = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t atom = r->atom;
    free(r);
    return atom;
  }

 private:
  void AddMonitor(const char* name, int x, const xcb_randr_output_t* output) {
    auto* atom = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    // The request carries the monitor record followed by its outputs.
    struct {
      xcb_randr_monitor_info_t info;
      xcb_randr_output_t outputs[1];
    } m{};
    m.info.name = atom->atom;
    free(atom);
    m.info.x = static_cast<int16_t>(x);
    m.info.width = kW / 2;
    m.info.height = kH;
    m.info.width_in_millimeters = 300;
    m.info.height_in_millimeters = 300;
    m.info.nOutput = output != nullptr ? 1 : 0;
    if (output != nullptr) m.outputs[0] = *output;
    // libxcb's xcb_randr_set_monitor sends a request of a wrong length; this one is built here.
    struct {
      uint8_t major = 0, minor = 0;  // filled by xcb
      uint16_t length = 0;
      xcb_window_t window;
    } header{.window = root()};
    iovec parts[4];
    parts[2] = {&header, sizeof header};
    parts[3] = {&m, sizeof m.info + 4 * m.info.nOutput};
    xcb_protocol_request_t request = {
        .count = 2, .ext = &xcb_randr_id, .opcode = XCB_RANDR_SET_MONITOR, .isvoid = 1};
    const xcb_void_cookie_t cookie = {
        xcb_send_request(c_, XCB_REQUEST_CHECKED, parts + 2, &request)};
    xcb_generic_error_t* err = xcb_request_check(c_, cookie);
    EXPECT_EQ(err, nullptr) << "SetMonitor " << name;
    free(err);
  }

  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  xcb_window_t window_ = 0;
  uint8_t fixes_event_ = 0;
  xcb_atom_t clipboard_ = 0;
};

struct AccessUnit {
  std::vector<uint8_t> data;
  uint32_t timestamp = 0;
  bool idr = false;
  testing::Picture picture;  // the last picture it decoded to
};

// The agent running in this process on pipes, as the host would run it.
class AgentRun {
 public:
  struct Setup {
    std::string display;
    std::string want;
    base::FakeClock* clock = nullptr;  // paces the pictures and times the video; else the real one
    std::vector<std::vector<std::string>> lock_commands;
    bool clipboard = true;
  };

  explicit AgentRun(const Setup& s) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    in_w_ = in[1];
    in_r_ = in[0];
    out_r_ = out[0];
    out_w_ = out[1];
    reader_ = std::make_unique<agentproto::Reader>(out_r_);
    options_.in_fd = in_r_;
    options_.out_fd = out_w_;
    options_.log = base::Logger(log_);
    options_.want = s.want;
    if (s.clock != nullptr) {
      options_.clock = s.clock;
      options_.steady_now = [clock = s.clock] { return clock->Now().time_since_epoch(); };
    }
    options_.lock_commands = s.lock_commands;
    const std::string display = s.display;
    options_.open_desktop = [display] { return x11::OpenDesktop(display); };
    if (s.clipboard) {
      options_.start_clipboard = [display] { return x11::StartClipboard(display); };
    }
    thread_ = std::thread([this] {
      exit_code_ = Run(options_);
      ::close(out_w_);  // the host sees the agent's end
    });
  }

  ~AgentRun() {
    CloseInput();
    if (thread_.joinable()) thread_.join();
    for (int fd : {in_r_, out_r_}) ::close(fd);
  }

  void Send(const Command& c) {
    const std::string line = agentproto::CommandLine(c);
    ASSERT_EQ(::write(in_w_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void CloseInput() {
    if (in_w_ >= 0) ::close(in_w_);
    in_w_ = -1;
  }
  int Wait() {
    thread_.join();
    return exit_code_;
  }

  // The next event; access units that come first are kept for NextAccessUnit.
  base::Result<Event> NextEvent() {
    if (!events_.empty()) {
      Event e = events_.front();
      events_.pop_front();
      return e;
    }
    for (;;) {
      auto f = reader_->Next();
      if (!f.ok()) return f.status();
      if (f->kind == agentproto::kEventFrame) return agentproto::DecodeEvent(f->payload);
      if (auto st = TakePacket(f->payload); !st.ok()) return st;
    }
  }

  // The next access unit, decoded; events that come first are kept for NextEvent.
  base::Result<AccessUnit> NextAccessUnit() {
    for (;;) {
      if (!units_.empty()) {
        AccessUnit u = std::move(units_.front());
        units_.pop_front();
        return u;
      }
      auto f = reader_->Next();
      if (!f.ok()) return f.status();
      if (f->kind == agentproto::kEventFrame) {
        auto e = agentproto::DecodeEvent(f->payload);
        if (!e.ok()) return e.status();
        events_.push_back(*e);
        continue;
      }
      if (auto st = TakePacket(f->payload); !st.ok()) return st;
    }
  }

  // The next event of type t, with every event before it.
  std::vector<Event> EventsUntil(const std::string& t) {
    std::vector<Event> seen;
    for (;;) {
      auto e = NextEvent();
      if (!e.ok()) {
        ADD_FAILURE() << "no event " << t << ": " << e.status().text();
        return seen;
      }
      seen.push_back(*e);
      if (e->t == t) return seen;
    }
  }

  kr::testing::LogWaiter& log() { return *log_; }

 private:
  base::Status TakePacket(std::string_view payload) {
    auto p = testing::ParseRtp(
        std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    if (!p.ok()) return p.status();
    auto au = depacketizer_.Push(*p);
    if (!au.ok()) return au.status();
    if (au->empty()) return base::Status::OK();
    auto pictures = decoder_.Decode(*au);
    if (!pictures.ok()) return pictures.status();
    if (pictures->empty()) return base::Status::Error("an access unit without a picture");
    units_.push_back(AccessUnit{.data = *au,
                                .timestamp = p->timestamp,
                                .idr = testing::HasIdr(*au),
                                .picture = pictures->back()});
    return base::Status::OK();
  }

  std::shared_ptr<kr::testing::LogWaiter> log_ = std::make_shared<kr::testing::LogWaiter>();
  Options options_;
  int in_r_ = -1, in_w_ = -1, out_r_ = -1, out_w_ = -1;
  std::unique_ptr<agentproto::Reader> reader_;
  testing::Depacketizer depacketizer_;
  testing::Decoder decoder_;
  std::deque<Event> events_;
  std::deque<AccessUnit> units_;
  std::thread thread_;
  int exit_code_ = -1;
};

int LumaAt(const testing::Picture& p, int x, int y) {
  return p.luma[static_cast<size_t>(y) * p.width + x];
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = kr::testing::Xvfb::Start(kW, kH);
    ASSERT_TRUE(x.ok()) << x.status().text();
    xvfb_ = std::move(*x);
    client_ = std::make_unique<XClient>(xvfb_->Display());
  }

  std::unique_ptr<kr::testing::Xvfb> xvfb_;
  std::unique_ptr<XClient> client_;
};

TEST_F(AgentTest, SaysHelloWithTheWholeScreenAndTheDisplayAndLeavesWhenInputEnds) {
  AgentRun agent({.display = xvfb_->Display()});
  auto seen = agent.EventsUntil("desktop");
  ASSERT_EQ(seen.size(), 2u);
  // Xvfb flags no monitor as primary, so the whole screen is captured, under an ID of its own.
  EXPECT_EQ(seen[0],
            (Event{.t = "hello",
                   .w = kW,
                   .h = kH,
                   .monitors = {{.id = "0", .name = "screen", .w = kW, .h = kH},
                                {.id = "1", .name = "primary", .w = kW, .h = kH, .primary = true}},
                   .monitor = "1"}));
  EXPECT_EQ(seen[1], (Event{.t = "desktop", .name = xvfb_->Display()}));
  agent.CloseInput();
  EXPECT_EQ(agent.Wait(), 0);
}

TEST_F(AgentTest, QuitEndsTheAgentWhileItsInputStaysOpen) {
  AgentRun agent({.display = xvfb_->Display()});
  agent.EventsUntil("desktop");
  agent.Send({.t = "quit"});
  EXPECT_EQ(agent.Wait(), 0);
}

TEST_F(AgentTest, StartFailsWithoutADisplay) {
  AgentRun agent({.display = ":65000"});
  EXPECT_EQ(agent.Wait(), 1);
  EXPECT_EQ(agent.log().Count({"level=ERROR", "msg=\"input desktop\""}), 1u);
  EXPECT_FALSE(agent.NextEvent().ok());  // nothing was said
}

TEST_F(AgentTest, VideoShowsTheScreenAndRefreshesAStaticScreenOncePerSecond) {
  client_->PaintQuadrants(kRed, kGreen, kBlue, kWhite);
  base::FakeClock clock;
  AgentRun agent({.display = xvfb_->Display(), .clock = &clock});
  agent.EventsUntil("desktop");

  agent.Send({.t = "video", .w = kW, .h = kH, .fps = 10, .kbps = 3000});
  clock.WaitForTimer(100ms);  // the ticker now runs at 10 a second
  clock.Advance(100ms);
  auto first = agent.NextAccessUnit();
  ASSERT_TRUE(first.ok()) << first.status().text();
  EXPECT_TRUE(first->idr);
  ASSERT_EQ(first->picture.width, kW);
  ASSERT_EQ(first->picture.height, kH);
  const struct {
    int x, y;
    Rgb colour;
  } samples[] = {{kW / 4, kH / 4, kRed},
                 {kW / 4, 3 * kH / 4, kGreen},
                 {3 * kW / 4, kH / 4, kBlue},
                 {3 * kW / 4, 3 * kH / 4, kWhite}};
  for (const auto& s : samples) {
    EXPECT_NEAR(LumaAt(first->picture, s.x, s.y), s.colour.Luma(), 8) << s.x << "," << s.y;
  }

  // Nothing changes on the screen: the ticks of the next second send nothing, then the picture
  // goes again, one second after the first.
  for (int i = 0; i < 10; ++i) clock.Advance(100ms);
  auto again = agent.NextAccessUnit();
  ASSERT_TRUE(again.ok()) << again.status().text();
  EXPECT_EQ(again->timestamp - first->timestamp, 90000u);
  EXPECT_FALSE(again->idr);

  // "kf" makes the next picture a keyframe; the pointer move after it shows it was handled.
  agent.Send({.t = "kf"});
  client_->CatchInput();
  agent.Send({.t = "mm", .x = 0.1, .y = 0.1});
  client_->WaitFor(
      [](xcb_generic_event_t* e) { return (e->response_type & 0x7F) == XCB_MOTION_NOTIFY; });
  clock.Advance(100ms);
  auto key = agent.NextAccessUnit();
  ASSERT_TRUE(key.ok()) << key.status().text();
  EXPECT_TRUE(key->idr);
  EXPECT_EQ(key->timestamp - again->timestamp, 9000u);
}

TEST_F(AgentTest, AStillScreenIsKnownUnchangedUntilDrawnOnOrThePointerMoves) {
  client_->PaintQuadrants(kRed, kGreen, kBlue, kWhite);
  auto desktop = x11::OpenDesktop(xvfb_->Display());
  ASSERT_TRUE(desktop.ok()) << desktop.status().text();
  const Monitor whole{.id = "0", .w = kW, .h = kH};
  auto grabber = desktop->screen->NewGrabber(whole);
  ASSERT_TRUE(grabber.ok()) << grabber.status().text();
  Grabber& g = **grabber;
  const auto grab = [&] {
    EXPECT_TRUE(g.Grab().ok());
    return g.Changed();
  };
  const auto blue_at_top_right = [&] {
    const uint8_t* p = g.Pixels() + (static_cast<size_t>(kH / 4) * kW + 3 * kW / 4) * 4;
    return p[0] == 255 && p[1] == 0 && p[2] == 0;
  };
  EXPECT_TRUE(grab());  // the first picture
  EXPECT_TRUE(blue_at_top_right());
  EXPECT_FALSE(grab());
  EXPECT_FALSE(grab());

  client_->PaintQuadrants(kRed, kGreen, kWhite, kBlue);  // drawn on: a notice is waiting
  EXPECT_TRUE(grab());
  EXPECT_FALSE(blue_at_top_right());
  EXPECT_FALSE(grab());

  desktop->input->Apply(whole, {.t = "mm", .x = 0.1, .y = 0.1});
  EXPECT_TRUE(grab());  // the pointer moved: its cursor is painted elsewhere
  EXPECT_FALSE(grab());
}

TEST_F(AgentTest, VideoFloorsTheFrameRateAndRefusesOddSizes) {
  base::FakeClock clock;
  AgentRun agent({.display = xvfb_->Display(), .clock = &clock});
  agent.EventsUntil("desktop");

  // fps 0 counts as 1: the ticker runs once a second.
  agent.Send({.t = "video", .w = 640, .h = 360, .fps = 0, .kbps = 100});
  clock.WaitForTimer(1s);
  clock.Advance(1s);
  auto au = agent.NextAccessUnit();
  ASSERT_TRUE(au.ok()) << au.status().text();
  EXPECT_EQ(au->picture.width, 640);
  EXPECT_EQ(au->picture.height, 360);

  // A bad size stops the running video and says so once.
  agent.Send({.t = "video", .w = 1281, .h = 720, .fps = 30, .kbps = 1000});
  agent.Send({.t = "video", .w = 320, .h = 180, .fps = 5, .kbps = 1000});
  clock.WaitForTimer(200ms);
  clock.Advance(200ms);
  auto next = agent.NextAccessUnit();
  ASSERT_TRUE(next.ok()) << next.status().text();
  EXPECT_EQ(next->picture.width, 320);
  EXPECT_TRUE(next->idr);
  auto error = agent.NextEvent();
  ASSERT_TRUE(error.ok());
  EXPECT_EQ(*error, (Event{.t = "error", .msg = "bad video size 1281x720"}));
  EXPECT_EQ(agent.log().Count({"level=ERROR", "msg=video", "bad video size 1281x720"}), 1u);

  // "stop" ends the video: ticks send nothing more, and the input's end is the last thing heard.
  agent.Send({.t = "stop"});
  agent.CloseInput();
  EXPECT_EQ(agent.Wait(), 0);
  clock.Advance(1s);
  auto end = agent.NextEvent();
  EXPECT_FALSE(end.ok());
}

TEST_F(AgentTest, CapturesTheMonitorAskedForAndPointsWithinIt) {
  client_->PaintQuadrants(kRed, kGreen, kBlue, kWhite);
  client_->SplitIntoTwoMonitors();
  client_->CatchInput();
  base::FakeClock clock;
  AgentRun agent({.display = xvfb_->Display(), .want = "1", .clock = &clock});
  auto seen = agent.EventsUntil("desktop");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0],
            (Event{.t = "hello",
                   .w = kW / 2,
                   .h = kH,
                   // Positions are the agent's own and never sent.
                   .monitors = {{.id = "0", .name = "left", .w = kW / 2, .h = kH},
                                {.id = "1", .name = "right", .w = kW / 2, .h = kH},
                                {.id = "2", .name = "primary", .w = kW, .h = kH, .primary = true}},
                   .monitor = "1"}));

  agent.Send({.t = "mm", .x = 0, .y = 0});
  client_->WaitFor(
      [](xcb_generic_event_t* e) { return (e->response_type & 0x7F) == XCB_MOTION_NOTIFY; });
  EXPECT_EQ(client_->Pointer(), std::make_pair(kW / 2, 0));
  agent.Send({.t = "mm", .x = 1, .y = 1});
  client_->WaitFor(
      [](xcb_generic_event_t* e) { return (e->response_type & 0x7F) == XCB_MOTION_NOTIFY; });
  EXPECT_EQ(client_->Pointer(), std::make_pair(kW - 1, kH - 1));

  agent.Send({.t = "video", .w = kW / 2, .h = kH, .fps = 10, .kbps = 2000});
  clock.WaitForTimer(100ms);
  clock.Advance(100ms);
  auto au = agent.NextAccessUnit();
  ASSERT_TRUE(au.ok()) << au.status().text();
  ASSERT_EQ(au->picture.width, kW / 2);
  EXPECT_NEAR(LumaAt(au->picture, kW / 4, kH / 4), kBlue.Luma(), 8);
  EXPECT_NEAR(LumaAt(au->picture, kW / 4, 3 * kH / 4), kWhite.Luma(), 8);
}

// Without a primary monitor the whole screen is offered besides RandR's monitors: what "hello"
// names as captured is what the pictures show, and each can be asked for again by its ID.
TEST_F(AgentTest, WithoutAPrimaryMonitorTheWholeScreenIsAMonitorOfItsOwn) {
  client_->PaintQuadrants(kRed, kGreen, kBlue, kWhite);
  client_->SplitIntoTwoMonitors();
  struct Case {
    std::string want;
    std::string monitor;
    int w;
    Rgb top_right;  // of the picture
  } cases[] = {
      {"", "2", kW, kBlue},
      {"2", "2", kW, kBlue},
      {"0", "0", kW / 2, kRed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("want \"" + c.want + "\"");
    base::FakeClock clock;
    AgentRun agent({.display = xvfb_->Display(), .want = c.want, .clock = &clock});
    const Event hello = agent.EventsUntil("desktop").front();
    EXPECT_EQ(hello.monitor, c.monitor);
    EXPECT_EQ(hello.w, c.w);
    ASSERT_EQ(hello.monitors.size(), 3u);
    EXPECT_EQ(hello.monitors[2],
              (Monitor{.id = "2", .name = "primary", .w = kW, .h = kH, .primary = true}));

    agent.Send({.t = "video", .w = c.w, .h = kH, .fps = 10, .kbps = 2000});
    clock.WaitForTimer(100ms);
    clock.Advance(100ms);
    auto au = agent.NextAccessUnit();
    ASSERT_TRUE(au.ok()) << au.status().text();
    ASSERT_EQ(au->picture.width, c.w);
    EXPECT_NEAR(LumaAt(au->picture, c.w - 100, kH / 4), c.top_right.Luma(), 8);
    EXPECT_NEAR(LumaAt(au->picture, 100, 3 * kH / 4), kGreen.Luma(), 8);
  }
}

TEST_F(AgentTest, PointerButtonsWheelAndKeysReachXClients) {
  client_->CatchInput();
  AgentRun agent({.display = xvfb_->Display()});
  agent.EventsUntil("desktop");

  struct Move {
    double x, y;
    int px, py;
  } moves[] = {{0.25, 0.5, 319, 359}, {0, 0, 0, 0}, {1, 1, kW - 1, kH - 1}, {-3, 7, 0, kH - 1},
               // A master that means pixel p sends p / (w - 1), which times (w - 1) can come
               // out a hair below p: 502.0 / 719 * 719 is 501.99999999999994.
               {11.0 / (kW - 1), 502.0 / (kH - 1), 11, 502}};
  for (const Move& m : moves) {
    agent.Send({.t = "mm", .x = m.x, .y = m.y});
    int x = -1, y = -1;
    client_->WaitFor([&](xcb_generic_event_t* e) {
      if ((e->response_type & 0x7F) != XCB_MOTION_NOTIFY) return false;
      auto* ev = reinterpret_cast<xcb_motion_notify_event_t*>(e);
      x = ev->root_x;
      y = ev->root_y;
      return true;
    });
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(m.px, m.py)) << m.x << "," << m.y;
  }

  // Each command and the X event it must give; commands that give nothing come before one that
  // does, so a stray event would show up in its place.
  struct Step {
    std::vector<Command> commands;
    uint8_t type;
    uint8_t detail;
  } steps[] = {
      {{{.t = "mb", .b = 0, .d = true}}, XCB_BUTTON_PRESS, 1},
      {{{.t = "mb", .b = 0}}, XCB_BUTTON_RELEASE, 1},
      {{{.t = "mb", .b = 1, .d = true}}, XCB_BUTTON_PRESS, 2},
      {{{.t = "mb", .b = 7, .d = true}, {.t = "mb", .b = 2, .d = true}}, XCB_BUTTON_PRESS, 3},
      {{{.t = "mb", .b = 3, .d = true}}, XCB_BUTTON_PRESS, 8},
      {{{.t = "mb", .b = 4, .d = true}}, XCB_BUTTON_PRESS, 9},
      {{{.t = "wh", .dx = -1, .dy = 1}}, XCB_BUTTON_PRESS, 5},  // vertical first
      {{}, XCB_BUTTON_PRESS, 6},
      {{{.t = "wh", .dy = -1}}, XCB_BUTTON_PRESS, 4},
      {{{.t = "wh", .dx = 1}}, XCB_BUTTON_PRESS, 7},
      {{{.t = "key", .d = true, .k = 30}}, XCB_KEY_PRESS, 38},
      {{{.t = "key", .k = 30}}, XCB_KEY_RELEASE, 38},
      {{{.t = "key", .d = true, .k = 0},
        {.t = "key", .d = true, .k = 248},
        {.t = "key", .d = true, .k = 119}},
       XCB_KEY_PRESS,
       127},
  };
  for (const Step& s : steps) {
    for (const Command& c : s.commands) agent.Send(c);
    uint8_t type = 0, detail = 0;
    client_->WaitFor([&](xcb_generic_event_t* e) {
      type = e->response_type & 0x7F;
      if (type < XCB_KEY_PRESS || type > XCB_BUTTON_RELEASE) return false;
      detail = reinterpret_cast<xcb_button_press_event_t*>(e)->detail;
      // A wheel step is a press and a release; the releases are not what the steps look at.
      return !(type == XCB_BUTTON_RELEASE && detail >= 4 && detail <= 7);
    });
    EXPECT_EQ(type, s.type) << "detail " << int(s.detail);
    EXPECT_EQ(detail, s.detail);
  }
}

// Runs a shell command line on the test's display; its output.
std::string Shell(const std::string& display, const std::string& line) {
  auto r =
      base::RunCommand(base::Context::Background(), {"sh", "-c", line}, {{"DISPLAY", display}});
  EXPECT_TRUE(r.ok()) << r.status().text();
  if (!r.ok()) return "";
  EXPECT_EQ(r->exit_status, 0) << line << ": " << r->output;
  return r->output;
}

// What the clipboard holds, as xclip reads it; empty when that fails.
std::string Paste(const std::string& display, const std::string& target = "UTF8_STRING") {
  auto r = base::RunCommand(base::Context::Background(),
                            {"xclip", "-selection", "clipboard", "-o", "-t", target},
                            {{"DISPLAY", display}});
  return r.ok() && r->exit_status == 0 ? r->output : "";
}

TEST_F(AgentTest, ClipboardTextsTravelBothWays) {
  client_->WatchClipboard();
  AgentRun agent({.display = xvfb_->Display()});
  agent.EventsUntil("desktop");
  const std::filesystem::path dir = ::testing::TempDir();
  const auto copy = [&](const std::string& name, const std::string& text) {
    const std::filesystem::path file = dir / name;
    std::ofstream(file) << text;
    // xclip stays in the background as the owner until someone else takes the selection.
    Shell(xvfb_->Display(), "xclip -selection clipboard -i " + file.string() + " >/dev/null 2>&1");
  };

  copy("a.txt", "copied on the PC: été ☃");
  EXPECT_EQ(agent.EventsUntil("clip").back().text, "copied on the PC: été ☃");

  // Checks what the clipboard holds whenever its owner changes, until it holds `text`.
  const auto wait_until_clipboard_holds = [&](const std::string& text) {
    while (Paste(xvfb_->Display()) != text) client_->WaitForClipboardOwner();
  };

  // A text from the host becomes the clipboard's, and is not reported back.
  agent.Send({.t = "clip", .text = "from the master <&>"});
  wait_until_clipboard_holds("from the master <&>");
  EXPECT_EQ(Paste(xvfb_->Display(), "TARGETS"), "TARGETS\nUTF8_STRING\nTEXT\nSTRING\n");
  EXPECT_EQ(Paste(xvfb_->Display(), "STRING"), "from the master <&>");

  // Texts above the limit are not reported, whichever way the owner hands them out; the small
  // text after each is the next thing heard.
  copy("big.txt", std::string(300000, 'x'));
  copy("b.txt", "after the big one");
  EXPECT_EQ(agent.EventsUntil("clip").back().text, "after the big one");
  copy("limit.txt", std::string(agentproto::kMaxClipboardText, 'y'));
  EXPECT_EQ(agent.EventsUntil("clip").back().text.size(), agentproto::kMaxClipboardText);

  // A text above the limit from the host changes nothing.
  agent.Send({.t = "clip", .text = std::string(agentproto::kMaxClipboardText + 1, 'z')});
  agent.Send({.t = "clip", .text = "small again"});
  wait_until_clipboard_holds("small again");
}

TEST_F(AgentTest, ClipboardTextsInPiecesAreGatheredUpToTheLimit) {
  AgentRun agent({.display = xvfb_->Display()});
  agent.EventsUntil("desktop");
  struct Case {
    size_t size, piece;
    bool reported;
  } cases[] = {{100000, 30000, true},
               {agentproto::kMaxClipboardText, 65536, true},
               {agentproto::kMaxClipboardText + 1, 65536, false},
               {300000, 100000, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string text(c.size, static_cast<char>('a' + n++));
    client_->ServeClipboardInPieces(text, c.piece);
    // A short text after it: the next thing heard is the long one, or this when that was dropped.
    client_->ServeClipboardInPieces("marker", 4);
    EXPECT_EQ(agent.EventsUntil("clip").back().text, c.reported ? text : "marker");
    if (c.reported) {
      EXPECT_EQ(agent.EventsUntil("clip").back().text, "marker");
    }
  }
}

// A named pipe of the test's own, made anew.
std::string Fifo(const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(::testing::TempDir()) / name;
  std::filesystem::remove(path);
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  return path.string();
}

// The first line written into a named pipe; waits for a writer.
std::string ReadLine(const std::string& fifo) {
  std::ifstream in(fifo);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST_F(AgentTest, LockTriesItsCommandsInOrder) {
  const std::string locked = Fifo("locked");
  AgentRun agent({.display = xvfb_->Display(),
                  .lock_commands = {{"false"}, {"sh", "-c", "echo yes > " + locked}}});
  agent.EventsUntil("desktop");
  agent.Send({.t = "lock"});
  EXPECT_EQ(ReadLine(locked), "yes");
  agent.CloseInput();
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_EQ(agent.log().Count({"msg=lock"}), 0u);
}

TEST_F(AgentTest, LockFailureIsLogged) {
  AgentRun agent({.display = xvfb_->Display(), .lock_commands = {{"false"}}});
  agent.EventsUntil("desktop");
  agent.Send({.t = "lock"});
  EXPECT_TRUE(agent.log().WaitFor({"level=WARN", "msg=lock", "false exited with status 1"}));
}

// A lock program that takes its time holds up neither the commands after it nor the agent's
// leaving, which ends the program.
TEST_F(AgentTest, LockRunsBesideTheMainLoop) {
  const std::string started = Fifo("lock_started"), release = Fifo("lock_release");
  // The program holds `release` open for reading while it waits on it, so that the test can tell
  // whether it still runs: opening a pipe without a reader for writing fails at once.
  AgentRun agent({.display = xvfb_->Display(),
                  .lock_commands = {{"sh", "-c", R"(exec 3<>"$0"; echo up > "$1"; read x <&3)",
                                     release, started}}});
  agent.EventsUntil("desktop");
  agent.Send({.t = "lock"});
  EXPECT_EQ(ReadLine(started), "up");

  agent.Send({.t = "video", .w = 3, .h = 2});
  EXPECT_EQ(agent.EventsUntil("error").back().msg, "bad video size 3x2");
  const int still_running = ::open(release.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(still_running, 0) << "the lock program ended before the command after it was heard";
  if (still_running >= 0) ::close(still_running);

  agent.Send({.t = "quit"});
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_EQ(::open(release.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), -1);
  EXPECT_EQ(errno, ENXIO) << "the lock program outlived the agent";
}

}  // namespace
}  // namespace kr::agent
