// The Windows clipboard's side of the test against X programs (clipboard_x_test.sh):
// "set" puts kFromWindows on the clipboard through the agent's clipboard, says "set" once the
// clipboard holds it and keeps running until its standard input ends; "report" says "ready"
// and then prints the first text the agent's clipboard reports (exit status 1 after 60 s of
// nothing).
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "internal/agent/windows/windows.h"
#include "internal/base/clock.h"
#include "internal/base/win32.h"

namespace {

using namespace std::chrono_literals;
using namespace kr;

constexpr char kFromWindows[] = "from Windows ✓";

// What the clipboard holds, read with a window of our own.
std::string Paste(HWND window) {
  if (!OpenClipboard(window)) return "";
  std::string text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT); data != nullptr) {
    text = base::Utf8(static_cast<const wchar_t*>(GlobalLock(data)));
    GlobalUnlock(data);
  }
  CloseClipboard();
  return text;
}

int Set(agent::Clipboard& c) {
  HWND window = CreateWindowExW(0, L"STATIC", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                nullptr, nullptr);
  AddClipboardFormatListener(window);
  if (!c.Set(base::Context::Background(), kFromWindows).ok()) return 1;
  // Each update of the clipboard wakes us; 60 s at most (Wine's first clipboard use in a prefix
  // can be slow on a busy machine).
  const ULONGLONG end = GetTickCount64() + 60000;
  while (Paste(window) != kFromWindows) {
    if (GetTickCount64() > end) return 1;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 1000, QS_ALLINPUT);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  }
  std::printf("set\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}

int Report(agent::Clipboard& c) {
  std::printf("ready\n");
  std::fflush(stdout);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), 60s);
  auto text = c.Changes().Recv(ctx);
  cancel();
  if (!text.ok()) return 1;
  std::printf("%s\n", text->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto clipboard = agent::windows::StartClipboard();
  if (argc != 2 || !clipboard.ok()) return 2;
  if (std::strcmp(argv[1], "set") == 0) return Set(**clipboard);
  if (std::strcmp(argv[1], "report") == 0) return Report(**clipboard);
  return 2;
}
