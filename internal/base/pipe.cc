/*
 * Implements the in-memory pipe as a hand-over without a buffer: Write publishes a view of the
 * caller's bytes in the shared State, and Read copies from that view and shrinks it. Both ends
 * sleep on one condition variable and recheck their own condition after each wake. Either end's
 * close sets a field in State and wakes the other, and the State lives until both ends have let go
 * of it.
 */
#include "internal/base/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace kr::base {

struct PipeWriter::State {
  std::mutex write_mu;  // one write at a time hands its bytes over
  std::mutex mu;
  std::condition_variable cv;
  std::span<const uint8_t> offered;  // what the current write has not handed over yet
  bool reader_closed = false;
  Status writer_err;  // set when the writer closed
};

namespace {

class PipeReader : public ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<PipeWriter::State> s) : s_(std::move(s)) {}
  ~PipeReader() override { Close(); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock,
                [&] { return s_->reader_closed || !s_->offered.empty() || !s_->writer_err.ok(); });
    // The reader's own close comes before bytes still on offer, which in turn come before the
    // writer's error.
    if (s_->reader_closed) return Status::Closed(kClosedPipe);
    if (s_->offered.empty()) return s_->writer_err;
    const size_t n = std::min(buf.size(), s_->offered.size());
    std::memcpy(buf.data(), s_->offered.data(), n);
    s_->offered = s_->offered.subspan(n);
    // The writer is woken only by the last piece: 11 bytes read 4 at a time go as 4, 4 and 3, and
    // Write returns after the third.
    if (s_->offered.empty()) s_->cv.notify_all();
    return n;
  }

  void Close() override {
    std::lock_guard lock(s_->mu);
    s_->reader_closed = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<PipeWriter::State> s_;
};

}  // namespace

Status PipeWriter::Write(std::span<const uint8_t> data) {
  // Taken before mu and held across the wait below, which releases mu; otherwise a second writer
  // could replace `offered` half way.
  std::lock_guard one_at_a_time(s_->write_mu);
  std::unique_lock lock(s_->mu);
  if (s_->reader_closed) return Status::Closed(kClosedPipe);
  if (!s_->writer_err.ok()) return Status::Closed(kClosedPipe);
  if (data.empty()) return Status::OK();
  s_->offered = data;
  s_->cv.notify_all();
  s_->cv.wait(lock,
              [&] { return s_->offered.empty() || s_->reader_closed || !s_->writer_err.ok(); });
  const bool taken = s_->offered.empty();
  // The view points into the caller's memory, so it must be gone before Write returns, also when
  // bytes are left over.
  s_->offered = {};
  if (taken) return Status::OK();
  return s_->reader_closed ? Status::Closed(kClosedPipe) : s_->writer_err;
}

void PipeWriter::CloseWithError(Status err) {
  // An ok writer_err means "still open", so a close without an error is stored as the end of the
  // stream.
  if (err.ok()) err = Status::EndOfStream();
  std::lock_guard lock(s_->mu);
  if (!s_->writer_err.ok()) return;
  s_->writer_err = std::move(err);
  s_->cv.notify_all();
}

std::pair<std::unique_ptr<ReadCloser>, std::shared_ptr<PipeWriter>> MakePipe() {
  auto s = std::make_shared<PipeWriter::State>();
  return {std::make_unique<PipeReader>(s), std::make_shared<PipeWriter>(s)};
}

Status ReadFull(ReadCloser& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n.ok()) {
      // Only an end of stream after some bytes is reworded; a writer's own error passes unchanged
      // even part way.
      if (got > 0 && n.status().code() == Status::Code::kEndOfStream) {
        return Status::UnexpectedEndOfStream();
      }
      return n.status();
    }
    got += *n;
  }
  return Status::OK();
}

}  // namespace kr::base
