#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "control/dispatch.h"

namespace td::workspace {

// Puts the handlers of the workspace command routes behind their rows of the control API: the
// retired direct API (/direct/health, /direct/status, /direct/command, /container-exec) and
// /workspace/exec, /workspace/vscode-settings and the two terminal-profile routes.
void install_command_routes();

// Pushes merged editor settings (the merge report and the requested settings) into the running
// editor for POST /workspace/vscode-settings; the JSON it answers goes back to the caller unchanged.
// The real push (live_settings.h) unless a test installs its own.
struct LiveSettingsPush {
  boost::asio::awaitable<nlohmann::json> (*push)(control::SharedApp app, nlohmann::json merge_report,
                                                 nlohmann::json settings);
};
base::Slot<LiveSettingsPush>& live_settings_push();

// The limit of POST /workspace/exec in seconds from its body: a non-negative JSON integer
// "timeoutSec" kept within 1 to 1800; anything else 120.
uint64_t exec_limit_secs(const nlohmann::json& body);

// A container failure text as the answer's exit code and error text: "exit <code>: <text>" gives
// the code (null unless a 64-bit integer) and what follows ": "; any other text gives null and
// the whole text.
std::pair<nlohmann::json, std::string> split_exit_failure(const std::string& text);

}  // namespace td::workspace
