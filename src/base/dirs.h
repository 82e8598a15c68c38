#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace td::base {

// The folder an environment variable names: none when it is unset or empty; an error when it
// holds a relative path or is not valid UTF-8 (never resolved against the working directory).
std::expected<std::optional<std::filesystem::path>, std::string> env_folder(const char* name);

// The user's home: HOME when it is an absolute path, else the folder the password database names
// for this user, else "/" (never a relative path).
std::filesystem::path home_dir();

// The local data directory: XDG_DATA_HOME when it is an absolute path, else .local/share in the
// home folder; never a relative path.
std::filesystem::path local_data_dir();

// Why the program may not start with the data folders this environment names, or none: APPDATA or
// LOCALAPPDATA set but empty or not absolute, HOME, XDG_CONFIG_HOME or XDG_DATA_HOME set to a
// relative path. (An empty XDG folder counts as unset, as the XDG rules say.)
std::optional<std::string> data_roots_problem();

// The per-user configuration directory: "tessaren-desktop" inside $APPDATA. Without a usable
// APPDATA (the program refuses to start then, see data_roots_problem) it is a private folder made
// once per process in the temporary directory and removed at its exit, never a folder relative
// to the working directory. Not created here.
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
