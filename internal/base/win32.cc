/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 error codes into a Status. Both
 * conversions call the system twice, first for the length and then to fill a string of that size.
 */
#include "internal/base/win32.h"

#include <cctype>

namespace kr::base {

std::wstring Wide(std::string_view utf8) {
  // The system call treats a length of zero as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

Status FromWin32(std::string_view op, std::string_view path, DWORD err) {
  // FormatMessageW allocates this buffer itself, hence the cast of its address below; LocalFree
  // releases it, and accepts the null left by a failure.
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf),
      0, nullptr);
  // Without a system text the number stands in, as in "error 1234".
  std::string reason = n > 0 ? Utf8(std::wstring_view(buf, n)) : "error " + std::to_string(err);
  ::LocalFree(buf);
  // The system's texts are sentences ("Access is denied.\r\n"); ours are lower case fragments.
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == '.' || reason.back() == ' ')) {
    reason.pop_back();
  }
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  std::string text = std::string(op) + " " + std::string(path) + ": " + reason;
  // A missing file and a missing folder both become NotExist, so callers can tell them from other
  // failures.
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
    return Status::NotExist(std::move(text));
  }
  return Status::Error(std::move(text));
}

}  // namespace kr::base
