#pragma once

// Where the editor extension `velk-vscode` is looked for and how long its client waits. The
// defaults are the production values; tests point the client at stand-ins on free ports and
// shorten the waits.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/slot.h"
#include "core/workspace/exec/extension_http.h"

namespace td::workspace {

using std::chrono::milliseconds;

struct ExtensionSettings {
  // The ports the extension host may answer on, in order of preference.
  std::vector<uint16_t> candidates{8821, 8822, 8823, 8824, 8825};
  // The extension's port file as this host reaches the workspace's file system; the first that
  // can be read counts.
  std::vector<std::filesystem::path> port_files{
      "\\\\wsl$\\Velk-Workspace\\home\\velk\\.local\\share\\velk-vscode\\port.json",
      "\\\\wsl.localhost\\Velk-Workspace\\home\\velk\\.local\\share\\velk-vscode\\port.json"};
  // Port discovery.
  milliseconds probe_limit{700};
  milliseconds port_file_budget{2000};
  milliseconds page_query_limit{3000};
  milliseconds answered_ttl{30'000};
  milliseconds fallback_ttl{5'000};

  // The exec capability check.
  milliseconds exec_check_connect{250};
  milliseconds exec_check_limit{1500};
  milliseconds exec_capable_ttl{120'000};
  milliseconds exec_not_capable_ttl{10'000};

  // VS Code commands: the direct call and the run through the workspace.
  milliseconds command_direct_limit{8000};
  milliseconds command_fallback_limit{8000};

  // Start-up wait for the exec route.
  milliseconds route_wait_interval{2000};
  milliseconds route_wait_min{5000};
  milliseconds route_wait_max{30'000};
  milliseconds code_server_connect{300};
  // Added to a command's own limit for the exec request's head.
  milliseconds exec_head_grace{5000};
  // Silence after which an answer whose head came is given up; zero: never.
  milliseconds body_stall_limit{120'000};

  // Streamed exec.
  milliseconds stream_stall_limit{30'000};
  milliseconds stream_grace{5000};

  // Root-helper run of a work-user or root command.
  milliseconds direct_exec_limit{120'000};

  // Waking the editor for work.
  milliseconds wake_limit{20'000};
  milliseconds wake_interval{1000};
  milliseconds wake_request_limit{1000};

  // The workbench page's own host: evaluates "JSON.stringify(window.__velkVscodeHost||null)" in
  // the editor's workbench page within the limit and gives the resulting text, or none when the
  // page could not be asked. Empty: the page is never asked (the program installs the query).
  std::function<std::optional<std::string>(milliseconds limit)> workbench_host_query;

  // The clock the port cache's lifetimes are measured with; empty: `clock`.
  std::function<std::chrono::steady_clock::time_point()> now;

  // The clock the client waits on and reads the time from (the web-view hold, waking the editor,
  // the start-up wait for the route): entry/ hands the program's; a test may hand its own.
  base::Clock* clock = &base::system_clock();

  // Whom the client sends anything to and the token it shows them: entry/ hands the program's one
  // peers (whose records also name the leader the work user's connections are trusted from); a
  // test hands those of its stand-in machine. Copies of the settings share them and their verdicts.
  std::shared_ptr<const ExtensionPeers> peers = std::make_shared<const ExtensionPeers>();
};

// The production settings as this process's environment adjusts them: a whole-program test points
// the program at its own editor rig with TD_TEST_EXTENSION_PORTS (comma-separated ports), which
// replaces the default's candidates; malformed ports are ignored.
ExtensionSettings extension_settings_from_environment();

// For the callers no owner hands the settings yet; starts as extension_settings_from_environment(),
// and entry/ installs the program's one settings object in it.
base::Slot<ExtensionSettings>& extension_settings();

// The client's process-wide memory (port cache, logged situations, squatters told, web view hold)
// and its settings back to a fresh process's; the peers of both forget their verdicts (tests).
void reset_extension_client();

}  // namespace td::workspace
