#pragma once

// Files the agents tests lay out in a home: written whole, their folders made first.

#include <filesystem>
#include <string>

#include "workspace/fake_tools.h"

namespace td::agents::testing {

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  workspace::testing::write_file(path, text);
}

}  // namespace td::agents::testing
