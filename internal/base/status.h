// Status and Result<T>: errors as values.
//
// A Status is either ok or an error carrying a text ("identity: invalid key file"). Errors never
// travel as exceptions across module boundaries; the task that can act on one logs or reports it.
// A wrapping error puts its own words before the cause: Wrap("agent start") gives
// "agent start: <cause>". The code says what kind of failure it was where a caller must tell
// (a missing file, a cancelled context, a closed channel); it survives wrapping.
//
// Status and Result are plain values: copy them freely, no thread-safety concerns.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kr::base {

class [[nodiscard]] Status {
 public:
  enum class Code {
    kOk,
    kError,             // any failure without a more specific code
    kNotExist,          // a file or record that does not exist
    kCanceled,          // the context was cancelled
    kDeadlineExceeded,  // the context's deadline passed
    kClosed,            // a channel, pipe or connection was closed
    kEndOfStream,       // a stream ended: "EOF", or "unexpected EOF" in the middle of a record
  };

  Status() = default;  // ok
  static Status OK() { return Status(); }
  static Status Error(std::string text) { return Status(Code::kError, std::move(text)); }
  static Status NotExist(std::string text) { return Status(Code::kNotExist, std::move(text)); }
  static Status Canceled() { return Status(Code::kCanceled, "context canceled"); }
  static Status DeadlineExceeded() {
    return Status(Code::kDeadlineExceeded, "context deadline exceeded");
  }
  static Status Closed(std::string text) { return Status(Code::kClosed, std::move(text)); }
  static Status EndOfStream() { return Status(Code::kEndOfStream, "EOF"); }
  static Status UnexpectedEndOfStream() { return Status(Code::kEndOfStream, "unexpected EOF"); }
  // An error from errno, worded like "open /etc/x: permission denied". ENOENT gives kNotExist.
  static Status FromErrno(std::string_view op, std::string_view path, int err);

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  // The error text, or "<nil>" for ok (how an absent error is logged).
  const std::string& text() const;
  bool IsNotExist() const { return code_ == Code::kNotExist; }
  bool IsClosed() const { return code_ == Code::kClosed; }
  bool IsEndOfStream() const { return code_ == Code::kEndOfStream; }
  // The context's end: cancelled or past its deadline.
  bool IsContextEnd() const { return code_ == Code::kCanceled || code_ == Code::kDeadlineExceeded; }

  // The same error with "prefix: " before its text; ok stays ok.
  Status Wrap(std::string_view prefix) const;

  bool operator==(const Status& o) const { return code_ == o.code_ && text_ == o.text_; }

 private:
  Status(Code code, std::string text) : code_(code), text_(std::move(text)) {}
  Code code_ = Code::kOk;
  std::string text_;
};

// Result<T> holds a T or an error Status.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Status error) : v_(std::move(error)) {  // NOLINT: implicit by design
    assert(!std::get<Status>(v_).ok());
  }

  bool ok() const { return v_.index() == 0; }
  Status status() const { return ok() ? Status::OK() : std::get<Status>(v_); }

  T& value() & {
    assert(ok());
    return std::get<T>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<T>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<T>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace kr::base
