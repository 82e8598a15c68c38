#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "control/seams/seam.h"

// Seam to the shell module's embedded page build: the control API serves the window pages and
// the "/_app/" files from it, so the program reads no page from disk at run time.

namespace td::control::seams {

namespace defaults {
bool asset_exists(std::string_view path);
std::optional<std::string> asset_bytes(std::string_view path);
}

struct Assets {
  // Whether the page build holds a file at this absolute path ("/api-explorer.html").
  bool (*exists)(std::string_view path) = &defaults::asset_exists;
  // The file's bytes, or nothing when it is missing or cannot be unpacked.
  std::optional<std::string> (*read)(std::string_view path) = &defaults::asset_bytes;
};

}  // namespace td::control::seams
