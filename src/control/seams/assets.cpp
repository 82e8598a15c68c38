#include "control/seams/assets.h"

namespace td::control::seams::defaults {

// Without the shell's page build wired in, the build holds no pages.
bool asset_exists(std::string_view) { return false; }
std::optional<std::string> asset_bytes(std::string_view) { return std::nullopt; }

}  // namespace td::control::seams::defaults
