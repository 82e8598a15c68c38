#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>


namespace td::workspace {

// The process name of a host package installer that is running (dnf, apt, rpm, dpkg, flatpak and
// their kin), or packagekitd / gnome-software while busy (running or in disk wait); none when
// there is none or /proc cannot be read. The proc folder is a parameter for tests.
std::optional<std::string> installer_running(const std::filesystem::path& proc = "/proc");

}  // namespace td::workspace
