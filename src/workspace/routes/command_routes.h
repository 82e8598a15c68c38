#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "control/dispatch.h"
#include "workspace/code_server/live_settings.h"

namespace td::workspace {

// What POST /workspace/vscode-settings reaches and waits for. The program makes one; a test makes
// its own with a stand-in for the running editor and a test clock.
class WorkspaceCommandRoutes {
 public:
  struct Options {
    std::chrono::milliseconds merge_deadline{std::chrono::seconds(15)};  // each merge attempt
    std::chrono::milliseconds merge_retry_pause{600};                     // between the 3 attempts
  };
  // Pushes merged editor settings (the merge report and the requested settings) into the running
  // editor; the JSON it answers goes back to the caller unchanged. The program's pushes through
  // its extension (push_vscode_settings_live, with the program's peers).
  using SettingsPush = std::function<boost::asio::awaitable<nlohmann::json>(
      control::SharedApp app, nlohmann::json merge_report, nlohmann::json settings)>;
  struct Boundaries {
    SettingsPush push;
    base::Clock& clock;
  };
  explicit WorkspaceCommandRoutes(Boundaries boundaries);
  WorkspaceCommandRoutes(Boundaries boundaries, Options options);
  WorkspaceCommandRoutes(const WorkspaceCommandRoutes&) = delete;
  WorkspaceCommandRoutes& operator=(const WorkspaceCommandRoutes&) = delete;

  const Options& options() const { return options_; }
  base::Clock& clock() const { return boundaries_.clock; }
  const SettingsPush& push() const { return boundaries_.push; }

 private:
  Boundaries boundaries_;
  Options options_;
};

// Puts the handlers of the workspace command routes behind their rows of the control API: the
// retired direct API (/direct/health, /direct/status, /direct/command, /container-exec) and
// /workspace/exec, /workspace/vscode-settings and the two terminal-profile routes. They serve
// through `routes`, which outlives every request.
void install_command_routes(WorkspaceCommandRoutes& routes);

// The limit of POST /workspace/exec in seconds from its body: a non-negative JSON integer
// "timeoutSec" kept within 1 to 1800; anything else 120.
uint64_t exec_limit_secs(const nlohmann::json& body);

// A container failure text as the answer's exit code and error text: "exit <code>: <text>" gives
// the code (null unless a 64-bit integer) and what follows ": "; any other text gives null and
// the whole text.
std::pair<nlohmann::json, std::string> split_exit_failure(const std::string& text);

}  // namespace td::workspace
