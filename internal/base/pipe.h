// Byte streams between tasks.
//
// ReadCloser is a readable stream that its reader may close early. MakePipe gives a synchronous
// in-memory pipe: a write returns once the reader has taken every byte, so no queue grows between
// a fast writer and a slow reader. The writer ends the stream with Close (the reader then sees
// "EOF") or CloseWithError (the reader sees that error); the reader's Close makes pending and
// later writes fail with kClosed "io: read/write on closed pipe", and so do its own later reads.
//
// Thread-safety: one reader task and any number of writer tasks; writes are serialised.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "internal/base/status.h"

namespace kr::base {

class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Reads at least one and at most buf.size() bytes, waiting for them; fails at the end of the
  // stream (kEndOfStream "EOF", or the writer's error) or once closed (kClosed).
  [[nodiscard]] virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Ends reading; a writer waiting on this stream is released with kClosed. Idempotent.
  virtual void Close() = 0;
};

// The text of the error of a closed pipe.
inline constexpr const char* kClosedPipe = "io: read/write on closed pipe";

class PipeWriter {
 public:
  struct State;
  explicit PipeWriter(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Hands all of data to the reader, waiting until it has taken it. Fails with kClosed when the
  // reader closed, or with the error the pipe was closed with.
  Status Write(std::span<const uint8_t> data);
  // Ends the stream: the reader gets "EOF" after the data already written.
  void Close() { CloseWithError(Status::EndOfStream()); }
  // Ends the stream with err as the reader's error. The first close wins.
  void CloseWithError(Status err);

 private:
  std::shared_ptr<State> s_;
};

[[nodiscard]] std::pair<std::unique_ptr<ReadCloser>, std::shared_ptr<PipeWriter>> MakePipe();

// Reads exactly buf.size() bytes; a stream that ends part way fails with "unexpected EOF", one
// that ends before the first byte with the stream's own error.
[[nodiscard]] Status ReadFull(ReadCloser& r, std::span<uint8_t> buf);

}  // namespace kr::base
