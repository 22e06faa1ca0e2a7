/*
 * Lists the monitors and copies one monitor's rectangle, cursor included, into memory that callers
 * read directly. NewScreen sets DPI awareness before any size is read, so the rectangles listed
 * are in real pixels. A Monitor from that list goes to NewGrabber, which returns a grabber only
 * once its GDI objects exist. Each Grab then overwrites the same bitmap, so the pointer from
 * Pixels stays the same while the picture behind it changes.
 */
#include <windows.h>

#include "internal/agent/windows/windows.h"

namespace kr::agent::windows {
namespace {

using base::Status;

// The first call measures, counting the terminating zero: "AB" gives n = 3, and the result is cut
// back to 2. An n of 0 is a failure and 1 an empty text; both give "".
std::string Utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(n - 1);
  return out;
}

// Per-monitor awareness, the newest kind the system knows; "access denied" means the process
// already has its awareness (from its manifest, or Wine's default), which is as good.
void MakeDpiAware() {
  if (SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return;
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
}

class GdiGrabber final : public Grabber {
 public:
  explicit GdiGrabber(const Monitor& m) : m_(m) {}

  // The memory DC goes first: a bitmap cannot be deleted while it is selected into a DC. The null
  // checks cover an Init that stopped halfway.
  ~GdiGrabber() override {
    if (memory_ != nullptr) DeleteDC(memory_);
    if (bitmap_ != nullptr) DeleteObject(bitmap_);
    if (screen_ != nullptr) ReleaseDC(nullptr, screen_);
  }

  Status Init() {
    screen_ = GetDC(nullptr);
    if (screen_ == nullptr) return Status::Error("gdi: no screen device context");
    memory_ = CreateCompatibleDC(screen_);
    if (memory_ == nullptr) return Status::Error("gdi: CreateCompatibleDC failed");
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = m_.w;
    info.bmiHeader.biHeight = -m_.h;  // negative: top-down rows
    info.bmiHeader.biPlanes = 1;
    // Four bytes a pixel, in the order blue, green, red, unused. Rows then need no padding, so a
    // row is exactly w * 4 bytes.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    bitmap_ = CreateDIBSection(screen_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap_ == nullptr) return Status::Error("gdi: CreateDIBSection failed");
    SelectObject(memory_, bitmap_);
    // This memory belongs to bitmap_ and lives as long as it does.
    pixels_ = static_cast<const uint8_t*>(bits);
    return Status::OK();
  }

  Status Grab() override {
    // The source is the whole desktop, so the monitor's own corner is the offset; it can be
    // negative for a monitor left of or above the primary one.
    if (!BitBlt(memory_, 0, 0, m_.w, m_.h, screen_, m_.x, m_.y, SRCCOPY | CAPTUREBLT)) {
      return Status::Error("gdi: BitBlt failed");
    }
    DrawCursor();
    GdiFlush();  // the DIB section's bits are read directly
    return Status::OK();
  }

  const uint8_t* Pixels() const override { return pixels_; }
  int width() const override { return m_.w; }
  int height() const override { return m_.h; }

 private:
  // BitBlt does not copy the cursor, so it is drawn onto the finished copy. A hidden or unreadable
  // cursor leaves the picture without one and is no error.
  void DrawCursor() {
    CURSORINFO cursor{};
    cursor.cbSize = sizeof(cursor);
    if (!GetCursorInfo(&cursor) || !(cursor.flags & CURSOR_SHOWING)) return;
    ICONINFO icon{};
    if (!GetIconInfo(cursor.hCursor, &icon)) return;
    // From desktop to picture coordinates, less the hotspot: a pointer at x 620 with hotspot 4 on
    // a monitor starting at 600 is drawn at 16.
    DrawIconEx(memory_, cursor.ptScreenPos.x - static_cast<int>(icon.xHotspot) - m_.x,
               cursor.ptScreenPos.y - static_cast<int>(icon.yHotspot) - m_.y, cursor.hCursor, 0, 0,
               0, nullptr, DI_NORMAL);
    // GetIconInfo makes new bitmaps that the caller must delete; kept, they would use up GDI
    // handles picture by picture. A monochrome cursor has no colour bitmap.
    if (icon.hbmMask != nullptr) DeleteObject(icon.hbmMask);
    if (icon.hbmColor != nullptr) DeleteObject(icon.hbmColor);
  }

  const Monitor m_;
  HDC screen_ = nullptr;
  HDC memory_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  const uint8_t* pixels_ = nullptr;
};

class GdiScreen final : public Screen {
 public:
  std::vector<Monitor> ListMonitors() override {
    std::vector<Monitor> monitors;
    // The callback runs before this call returns, so it may be given a pointer to the local list.
    EnumDisplayMonitors(nullptr, nullptr, &GdiScreen::AddMonitor,
                        reinterpret_cast<LPARAM>(&monitors));
    return monitors;
  }

  std::pair<int, int> ScreenSize() override {
    // These metrics cover the primary monitor alone, not the whole desktop.
    return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  }

  base::Result<std::unique_ptr<Grabber>> NewGrabber(const Monitor& m) override {
    if (m.w <= 0 || m.h <= 0) return Status::Error("no screen");
    auto g = std::make_unique<GdiGrabber>(m);
    if (Status s = g->Init(); !s.ok()) return s;
    return std::unique_ptr<Grabber>(std::move(g));
  }

 private:
  static BOOL CALLBACK AddMonitor(HMONITOR handle, HDC, LPRECT, LPARAM data) {
    auto& monitors = *reinterpret_cast<std::vector<Monitor>*>(data);
    MONITORINFOEXW info{};
    info.cbSize = sizeof(info);
    // TRUE goes on to the next monitor. One that cannot be read is skipped without a gap in the
    // ids, which are positions in the list.
    if (!GetMonitorInfoW(handle, &info)) return TRUE;
    const RECT& r = info.rcMonitor;
    monitors.push_back({.id = std::to_string(monitors.size()),
                        .name = Utf8(info.szDevice),
                        .x = r.left,
                        .y = r.top,
                        .w = r.right - r.left,
                        .h = r.bottom - r.top,
                        .primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0});
    return TRUE;
  }
};

}  // namespace

std::unique_ptr<Screen> NewScreen() {
  MakeDpiAware();
  return std::make_unique<GdiScreen>();
}

}  // namespace kr::agent::windows
