// The clipboard of the Windows desktop: a thread of its own, attached to the user's desktop,
// with a message-only window that owns every clipboard operation. Changes are found by the
// system's clipboard sequence number, polled twice a second; the number is read again after
// each of our own writes, so that they are never reported back. While another program holds the
// clipboard open, a change waits for the next look and a write for the next try: neither is lost.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "internal/agent/windows/windows.h"
#include "internal/base/win32.h"

namespace kr::agent::windows {
namespace {

using base::Status;

constexpr size_t kQueue = 4;
constexpr DWORD kPollMs = 500;

// The clipboard's text; none when there is none, it cannot be read or it is too long. An error
// when another program holds the clipboard open.
base::Result<std::optional<std::string>> ReadText(HWND window) {
  if (!OpenClipboard(window)) return base::FromWin32("OpenClipboard", "clipboard", GetLastError());
  std::optional<std::string> text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT); data != nullptr) {
    if (const auto* w = static_cast<const wchar_t*>(GlobalLock(data)); w != nullptr) {
      // Bounded by the memory's size: its text need not end in a zero.
      const size_t units = GlobalSize(data) / sizeof(wchar_t);
      text = base::Utf8(std::wstring_view(w, wcsnlen(w, units)));
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  if (text && text->size() > agentproto::kMaxClipboardText) text.reset();
  return text;
}

// Puts text on the clipboard; a failure leaves it as it was, and so does a text with a zero
// character (the clipboard's texts end at the first). False when another program holds the
// clipboard open: try again later.
bool WriteText(HWND window, const std::string& text) {
  if (text.find('\0') != std::string::npos) return true;
  const std::wstring w = base::Wide(text);
  if (!OpenClipboard(window)) return false;
  EmptyClipboard();
  const size_t bytes = (w.size() + 1) * sizeof(wchar_t);
  if (HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes); mem != nullptr) {
    if (void* p = GlobalLock(mem); p != nullptr) {
      memcpy(p, w.c_str(), bytes);
      GlobalUnlock(mem);
      // On success the system owns the memory.
      if (SetClipboardData(CF_UNICODETEXT, mem) == nullptr) GlobalFree(mem);
    } else {
      GlobalFree(mem);
    }
  }
  CloseClipboard();
  return true;
}

class WindowsClipboard final : public Clipboard {
 public:
  ~WindowsClipboard() override {
    stop_ = true;
    SetEvent(wake_.get());
    if (thread_.joinable()) thread_.join();
  }

  Status Start() {
    wake_ = base::Handle(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!wake_.valid()) return base::FromWin32("CreateEvent", "clipboard", GetLastError());
    std::promise<Status> started;
    auto result = started.get_future();
    thread_ = std::thread([this, &started] { Loop(started); });
    return result.get();
  }

  base::Chan<std::string>& Changes() override { return changes_; }

  Status Set(const base::Context& ctx, std::string text) override {
    Status st = set_.Send(ctx, std::move(text));
    if (st.ok()) SetEvent(wake_.get());
    return st;
  }

 private:
  void Loop(std::promise<Status>& started) {
    // The user's desktop whatever the input desktop is (the lock screen has no clipboard of
    // theirs); where that cannot be, the thread's own.
    HDESK desk = OpenDesktopW(L"Default", 0, FALSE, MAXIMUM_ALLOWED);
    if (desk != nullptr) SetThreadDesktop(desk);
    HWND window = CreateWindowExW(0, L"STATIC", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  nullptr, nullptr);
    if (window == nullptr) {
      started.set_value(base::FromWin32("CreateWindow", "clipboard", GetLastError()));
      if (desk != nullptr) CloseDesktop(desk);
      return;
    }
    // Taken before Start returns: any change after it is reported.
    DWORD seq = GetClipboardSequenceNumber();
    started.set_value(Status::OK());

    std::optional<std::string> unwritten;
    using Clock = std::chrono::steady_clock;
    auto next_poll = Clock::now() + std::chrono::milliseconds(kPollMs);
    while (!stop_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_poll - Clock::now());
      const HANDLE wake = wake_.get();
      // Messages too: a window that does not answer them holds up whoever sends it one.
      MsgWaitForMultipleObjects(
          1, &wake, FALSE, static_cast<DWORD>(std::max<int64_t>(left.count(), 0)), QS_ALLINPUT);
      MSG m;
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
      // Of the master's texts not yet written, the latest is the one to write.
      while (auto text = set_.TryRecv()) unwritten = std::move(*text);
      if (unwritten && WriteText(window, *unwritten)) {
        unwritten.reset();
        seq = GetClipboardSequenceNumber();
      }
      if (Clock::now() < next_poll) continue;
      next_poll = Clock::now() + std::chrono::milliseconds(kPollMs);
      const DWORD now = GetClipboardSequenceNumber();
      if (now == seq) continue;
      auto text = ReadText(window);
      if (!text.ok()) continue;  // held by another program: looked at again at the next poll
      seq = now;
      if (*text && !(*text)->empty()) changes_.TrySend(std::move(**text));
    }
    DestroyWindow(window);
    if (desk != nullptr) CloseDesktop(desk);
    // Nothing more will come: the main loop stops waiting on us.
    changes_.Close();
    set_.Close();
  }

  base::Chan<std::string> changes_{kQueue};
  base::Chan<std::string> set_{kQueue};
  std::atomic<bool> stop_{false};
  base::Handle wake_;
  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<Clipboard>> StartClipboard() {
  auto clipboard = std::make_unique<WindowsClipboard>();
  if (Status s = clipboard->Start(); !s.ok()) return s;
  return std::unique_ptr<Clipboard>(std::move(clipboard));
}

}  // namespace kr::agent::windows
