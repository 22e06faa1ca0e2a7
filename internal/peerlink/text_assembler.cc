#include "internal/peerlink/text_assembler.h"

#include <cctype>
#include <utility>

#include "internal/base/json.h"

namespace kr::peerlink {

namespace {

bool IsObjectWithMembers(const std::string& text) {
  const auto v = base::ParseJSON(text);
  return v.ok() && v->is_object() && !v->empty();
}

}  // namespace

void TextAssembler::Scan(const std::string& piece) {
  for (const char c : piece) {
    const bool space = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (!in_string_ && !space) last_ = c;
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
    } else if (c == '"') {
      in_string_ = true;
      malformed_ |= depth_ == 0;
    } else if (c == '{' || c == '[') {
      malformed_ |= closed_;
      ++depth_;
    } else if (c == '}' || c == ']') {
      malformed_ |= depth_ == 0;
      if (--depth_ == 0) closed_ = true;
    } else if (depth_ == 0 && !space) {
      malformed_ = true;
    }
  }
}

void TextAssembler::Reset() {
  gathered_.clear();
  depth_ = 0;
  last_ = 0;
  in_string_ = escape_ = closed_ = malformed_ = false;
}

bool TextAssembler::StartsAnotherMessage(const std::string& piece) const {
  if (depth_ == 0 || in_string_) return false;
  const size_t first = piece.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || piece.compare(first, 2, "{\"") != 0) return false;
  // Inside JSON an object opens only where a value may come.
  return last_ != ':' && last_ != ',' && last_ != '[';
}

std::optional<std::string> TextAssembler::Add(std::string piece) {
  // Under load the stack may hand over a whole small message between two pieces of a larger one
  // on the same channel. A piece from inside a JSON string never parses as an object with members
  // (its quotes are escaped), so one that does is that other message.
  if (depth_ > 0 && IsObjectWithMembers(piece)) return piece;
  if (StartsAnotherMessage(piece)) {
    Reset();
    dropping_ = false;
  }
  Scan(piece);
  // An object still open waits for its next piece, whatever the size of this one (a busy stack
  // may hand over a short piece mid-way); any other text ends with a piece shorter than the point
  // where the stack starts cutting.
  const bool open_object = depth_ > 0 && !malformed_;
  const bool whole_object = closed_ && depth_ == 0 && !malformed_;
  const bool ends = !open_object && (piece.size() < kPartialDeliveryPoint || whole_object);
  if (!dropping_ && gathered_.size() + piece.size() > kMaxMessageSize) {
    gathered_.clear();
    dropping_ = true;
  }
  if (dropping_) {
    if (ends) {
      Reset();
      dropping_ = false;
    }
    return std::nullopt;
  }
  if (gathered_.empty()) {
    gathered_ = std::move(piece);
  } else {
    gathered_ += piece;
  }
  if (!ends) return std::nullopt;
  std::string message = std::move(gathered_);
  Reset();
  return message;
}

}  // namespace kr::peerlink
