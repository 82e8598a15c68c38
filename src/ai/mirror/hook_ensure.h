#pragma once

// The hook keeper: the agents' lifecycle hooks installed in the workspace, the first-run seeds
// and the Remote Control seed watch.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/workspace/exec/editor_exec.h"

namespace td::ai {

// Its tasks start from AgentTools::spawn_hook_ensure (agent_tools.h), whose waits and editor route
// they take.

// Runs one agent's first-run seed ("claude", "kimi" or "antigravity"; anything else does nothing)
// on the editor's exec route `route`, and logs what it changed or why it was skipped. Before a tab
// of that agent opens.
boost::asio::awaitable<void> ai_first_run_seed(workspace::EditorRoute route, std::string kind);

// The Claude seed now, on `route`: its status line, or the error ("the workspace is not reachable
// yet" when the route could not serve it). Logs nothing.
boost::asio::awaitable<std::expected<std::string, std::string>> claude_first_run_seed_now(
    workspace::EditorRoute route);

// The seed programs as they are sent to the workspace.
std::string first_run_seed_command(std::string_view kind);
std::string remote_control_watch_command();

// Whether the user allowed the agents to act without asking (setting "agents_auto_approve",
// default false). Only then does the Antigravity seed widen its permissions.
bool agents_auto_approve();

}  // namespace td::ai
