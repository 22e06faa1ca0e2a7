/*
 * Seals through the system's data protection, which keeps the key itself. Both directions lend
 * their input to the call, copy the result out with Take, and turn a failure into a status from
 * the last Windows error.
 */
#include <windows.h>

#include <dpapi.h>

#include "internal/base/win32.h"
#include "internal/identity/seal.h"

namespace kr::identity {
namespace {

// The result borrows the memory of s, which must outlive the call that uses it.
DATA_BLOB Blob(std::string_view s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

// The output of the data protection calls, which the system allocated.
std::string Take(DATA_BLOB& out) {
  // The copy comes first, then the wipe, since freeing alone would leave the bytes in memory.
  std::string s(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return s;
}

constexpr DWORD kFlags = CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN;

}  // namespace

base::Result<std::string> Seal(std::string_view plain, const std::string&) {
  DATA_BLOB in = Blob(plain), out{};
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, kFlags, &out)) {
    return base::FromWin32("seal", "identity seed", ::GetLastError());
  }
  return Take(out);
}

base::Result<std::string> Unseal(std::string_view blob, const std::string&) {
  DATA_BLOB in = Blob(blob), out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
    return base::FromWin32("unseal", "identity seed", ::GetLastError());
  }
  return Take(out);
}

}  // namespace kr::identity
