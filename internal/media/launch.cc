/*
 * Cuts a pipeline description into process arguments in one pass and quotes values so that they
 * survive the cut. Quotes and backslashes stay in the arguments, because gst-launch-1.0 parses the
 * joined text again.
 */
#include "internal/media/launch.h"

namespace kr::media {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

LaunchCommand Launch(const base::Context& ctx, std::string_view pipeline) {
  LaunchCommand cmd{.ctx = ctx, .argv = {"gst-launch-1.0", "-q"}};
  std::string field;
  bool in_field = false, quoted = false;
  for (size_t i = 0; i < pipeline.size(); i++) {
    const char c = pipeline[i];
    if (!quoted && IsSpace(c)) {
      if (in_field) cmd.argv.push_back(std::move(field));
      // A moved-from string has unspecified content, so it is emptied before reuse.
      field.clear();
      in_field = false;
      continue;
    }
    in_field = true;
    field += c;
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\\' && quoted && i + 1 < pipeline.size()) {
      field += pipeline[++i];  // an escaped character never ends the quoted value
    }
  }
  // With an unclosed quote, everything after it ends up in this last argument.
  if (in_field) cmd.argv.push_back(std::move(field));
  return cmd;
}

std::string LaunchQuote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace kr::media
