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
#include "core/workspace/exec/runtime_exec.h"
#include "net/http_client.h"
#include "shell/app_shell.h"
#include "workspace/network/environment_refresh.h"
#include "workspace/runtime/write_check.h"

namespace td::setup {

struct CheckResult {
  std::string name;
  bool ok = false;
  std::string detail;
  // Passed without the artefact being there: only bypass-row, whose absence is the user's choice
  // and so never stops set-up (its detail says it is not set).
  bool by_choice = false;
  bool operator==(const CheckResult&) const = default;
};

// The battery's limits. Workspace commands take whole seconds.
struct VerificationLimits {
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

class VerificationBattery {
 public:
  using Options = VerificationLimits;
  // The checks read the workspace through `exec`, ask code-server through `http` and rewrite the
  // workspace's exports through `environment` when ~/.bashrc lacks one.
  struct Boundaries {
    workspace::MachineExec exec;
    net::HttpClient http;
    workspace::EnvironmentRefresh environment{};
  };
  VerificationBattery(Boundaries boundaries, Options options)
      : exec_(std::move(boundaries.exec)),
        http_(std::move(boundaries.http)),
        environment_(std::move(boundaries.environment)),
        options_(options) {}
  VerificationBattery() : VerificationBattery({}, Options()) {}

  // The ten checks, in order: machine-exec+golden, code-server, :8821-editor-api, velk-cli-ferrin,
  // claude-cli, workspace-env, relay, workbench-seed, bypass-row, workspace-synced. Every error is
  // a failed check; there is no other failure.
  std::vector<CheckResult> verify_setup_checks(const shell::AppHandle& app) const;

  // How many of the four URL exports ~/.bashrc holds; 0 when that cannot be told.
  std::uint32_t workspace_env_count() const;
  // The exports ~/.bashrc lacks, joined by ", ", then " (<the work user's HOME= line>)".
  std::string workspace_env_missing() const;

  const Options& options() const { return options_; }

 private:
  const workspace::MachineExec exec_;
  const net::HttpClient http_;
  const workspace::EnvironmentRefresh environment_;
  const Options options_;
};

// The number a workspace count printed: unsigned 32-bit decimal, an optional leading "+".
std::optional<std::uint32_t> parse_count(std::string_view text);

}  // namespace td::setup
