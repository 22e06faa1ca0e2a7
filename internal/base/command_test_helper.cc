// What the Windows command tests start: "args A B..." prints each argument in brackets on a
// line of its own (in UTF-8), "env NAME" prints the variable's value, "exit N" writes "out" and
// "err" to its two outputs and exits with N, "sleep" waits forever.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Utf8(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace

// The wide entry point: arguments as the C runtime splits them, before any code page.
int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 100;
  const std::wstring mode = argv[1];
  if (mode == L"args") {
    for (int i = 2; i < argc; i++) std::printf("[%s]\n", Utf8(argv[i]).c_str());
  } else if (mode == L"env" && argc == 3) {
    const wchar_t* v = ::_wgetenv(argv[2]);
    std::printf("%s\n", v != nullptr ? Utf8(v).c_str() : "(unset)");
  } else if (mode == L"exit" && argc == 3) {
    std::printf("out\n");
    std::fflush(stdout);
    std::fprintf(stderr, "err\n");
    return ::_wtoi(argv[2]);
  } else if (mode == L"sleep") {
    ::Sleep(INFINITE);
  } else {
    return 100;
  }
  return 0;
}
