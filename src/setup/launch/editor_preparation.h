#pragma once

// The editor and agent preparation at every launch: brings a workspace that set-up has built back
// into working shape without the set-up cascade (code-server, its updates, the relay, the
// screenshot-log viewer, units, the API key, lean editor settings, the old profile script), then
// waits for the editor extension's API and arranges the editor layout. Every step is best effort
// and logged; an unregistered machine ends the task, and it never imports, stops or removes one.
// Every blocking call runs on the blocking pool; every pause is a timer from PrepTiming.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/slot.h"
#include "setup/launch/editor_layout_launch.h"
#include "shell/app_shell.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/runtime_exec.h"
#include "net/http_client.h"
#include "workspace/code_server/code_server_service.h"
#include "workspace/code_server/code_server_updates.h"
#include "workspace/code_server/lean_workspace.h"
#include "workspace/runtime/nspawn_runtime.h"
#include "workspace/runtime/runtime.h"
#include "workspace/services/api_key_files.h"
#include "workspace/services/velk_services.h"
#include "webview/eval/frame_eval.h"

namespace td::setup {

struct PrepTiming {
  std::uint32_t probe_attempts = 10;
  std::chrono::milliseconds probe_pause{15'000};
  std::chrono::milliseconds health_limit{2000};
  std::uint32_t editor_checks = 40;
  std::chrono::milliseconds editor_check_pause{3000};
  // Looks (editor_check_pause apart) at a page still trying to reconnect before it is judged.
  std::uint32_t page_settle_looks = 10;
  std::uint32_t late_turns = 120;
  std::chrono::milliseconds late_turn_pause{5000};
  std::chrono::milliseconds before_sidebar{1500};
  // The shortest spacing of editor reloads, shared with every other reload of the process.
  std::uint64_t reload_spacing_secs = 45;
  LayoutTiming layout;
};

// The extension's ports, asked in this order.
inline constexpr std::array<std::uint16_t, 5> kEditorApiPorts{8821, 8822, 8823, 8824, 8825};

// GET http://127.0.0.1:<port>/health on each port in order: the first whose JSON answer has `ok`
// true and `detached` not true.
std::optional<std::uint16_t> editor_api_answers(const net::HttpClient& http, std::chrono::milliseconds request_limit,
                                                std::span<const std::uint16_t> ports = kEditorApiPorts);

// What the preparation reaches outside itself: the workspace's command runner, the HTTP client of
// its probes on this computer, the launch-time quiet window it waits out first (whether
// code-server answered at launch), and the workspace services it brings back (the update poller,
// the relay and screenshot-log viewer, the unit masks, the API key files, the lean editor
// settings), the machine's start when code-server did not answer and the question whether the
// machine is registered; the program's own unless a test hands others.
struct PrepReach {
  // What the program's relay and viewer starts and the machine's start wait on, and the runner
  // they, the key files and the machine's start go through; they live for the process.
  const workspace::ServiceWaits& waits;
  workspace::ManagementRunner& runner;
  workspace::MachineExec exec;
  net::HttpClient http;
  // The wait of the launch quiet window (required; the launch tasks hand the program's).
  std::function<bool()> quiet_wait;
  workspace::wsl_updates::UpdatePoller updates;
  workspace::VelkServices velk = workspace::program_velk_services(runner, waits);
  workspace::UnitMasks masks;
  workspace::ApiKeyFiles keys = workspace::program_api_key_files(runner);
  workspace::LeanWorkspace lean;
  workspace::MachineStart start{waits, runner};
  workspace::MachineQueries queries{};
  // The frame bus the editor's page is asked over whether it lost its server (the launch tasks hand
  // the program's; none: no page answers).
  webview::FrameBus frames{};
};

// The task; runs once per process and ends on its own. `prev_run_unclean`: the previous run of the
// application ended without its clean-shutdown marker, so the editor layout is healed. Its pauses
// go by the clock.
boost::asio::awaitable<void> prepare_editor_and_agents(shell::AppHandle app, PrepTiming timing, PrepReach reach,
                                                       base::Clock& clock, bool prev_run_unclean = false);

}  // namespace td::setup
