#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/lifecycle/timing.h"

namespace td::app {

// The fixed text that names this build in the start line (and as the direct-API listener's
// version): the version and the short commit id.
std::string build_label();

// The first six arguments after the program path as a bracketed list of quoted texts:
// ["--show", "x"], [] when there are none.
std::string format_instance_args(const std::vector<std::string>& args);

// The WSL networking check of a .wslconfig text: true when a line (cut at "#", white space
// removed, lower case) reads "networkingmode=mirrored".
bool wslconfig_mirrored(std::string_view text);

// Logs the WSL networking lines when USERPROFILE is set.
void log_wsl_networking();

// Starts the task that publishes this instance's identity (retries, then refreshes).
void start_identity_publisher(const Timing& timing);

}  // namespace td::app
