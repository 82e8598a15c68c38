#pragma once

#include <filesystem>
#include <string>

#include "shell/asset_table.h"

namespace td::shell::testing {

// tests/fixtures/web-build, embedded at build time.
const AssetTable& fixture_assets();

inline std::filesystem::path fixture_dir() { return std::filesystem::path(TD_SOURCE_DIR) / "tests/fixtures/web-build"; }

}  // namespace td::shell::testing
