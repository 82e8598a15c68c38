#pragma once

// The editor state machine's reads and its one setter: GET /editor/state gathers what the editor
// inside the workspace is doing (lifecycle probes, layout, compose-box census, Claude
// conversations live and on disk, the Claude extension's manifest), each layer from its own
// source and never blended; POST /editor/bars opens or closes the two side bars by reading first
// and toggling only a bar that differs, since the editor's commands for them only toggle.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "base/clock.h"
#include "ai/pages/extension_client.h"
#include "ai/sessions/workspace_scripts.h"
#include "core/ai/setting_changes.h"
#include "webview/eval/context_eval.h"
#include "webview/eval/frame_eval.h"
#include "core/workspace/exec/editor_exec.h"

namespace td::ai {

// What the state and the bars read and drive.
struct EditorStateSources {
  // An HTTP GET answered within the limit: its status; nothing on failure or time-out.
  std::function<std::optional<long>(const std::string& url, std::chrono::milliseconds limit)> http_status;
  // A command in the workspace through the editor route, within the limit in seconds.
  std::function<workspace::ExecResult(const std::string& command, std::uint64_t limit_secs)> editor_run;
  // A program in the workspace as the work user.
  std::function<workspace::ExecResult(const std::string& command)> velk_run;
  // The script in every editor frame, rows in the order received.
  std::function<boost::asio::awaitable<std::vector<webview::CollectedAnswer>>(std::string script)> sweep;
  // The merged Claude conversation list.
  std::function<boost::asio::awaitable<nlohmann::json>()> conversations;
  // A VS Code command without arguments; its outcome is not examined.
  std::function<void(const std::string& command)> vscode_command;
  // Closes the editor's empty groups: {closed_empty_groups, ...}.
  std::function<boost::asio::awaitable<nlohmann::json>()> close_empty_groups;
  // POSTs the JSON body to the URL without a time limit of its own: whether any answer came.
  std::function<bool(const std::string& url, const std::string& body)> post_json;
};
// The program's own: HTTP, the editor route (`route`), the workspace (as the work user, through
// `scripts`), the editor's frames (those of `frames`), the Claude conversations (the extension's tab
// list through `extension`, their session logs through `scripts`), VS Code's commands (through
// `extension`) and the Claude tab actions.
EditorStateSources program_editor_state_sources(webview::FrameBus frames, ExtensionClient extension,
                                                SessionScriptRunner scripts, workspace::EditorRoute route);

enum class BarWish { none, open, closed };

// "open" or true: open; "close", "closed" or false: closed; anything else (missing included): none.
BarWish bar_wish(const nlohmann::json& body, const char* member);

// The frame rows folded into the census and the kept layout.
struct SweepFold {
  nlohmann::json layout;  // the first layout with at least one group, else the default
  std::int64_t inputs = 0;
  std::int64_t buttons = 0;
  nlohmann::json per_context = nlohmann::json::array();
};
SweepFold fold_sweep(const std::vector<webview::CollectedAnswer>& rows);
// The "bars" of the first row carrying a layout with bars; null when none does.
nlohmann::json bars_from_rows(const std::vector<webview::CollectedAnswer>& rows);

// "ready" (code-server and extension), "editor-up" (code-server alone) or "starting".
std::string lifecycle_phase(bool code_server_up, bool extension_activated);

// The editor state machine over its sources. The program makes one; a test makes its own with
// stand-in sources and a test clock.
class EditorState {
 public:
  struct Options {
    std::chrono::milliseconds code_server_limit{3000};
    std::uint64_t extension_limit_secs = 4;
    std::chrono::milliseconds cdp_limit{3000};
    std::chrono::milliseconds bars_settle{700};  // between the toggles and the verifying read
  };
  struct Boundaries {
    EditorStateSources sources;
    base::Clock& clock;  // the settle and the timings the state reports
  };
  explicit EditorState(Boundaries boundaries);
  EditorState(Boundaries boundaries, Options options);
  EditorState(const EditorState&) = delete;
  EditorState& operator=(const EditorState&) = delete;

  // The two workspace programs' printed JSON (scripts/extension_registry.py and
  // scripts/conversations_disk.py), or the fallback when the program failed.
  boost::asio::awaitable<nlohmann::json> extension_registry();
  boost::asio::awaitable<nlohmann::json> conversations_disk();
  boost::asio::awaitable<nlohmann::json> state(bool fast);

  // Closes the empty editor groups, then, when an ordinal is given, asks this application's own
  // control API to activate that Claude tab: {ok, cleaned, activated_ordinal, _hints}.
  boost::asio::awaitable<nlohmann::json> normalize(std::optional<std::int64_t> activate_ordinal);

  boost::asio::awaitable<nlohmann::json> read_bars();
  boost::asio::awaitable<nlohmann::json> set_bars(BarWish primary, BarWish secondary);

  // The setting changes made outside the settings window, which the window polls for.
  SettingChanges& setting_changes() { return setting_changes_; }

 private:
  boost::asio::awaitable<nlohmann::json> workspace_json(std::string name, std::string_view program,
                                                        nlohmann::json fallback);
  boost::asio::awaitable<std::optional<long>> probe_http(std::string url, std::chrono::milliseconds limit);

  // Shared with the blocking jobs that read through them.
  std::shared_ptr<const EditorStateSources> sources_;
  base::Clock& clock_;
  Options options_;
  SettingChanges setting_changes_;
};

}  // namespace td::ai
