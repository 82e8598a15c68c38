#pragma once

// The workspace machine's resource figures (memory, CPU, disk, out-of-memory counts) that the
// workspace services report. This build does not have them yet.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace td::workspace {

std::expected<nlohmann::json, std::string> workspace_stats();

}  // namespace td::workspace
