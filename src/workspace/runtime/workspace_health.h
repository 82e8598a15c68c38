#pragma once

// The one verdict on whether the workspace machine is up, code-server runs in it and the editor
// pane will load: a JSON record built afresh from host-side probes at every call.

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/workspace/exec/management_command.h"


namespace td::workspace {

// What the probes found.
struct HealthFacts {
  bool wsl_answering = false;
  bool distro_registered = false;
  bool distro_running = false;
  bool code_server_alive = false;
  bool code_server_listening = false;
  bool host_reachable = false;
  // This program holds the editor port by both families: its front answers there, and the frame of
  // the main page shows code-server, not whoever else listens.
  bool editor_front = false;
  std::uint16_t code_server_port = 7380;
};

// The record for the facts ("narrative" and "_next" from the first verdict row that holds).
nlohmann::json health_record(const HealthFacts& facts);
// The record while the user has stopped the workspace.
nlohmann::json stopped_health_record();

// The probes and the record; blocking (runs the status query, a TCP connect and an HTTP request).
// The code-server probe takes its turn with the time on `runner`'s clock, as the runner's own probes.
nlohmann::json workspace_health_blocking(const ManagementRunner& runner);
// The same from a task; never fails.
boost::asio::awaitable<nlohmann::json> workspace_health_json(const ManagementRunner& runner);

// The record as the editor watches read it: program_workspace_health unless a test hands a
// stand-in.
struct WorkspaceHealthSource {
  std::function<boost::asio::awaitable<nlohmann::json>()> json;
};
// The program's record on `runner`, which lives for the process.
inline WorkspaceHealthSource program_workspace_health(const ManagementRunner& runner) {
  return {.json = [&runner] { return workspace_health_json(runner); }};
}

}  // namespace td::workspace
