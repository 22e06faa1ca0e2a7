#include "internal/base/status.h"

#include <cstring>

namespace kr::base {

Status Status::FromErrno(std::string_view op, std::string_view path, int err) {
  // strerror's texts start upper case; errors here are lower case ("no such file or directory").
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  std::string text = std::string(op) + " " + std::string(path) + ": " + reason;
  return Status(err == ENOENT ? Code::kNotExist : Code::kError, std::move(text));
}

const std::string& Status::text() const {
  static const std::string nil = "<nil>";
  return ok() ? nil : text_;
}

Status Status::Wrap(std::string_view prefix) const {
  if (ok()) return *this;
  return Status(code_, std::string(prefix) + ": " + text_);
}

}  // namespace kr::base
