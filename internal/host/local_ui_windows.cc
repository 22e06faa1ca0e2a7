#include <windows.h>

#include <wtsapi32.h>

#include "internal/base/task_group.h"
#include "internal/base/win32.h"
#include "internal/host/local_ui.h"

namespace kr::host {
namespace {

constexpr uint32_t kQuestionStyle = 0x50024;  // Yes/No, question mark, foreground, topmost
constexpr uint32_t kBannerStyle = 0x40040;    // information, topmost
constexpr int kBannerSeconds = 10;
constexpr int kYes = 6;  // IDYES

using SendMessageFn = BOOL(WINAPI*)(HANDLE, DWORD, LPWSTR, DWORD, LPWSTR, DWORD, DWORD, DWORD,
                                    DWORD*, BOOL);

// wtsapi32 from the system folder only, loaded at the first message: a DLL of that name beside
// the program or in the current folder is never the one used.
SendMessageFn SystemSendMessage() {
  static const SendMessageFn fn = [] {
    HMODULE dll = ::LoadLibraryExW(L"wtsapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) return SendMessageFn{};
    // Through void*: GetProcAddress's own type is no function's real one.
    return reinterpret_cast<SendMessageFn>(
        reinterpret_cast<void*>(::GetProcAddress(dll, "WTSSendMessageW")));
  }();
  return fn;
}

class WtsUI final : public LocalUI {
 public:
  WtsUI(base::Clock* clock, ConsoleMessageSender send) : clock_(clock), send_(std::move(send)) {}

  // The message box's own time-out ends the question; a caller that gives up meanwhile is not
  // heard (the message service has no way to take a box down).
  base::Result<bool> Ask(const base::Context& ctx, const std::string& title,
                         const std::string& text) override {
    auto answer = send_({.title = title,
                         .text = text,
                         .style = kQuestionStyle,
                         .timeout_seconds = AskTimeoutSeconds(ctx, *clock_),
                         .wait = true});
    if (!answer.ok()) return base::Status::Error(kNoLocalInterface);
    return *answer == kYes;
  }

  std::function<void()> Banner(const std::string& title, const std::string& text,
                               std::function<void()> /*click*/) override {
    tasks_.Go([send = send_, title, text] {
      (void)send({.title = title,
                  .text = text,
                  .style = kBannerStyle,
                  .timeout_seconds = kBannerSeconds,
                  .wait = false});
    });
    return [] {};
  }

 private:
  base::Clock* clock_;
  const ConsoleMessageSender send_;
  base::TaskGroup tasks_;  // the banners on their way; last, so it ends first
};

}  // namespace

base::Result<int> SendConsoleMessage(const ConsoleMessage& m) {
  const DWORD session = ::WTSGetActiveConsoleSessionId();
  if (session == 0xFFFFFFFF) return base::Status::Error(kNoLocalInterface);
  // A NUL inside would cut the text short: such a text is not shown at all.
  if (m.title.find('\0') != std::string::npos || m.text.find('\0') != std::string::npos) {
    return base::Status::Error("host: a message holds a NUL character");
  }
  const SendMessageFn send = SystemSendMessage();
  if (send == nullptr) return base::Status::Error(kNoLocalInterface);
  std::wstring title = base::Wide(m.title), text = base::Wide(m.text);
  DWORD response = 0;
  if (!send(WTS_CURRENT_SERVER_HANDLE, session, title.data(),
            static_cast<DWORD>(title.size() * sizeof(wchar_t)), text.data(),
            static_cast<DWORD>(text.size() * sizeof(wchar_t)), m.style,
            static_cast<DWORD>(m.timeout_seconds), &response, m.wait ? TRUE : FALSE)) {
    // Wine's stand-in fails without saying why.
    const DWORD err = ::GetLastError();
    if (err == ERROR_SUCCESS) return base::Status::Error("send console message: refused");
    return base::FromWin32("send", "console message", err);
  }
  return static_cast<int>(response);
}

std::unique_ptr<LocalUI> NewWtsUI(base::Clock* clock, ConsoleMessageSender send) {
  return std::make_unique<WtsUI>(clock, std::move(send));
}

}  // namespace kr::host
