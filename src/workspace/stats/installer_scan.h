#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/slot.h"

namespace td::workspace {

// The process name of a host package installer that is running (dnf, apt, rpm, dpkg, flatpak and
// their kin), or packagekitd / gnome-software while busy (running or in disk wait); none when
// there is none or /proc cannot be read. The proc folder is a parameter for tests.
std::optional<std::string> installer_running(const std::filesystem::path& proc = "/proc");

// The scan as the disk watch asks it; tests put stand-ins here.
struct InstallerScan {
  std::function<std::optional<std::string>()> running = [] { return installer_running(); };
};
base::Slot<InstallerScan>& installer_scan();

}  // namespace td::workspace
