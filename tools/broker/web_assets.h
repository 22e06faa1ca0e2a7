// The browser master's files ("index.html", "style.css", "app.js", "logo.png"), built into the
// broker from web/master/ (its scripts bundled by esbuild; cmake/embed.cmake writes the bytes
// into a generated source file). Immutable data; thread-safe.
#pragma once

#include <string_view>

namespace kr::broker {

struct WebAsset {
  std::string_view content;
  std::string_view content_type;  // from the file name's extension
};

// The file called name, or nullptr.
const WebAsset* FindWebAsset(std::string_view name);

}  // namespace kr::broker
