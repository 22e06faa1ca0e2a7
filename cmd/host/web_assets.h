// The settings page's files ("index.html", "app.js", "style.css", "logo.png"), built into the
// executable from cmd/host/web/ (cmake/embed.cmake writes their bytes into a generated source
// file).
// Immutable data; thread-safe.
#pragma once

#include <string_view>

namespace kr::cmd {

struct WebAsset {
  std::string_view content;
  std::string_view content_type;  // from the file name's extension
};

// The file called name, or nullptr.
const WebAsset* FindWebAsset(std::string_view name);

}  // namespace kr::cmd
