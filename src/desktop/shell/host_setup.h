#pragma once

// The host preparation: writes the embedded preparation script, checks the computer with it,
// runs its root step once (sudo -n, else pkexec) and its user step, and at every launch prepares
// the computer once per application version.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/slot.h"
#include "shell/app_shell.h"

namespace td::desktop::parts {

// The programs the runner starts and the launch flow's pause; a test names stand-ins. The
// environment gives the program's own tests an hour's pause (TD_TEST_HOST_SETUP_MS) and turns
// every preparation off (TD_TEST_HOST_SETUP=check-only), so that no test run changes the host.
struct HostSetupTiming {
  std::chrono::milliseconds launch_delay{20000};
  bool check_only = false;
  std::string bash = "bash";
  std::string sudo = "sudo";
  std::string pkexec = "/usr/bin/pkexec";
  // Names the asked marker ("asked-<version>").
  std::string version;
};
base::Slot<HostSetupTiming>& host_setup_timing();

inline constexpr std::string_view kHostSetupOff =
    "host preparation is switched off (TD_TEST_HOST_SETUP=check-only)";

std::filesystem::path host_setup_dir();
// Writes the script and the sample beside it: the script's path, or the failed step's error.
std::expected<std::filesystem::path, std::string> host_setup_script_path();
// The last n non-blank lines of a finished process's output and error, joined by "\n".
std::string output_tail(const base::ChildResult& result, std::size_t n);
// The ids among `wanted` that the report's items mark "missing", in report order.
std::vector<std::string> missing_items(const nlohmann::json& report, const std::vector<std::string>& wanted);
std::string human_items(const std::vector<std::string>& ids);
const std::vector<std::string>& root_items();
const std::vector<std::string>& user_items();

nlohmann::json host_check();
nlohmann::json host_apply(const shell::AppHandle& app);
// The launch flow, run on the "host-setup" thread.
void host_setup_launch_flow(const shell::AppHandle& app);
void start_host_setup(const shell::AppHandle& app);

}  // namespace td::desktop::parts
