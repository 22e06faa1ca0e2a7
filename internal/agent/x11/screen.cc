// Monitors from RandR and capture through MIT-SHM, for the X11 desktop.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <cerrno>

#include "internal/agent/x11/connection.h"
#include "internal/agent/x11/cursor.h"
#include "internal/agent/x11/x11_internal.h"

namespace kr::agent::x11 {
namespace {

using base::Status;

// A shared memory segment that the X server writes the picture into, made once per grabber.
class ShmGrabber final : public Grabber {
 public:
  ShmGrabber(std::shared_ptr<Connection> conn, const Monitor& m, bool damage)
      : conn_(std::move(conn)), m_(m), use_damage_(damage) {}

  ~ShmGrabber() override {
    if (damage_ != 0) xcb_damage_destroy(conn_->get(), damage_);
    if (attached_) xcb_shm_detach(conn_->get(), seg_);
    if (addr_ != nullptr) ::shmdt(addr_);
    xcb_flush(conn_->get());
  }

  Status Init() {
    xcb_connection_t* c = conn_->get();
    const size_t size = static_cast<size_t>(m_.w) * m_.h * 4;
    const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return Status::FromErrno("shmget", "capture", errno);
    addr_ = ::shmat(id, nullptr, 0);
    if (addr_ == reinterpret_cast<void*>(-1)) {
      addr_ = nullptr;
      ::shmctl(id, IPC_RMID, nullptr);
      return Status::FromErrno("shmat", "capture", errno);
    }
    seg_ = xcb_generate_id(c);
    xcb_generic_error_t* err = xcb_request_check(c, xcb_shm_attach_checked(c, seg_, id, 0));
    // Once both sides are attached the segment can be marked for removal: it then goes away with
    // the last detach, whatever way the process ends.
    ::shmctl(id, IPC_RMID, nullptr);
    if (err != nullptr) {
      ::free(err);
      return Status::Error("x11: MIT-SHM attach failed");
    }
    attached_ = true;
    if (use_damage_) {
      // One notice whenever the screen gets drawn on after the last Grab (it re-arms it), so a
      // still screen costs neither a copy nor a comparison.
      damage_ = xcb_generate_id(c);
      damage_event_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
      // The server reports what is on the screen already as drawn: a round trip brings that
      // notice in, to be dropped here (the first Grab captures anyway).
      if (xcb_generic_error_t* e =
              xcb_request_check(c, xcb_damage_create_checked(c, damage_, conn_->root(),
                                                             XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY))) {
        ::free(e);
        damage_ = 0;  // then every Grab captures
      }
      while (xcb_generic_event_t* e = xcb_poll_for_event(c)) ::free(e);
    }
    return Status::OK();
  }

  Status Grab() override {
    xcb_connection_t* c = conn_->get();
    bool drawn = damage_ == 0 || !grabbed_;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      drawn |= (e->response_type & 0x7f) == damage_event_;
      ::free(e);
    }
    if (drawn && damage_ != 0) xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
    auto cursor =
        Take(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    const CursorState now =
        cursor ? CursorState{cursor->x, cursor->y, cursor->cursor_serial} : CursorState{};
    changed_ = drawn || now != cursor_;
    cursor_ = now;
    if (!changed_) return Status::OK();  // the buffer still holds that same picture
    xcb_generic_error_t* err = nullptr;
    auto r = Take(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, conn_->root(), static_cast<int16_t>(m_.x), static_cast<int16_t>(m_.y),
                          static_cast<uint16_t>(m_.w), static_cast<uint16_t>(m_.h), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
        &err));
    if (!r) {
      const int code = err != nullptr ? err->error_code : 0;
      ::free(err);
      grabbed_ = false;  // the buffer holds no whole picture
      return Status::Error("x11: GetImage failed (error " + std::to_string(code) + ")");
    }
    grabbed_ = true;
    if (cursor) DrawCursor(*cursor);
    return Status::OK();
  }

  bool Changed() const override { return changed_; }

  const uint8_t* Pixels() const override { return static_cast<const uint8_t*>(addr_); }
  int width() const override { return m_.w; }
  int height() const override { return m_.h; }

 private:
  void DrawCursor(xcb_xfixes_get_cursor_image_reply_t& r) {
    const CursorImage image{
        .x = r.x,
        .y = r.y,
        .xhot = r.xhot,
        .yhot = r.yhot,
        .width = r.width,
        .height = r.height,
        .argb = {xcb_xfixes_get_cursor_image_cursor_image(&r),
                 static_cast<size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(&r))}};
    PaintCursor(static_cast<uint8_t*>(addr_), m_.w, m_.h, m_.x, m_.y, image);
  }

  // Where the pointer is and which cursor it shows (the serial changes with the image).
  struct CursorState {
    int16_t x = 0, y = 0;
    uint32_t serial = 0;
    bool operator==(const CursorState&) const = default;
  };

  std::shared_ptr<Connection> conn_;
  const Monitor m_;
  const bool use_damage_;
  xcb_damage_damage_t damage_ = 0;
  uint8_t damage_event_ = 0;
  bool grabbed_ = false;  // the buffer holds a whole picture
  bool changed_ = true;
  CursorState cursor_;
  void* addr_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
  bool attached_ = false;
};

class X11Screen final : public Screen {
 public:
  X11Screen(std::shared_ptr<Connection> conn, bool randr, bool damage)
      : conn_(std::move(conn)), randr_(randr), damage_(damage) {}

  std::vector<Monitor> ListMonitors() override {
    std::vector<Monitor> list;
    if (!randr_) return list;
    xcb_connection_t* c = conn_->get();
    auto r =
        Take(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, conn_->root(), 1), nullptr));
    if (!r) return list;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_monitor_info_t* m = it.data;
      list.push_back(Monitor{.id = std::to_string(list.size()),
                             .name = conn_->AtomName(m->name),
                             .x = m->x,
                             .y = m->y,
                             .w = m->width,
                             .h = m->height,
                             .primary = m->primary != 0});
    }
    return list;
  }

  std::pair<int, int> ScreenSize() override {
    return {conn_->screen()->width_in_pixels, conn_->screen()->height_in_pixels};
  }

  base::Result<std::unique_ptr<Grabber>> NewGrabber(const Monitor& m) override {
    if (m.w <= 0 || m.h <= 0) return Status::Error("no screen");
    auto g = std::make_unique<ShmGrabber>(conn_, m, damage_);
    if (Status st = g->Init(); !st.ok()) return st;
    return std::unique_ptr<Grabber>(std::move(g));
  }

 private:
  std::shared_ptr<Connection> conn_;
  const bool randr_;   // RandR 1.5 lists monitors; without it the whole screen is the one
  const bool damage_;  // DAMAGE tells when the screen was drawn on
};

}  // namespace

base::Result<std::unique_ptr<Screen>> NewScreen(std::shared_ptr<Connection> conn) {
  xcb_connection_t* c = conn->get();
  // Pictures are read as 32 bits a pixel, blue first: the root must be a TrueColor visual of
  // depth 24 or 32 stored in 32-bit pixels, least significant byte first.
  const xcb_setup_t* setup = xcb_get_setup(c);
  const uint8_t depth = conn->screen()->root_depth;
  bool bgra = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST && (depth == 24 || depth == 32);
  bool bpp32 = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == depth) bpp32 = it.data->bits_per_pixel == 32;
  }
  if (!bgra || !bpp32) return Status::Error("x11: the screen is not 32-bit BGRA");

  auto shm = Take(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
  if (!shm) return Status::Error("x11: no MIT-SHM extension");
  auto fixes = Take(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
  if (!fixes) return Status::Error("x11: no XFIXES extension");
  auto randr = Take(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  const bool monitors = randr && (randr->major_version > 1 ||
                                  (randr->major_version == 1 && randr->minor_version >= 5));
  auto damage = Take(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
  return std::unique_ptr<Screen>(new X11Screen(std::move(conn), monitors, damage != nullptr));
}

}  // namespace kr::agent::x11
