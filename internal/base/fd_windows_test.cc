/*
 * Checks Fd and OpenPipe on Windows by looking at the Win32 handles under the C runtime's
 * descriptors: moves and closes must release the right handle, and a pipe must pass bytes
 * untouched and stay out of child processes.
 */
#include <windows.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include "internal/base/fd.h"

namespace kr::base {
namespace {

HANDLE OsHandle(const Fd& fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd.get())); }

// The call fails for a closed handle; the flags themselves are not used.
bool IsOpen(HANDLE h) {
  DWORD flags;
  return ::GetHandleInformation(h, &flags) != 0;
}

TEST(FdTest, ClosingAndMovingLikeOnLinux) {
  Fd a(::_open("NUL", _O_RDONLY | _O_NOINHERIT));
  Fd b(::_open("NUL", _O_RDONLY | _O_NOINHERIT));
  ASSERT_TRUE(a.valid() && b.valid());
  // Taken before the move, since afterwards a is empty and b's old descriptor is closed.
  const HANDLE ha = OsHandle(a), hb = OsHandle(b);
  b = std::move(a);
  EXPECT_FALSE(a.valid());
  EXPECT_FALSE(IsOpen(hb));
  EXPECT_TRUE(IsOpen(ha));
  { const Fd c(std::move(b)); }
  EXPECT_FALSE(IsOpen(ha));
}

TEST(FdTest, APipeCarriesBytesUnchangedAndIsNotInherited) {
  auto p = OpenPipe("test");
  ASSERT_TRUE(p.ok()) << p.status().text();
  for (const Fd* end : {&p->read, &p->write}) {
    DWORD flags = 0;
    ASSERT_TRUE(::GetHandleInformation(OsHandle(*end), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  }
  // Binary: a line feed stays one byte, and 0x1a (the end of a text file) ends nothing.
  ASSERT_EQ(::_write(p->write.get(),
                     "a\n\x1a"
                     "b",
                     4),
            4);
  // The last read below returns 0 only once no write end is open.
  p->write.Close();
  char buf[8];
  EXPECT_EQ(::_read(p->read.get(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4),
            "a\n\x1a"
            "b");
  EXPECT_EQ(::_read(p->read.get(), buf, sizeof buf), 0);
}

}  // namespace
}  // namespace kr::base
