#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/slot.h"

// The page build as the control API serves its window pages and "/_app/" files: the one
// embedded in the program (the entry installs it), so no page is read from disk at run time.
// Without it (a test program) there is no page build; a test may install its own files.

namespace td::shell {

struct PageFiles {
  // Whether the build holds a file at this absolute path ("/api-explorer.html").
  std::function<bool(std::string_view path)> exists;
  // The file's bytes, or nothing when it is missing or cannot be unpacked.
  std::function<std::optional<std::string>(std::string_view path)> read;
};

// Defined here so that the control API, which does not link the shell, reads the same slot; listed
// in page_files.cpp, since a record written in a header would be one per file that includes it.
inline base::Slot<PageFiles>& page_files() {
  // One install point for the whole process: entry/ installs the real page files here.
  static base::Slot<PageFiles> slot(base::unavailable, PageFiles{
      .exists = [](std::string_view) { return false; },
      .read = [](std::string_view) { return std::optional<std::string>(); },
  });
  return slot;
}

// The page build linked into the program.
PageFiles embedded_page_files();

}  // namespace td::shell
