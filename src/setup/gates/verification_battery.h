#pragma once

// The end-to-end verification battery: at the end of set-up nothing a step said about itself is
// trusted; every artefact a working workspace needs is measured again, one named result each, in a
// fixed order. The battery never halts and never writes step state (the verify-setup step decides);
// its only side effects are the environment refresh when ~/.bashrc lacks an export, and that
// refresh's application-log line. Calls block: they run on the blocking pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/port_config.h"
#include "base/slot.h"
#include "shell/app_shell.h"
#include "workspace/services/write_check.h"

namespace td::setup {

struct CheckResult {
  std::string name;
  bool ok = false;
  std::string detail;
  // Passed without the artefact being there: shown with "·" rather than "✓". Only bypass-row,
  // whose absence is the user's choice and so never stops set-up.
  bool by_choice = false;
  bool operator==(const CheckResult&) const = default;
};

// The battery's limits. Workspace commands take whole seconds.
struct VerificationTiming {
  std::chrono::milliseconds code_server_request{15'000};
  std::uint64_t golden_secs = 10;
  std::uint64_t editor_api_secs = 10;
  std::uint64_t ferrin_secs = 20;
  std::uint64_t claude_secs = 15;
  std::uint64_t env_secs = 10;
  std::uint64_t relay_secs = 8;
  std::uint64_t seed_secs = 8;
  std::uint64_t bypass_secs = 8;
  std::uint64_t synced_secs = 18;
  // verify-setup's network probe after a network check failed.
  std::uint64_t network_probe_secs = 20;
};
base::Slot<VerificationTiming>& verification_timing();

// What the battery and verify-setup reach outside set-up; the fallbacks are the real ones.
struct VerificationServices {
  // One command for "bash -lc" as the work user with a limit: its output, or why not.
  std::function<std::expected<std::string, std::string>(const std::string& command, std::uint64_t limit_secs)>
      dexec_long;
  // A GET's status code (any status is an answer), or why no answer came.
  std::function<std::expected<long, std::string>(const std::string& url, std::chrono::milliseconds limit)> http_status;
  // Rewrites the workspace's environment: the count of URL exports ~/.bashrc then holds.
  std::function<std::expected<std::uint32_t, std::string>(const base::PortConfig& ports)> refresh_env;
  // The workspace's network repair, narrating into the sink: what it said (empty when nothing).
  std::function<std::string(const workspace::StepLine& line)> heal_network;
  std::function<bool(const shell::AppHandle& app)> editor_api_live;
};
base::Slot<VerificationServices>& verification_services();

// The ten checks, in order: machine-exec+golden, code-server, :8821-editor-api, velk-cli-ferrin,
// claude-cli, workspace-env, relay, workbench-seed, bypass-row, workspace-synced. Every error is a
// failed check; there is no other failure.
std::vector<CheckResult> verify_setup_checks(const shell::AppHandle& app);

// How many of the four URL exports ~/.bashrc holds; 0 when that cannot be told.
std::uint32_t workspace_env_count();
// The exports ~/.bashrc lacks, joined by ", ", then " (<the work user's HOME= line>)".
std::string workspace_env_missing();

// The number a workspace count printed: unsigned 32-bit decimal, an optional leading "+".
std::optional<std::uint32_t> parse_count(std::string_view text);

}  // namespace td::setup
