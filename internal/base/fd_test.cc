/*
 * Checks, against the process's real descriptors, that an Fd closes its descriptor when its
 * ownership ends, and that pipe ends carry bytes and close on exec.
 */
#include "internal/base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kr::base {
namespace {

// F_GETFD fails on a number that names no open descriptor, so a test can ask about one after its
// owner is gone.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(FdTest, ClosesItsDescriptorWhenItGoes) {
  int raw;
  {
    Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    raw = fd.get();
    EXPECT_TRUE(IsOpen(raw));
  }
  // Holds as long as nothing opens a descriptor in between, since the system hands out the lowest
  // free number again.
  EXPECT_FALSE(IsOpen(raw));
}

TEST(FdTest, MovingHandsTheDescriptorOverAndAssigningClosesTheOldOne) {
  Fd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd b(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int raw_a = a.get(), raw_b = b.get();
  b = std::move(a);
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), raw_a);
  EXPECT_FALSE(IsOpen(raw_b));
  Fd c(std::move(b));
  EXPECT_FALSE(b.valid());
  EXPECT_TRUE(IsOpen(raw_a));
  EXPECT_TRUE(c.Close());
  EXPECT_FALSE(IsOpen(raw_a));
  EXPECT_TRUE(c.Close());  // empty: nothing to do
}

TEST(FdTest, APipeCarriesBytesFromItsWriteEndToItsReadEnd) {
  auto p = OpenPipe("test");
  ASSERT_TRUE(p.ok()) << p.status().text();
  EXPECT_EQ(::fcntl(p->read.get(), F_GETFD), FD_CLOEXEC);
  EXPECT_EQ(::fcntl(p->write.get(), F_GETFD), FD_CLOEXEC);
  ASSERT_EQ(::write(p->write.get(), "hi", 2), 2);
  // With the only write end closed, the second read returns 0, the end of the stream, instead of
  // waiting.
  p->write.Close();
  char buf[4];
  EXPECT_EQ(::read(p->read.get(), buf, sizeof buf), 2);
  EXPECT_EQ(::read(p->read.get(), buf, sizeof buf), 0);
}

}  // namespace
}  // namespace kr::base
