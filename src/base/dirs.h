#pragma once

#include <filesystem>
#include <string_view>

namespace td::base {

// The per-user configuration directory: "tessaren-desktop" inside $APPDATA, or the relative
// folder ".tessaren-desktop" when APPDATA is unset or not valid UTF-8. Not created here.
std::filesystem::path config_dir();

// The path of `name` inside the configuration directory. Creates the directory first (missing
// folders owner-only, 0700); a failure to create it is ignored and shows up when the file is
// used.
std::filesystem::path dirs_path(std::string_view name);

// As dirs_path, but for the three files that older versions kept under "wsl" names: answers
// the new name and first moves the old file there when only the old one exists.
std::filesystem::path dirs_path_pub(std::string_view name);

// dirs_path("reboot-state.json").
std::filesystem::path reboot_state_path();

}  // namespace td::base
