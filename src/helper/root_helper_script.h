#pragma once

// The root helper program `tessaren-workspace`, carried inside the application. Host preparation
// writes this text to the helper path (root-owned, mode 0755) and re-installs it whenever the
// installed helper answers `--helper-version` with another number than root_helper_version().

#include <string_view>

namespace td::helper {

// Where host preparation installs the helper and where the application runs it through sudo.
inline constexpr std::string_view kDefaultHelperPath = "/usr/libexec/velk-tessaren/tessaren-workspace";

// The whole script, its machine management layer for non-systemd hosts included.
std::string_view root_helper_script();

// The script's HELPER_VERSION, as `--helper-version` prints it.
int root_helper_version();

}  // namespace td::helper
