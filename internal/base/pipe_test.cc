/*
 * Tests the pipe from both ends: whole transfer in small reads, the writer's error, an early close
 * by the reader, and ReadFull on short and empty streams. Where a test writes bytes that are to be
 * read, the write runs on its own thread, because Write blocks until the reader acts and would
 * hang a single-threaded test.
 */
#include "internal/base/pipe.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace kr::base {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(PipeTest, WriteReturnsWhenTheReaderHasTakenEverything) {
  auto [r, w] = MakePipe();
  std::thread writer([w = w] {
    EXPECT_TRUE(w->Write(Bytes("hello world")).ok());
    w->Close();
  });
  std::string got;
  // Smaller than the 11 bytes written, so one Write has to span several reads.
  uint8_t buf[4];
  for (;;) {
    auto n = r->Read(buf);
    if (!n.ok()) {
      EXPECT_EQ(n.status().code(), Status::Code::kEndOfStream);
      EXPECT_EQ(n.status().text(), "EOF");
      break;
    }
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  writer.join();
  EXPECT_EQ(got, "hello world");
}

TEST(PipeTest, TheWritersErrorReachesTheReader) {
  auto [r, w] = MakePipe();
  w->CloseWithError(Status::Error("agent stopped"));
  w->CloseWithError(Status::Error("later"));  // the first close wins
  uint8_t buf[1];
  EXPECT_EQ(r->Read(buf).status().text(), "agent stopped");
  // Writing after the writer's own close gives kClosed, not the "agent stopped" text the reader
  // gets.
  EXPECT_EQ(w->Write(Bytes("x")).code(), Status::Code::kClosed);
}

TEST(PipeTest, ClosingTheReaderReleasesAWaitingWriter) {
  auto [r, w] = MakePipe();
  std::thread writer([w = w] {
    const Status s = w->Write(Bytes("never read"));
    EXPECT_EQ(s.code(), Status::Code::kClosed);
    EXPECT_EQ(s.text(), kClosedPipe);
  });
  // Takes 2 of the 10 bytes, leaving 8 on offer, so that Write cannot finish before the close.
  uint8_t buf[2];
  ASSERT_TRUE(r->Read(buf).ok());  // the writer is now inside Write
  r->Close();
  writer.join();
  EXPECT_EQ(r->Read(buf).status().code(), Status::Code::kClosed);
}

TEST(PipeTest, ReadFullTellsAShortStreamFromAnEmptyOne) {
  {
    auto [r, w] = MakePipe();
    std::thread writer([w = w] {
      (void)w->Write(Bytes("a"));
      w->Close();
    });
    uint8_t buf[2];
    // One of two bytes arrived before the end; with none, as below, the plain "EOF" comes through.
    EXPECT_EQ(ReadFull(*r, buf).text(), "unexpected EOF");
    writer.join();
  }
  {
    auto [r, w] = MakePipe();
    w->Close();
    uint8_t buf[2];
    EXPECT_EQ(ReadFull(*r, buf).text(), "EOF");
  }
}

}  // namespace
}  // namespace kr::base
