#include "internal/peerlink/text_assembler.h"

#include <cctype>
#include <utility>

namespace kr::peerlink {

void TextAssembler::Scan(const std::string& piece) {
  for (const char c : piece) {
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
    } else if (depth_ == 0 && std::isspace(static_cast<unsigned char>(c)) == 0) {
      malformed_ = true;
    }
  }
}

void TextAssembler::Reset() {
  gathered_.clear();
  depth_ = 0;
  in_string_ = escape_ = closed_ = malformed_ = false;
}

std::optional<std::string> TextAssembler::Add(std::string piece) {
  const bool may_continue = piece.size() >= kPartialDeliveryPoint;
  if (dropping_) {
    dropping_ = may_continue;
    return std::nullopt;
  }
  if (gathered_.size() + piece.size() > kMaxMessageSize) {
    Reset();
    dropping_ = may_continue;
    return std::nullopt;
  }
  if (may_continue) Scan(piece);
  const bool whole_object = closed_ && depth_ == 0 && !malformed_;
  if (gathered_.empty()) {
    gathered_ = std::move(piece);
  } else {
    gathered_ += piece;
  }
  if (may_continue && !whole_object) return std::nullopt;
  std::string message = std::move(gathered_);
  Reset();
  return message;
}

}  // namespace kr::peerlink
