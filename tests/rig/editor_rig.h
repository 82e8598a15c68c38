#pragma once

// The editor rig: a real code-server on the host (the test workspace's package), with the
// `velk-vscode` stand-in extension and one stand-in extension per AI agent installed, shown in a
// labelled web view of this test process with the frame bus, and the agents' command-line
// stand-ins on its PATH. Tests of the AI-thread engine drive it like the editor in the workspace.
//
// One rig per test binary: EditorRig::shared() registers it as a GoogleTest environment (started
// before the first test, ended after the last). Between tests, reset() brings the editor back to
// one empty group without reloading the page (every page load strands an extension host).
// tests/rig/README.md tells how a test uses it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "core/workspace/exec/extension_http.h"
#include "net/peer_access.h"
#include "support/requirement.h"
#include "webview/eval/frame_eval.h"

namespace td::shell {
class Window;
}

namespace td::test {

struct EditorRigOptions {
  // VELK_VSCODE_PORTS of the extension host: "0" takes a free port (for a whole-program run, one
  // chosen before code-server starts); never the extension's own 8821-8825 unless named. shared()
  // takes TD_RIG_VELK_VSCODE_PORTS from the environment when it is set. code-server runs in a mount namespace of its own, as
  // nobody when the tests run as root, and its extension runs commands only for the run's token.
  std::string extension_ports = "0";
  // Shows the workbench in a window of this process. Whole-program runs leave that to the
  // program (a second page would start a second extension host): shared() takes "none" in
  // TD_RIG_WINDOW as false.
  bool open_window = true;
  // The label of the window showing the workbench.
  std::string window_label = "rig-workbench";
  // Points this process's clients at the rig: the port set's code_server and the editor
  // extension client's ports and port file.
  bool point_clients = true;
  // Bounds on waits; they only guard against a hang. A step is generous: on a CI machine running
  // several rigs at once a new chat page has taken longer than 30 s to appear and load.
  std::chrono::seconds start_limit{180};
  std::chrono::seconds step_limit{90};
};

class FrontStandIn;

class EditorRig : public ::testing::Environment {
 public:
  explicit EditorRig(EditorRigOptions options = {});
  ~EditorRig() override;
  EditorRig(const EditorRig&) = delete;
  EditorRig& operator=(const EditorRig&) = delete;

  // The test binary's rig, registered as a GoogleTest environment on the first call (call it from
  // a namespace-scope initialiser, or in SetUpTestSuite: a rig asked for while tests already run
  // starts at once). Ready in every test that runs after its start succeeded.
  static EditorRig& shared();
  // Runs `action` first thing when the rig sets up, before it starts the shell or anything else,
  // whichever file of the program registered the rig first: a file's process-wide set-up (the
  // shell's clocks, say) is then in place before the rig's view exists. Call it before the tests
  // run (from a namespace-scope initialiser); the action decides whether its file's tests run.
  static void before_start(std::function<void()> action);

  void SetUp() override;
  void TearDown() override;

  // Starts everything and waits until /healthz, velk-vscode's /health and the workbench's
  // `.editor-group-container` (over the frame bus) answer; without a window of its own, until
  // /healthz answers (wait_for_editor follows once the program under test shows the workbench).
  // The error says what did not come up; `missing` is set when the cause is this machine (no
  // display, no code-server package).
  struct StartFailure {
    std::string text;
    bool missing = false;
  };
  std::expected<void, StartFailure> start();
  bool ready() const { return ready_; }
  // Why the rig is not ready (empty when it is).
  const std::string& failure() const { return failure_.text; }
  // The rig could not start for want of something on this machine (a display, the code-server
  // package): tests skip, or fail with CI set.
  bool missing() const { return failure_.missing; }

  // Closes every editor and group (through /command), ends panel terminals, restores the user
  // settings, keybindings, the agents' screens, the command-line answers and the extension's
  // steered routes, waits until the workbench shows one empty group, and removes the agents'
  // session files (~/.claude, ~/.kimi-code) and the session scan's memo. No page reload.
  std::expected<void, std::string> reset();

  // Ends the web view, code-server's process group and every process that carries the rig's
  // id, and removes its folder. The error names processes that would not end.
  std::expected<void, std::string> stop();

  // ---- what the rig is ----------------------------------------------------------------------
  const std::string& id() const { return id_; }  // TD_RIG_ID of every process it starts
  std::uint16_t code_server_port() const { return code_server_port_; }
  // The editor's port the rig publishes and its workbench address names: its stand-in of the
  // editor's front (both loopback families, this process's) before code-server. A program under
  // test is pointed at code_server_port() and shows the workbench through a front of its own.
  std::uint16_t editor_port() const;
  std::uint16_t extension_port() const { return extension_port_; }
  std::string workbench_url() const;  // http://localhost:<editor_port()>/
  // What a whole-program run passes to the program under test so that it finds the rig's
  // extension and trusts it as its workspace machine's (the defaults of workspace::extension_settings
  // and of its workspace::ExtensionPeers read it).
  std::map<std::string, std::string> program_environment() const;
  // Who may connect to a control server a rig test starts: the program's own rule, plus the rig's
  // editor user when it is not the tests' own. That user stands for the workspace's user, whose
  // connections the program takes only from inside the machine's control group, and the rig's
  // editor runs in no control group of its own.
  net::AccessPolicy control_access() const;
  // The words that run a program where the rig's editor runs its own: in the rig's machine (its
  // mount namespace) as the editor's user. Empty when the tests' own user runs the editor.
  std::vector<std::string> workspace_argv() const;
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& state_dir() const { return state_dir_; }  // TD_RIG_STATE
  std::filesystem::path user_dir() const;  // ~/.local/share/code-server/User
  std::shared_ptr<shell::Window> window() const { return window_; }

  // Waits until the extension host of a connected workbench page answers /health, and points
  // this process's extension client at it.
  std::expected<void, std::string> wait_for_editor();

  // ---- driving the editor -------------------------------------------------------------------
  // POST /command {command, args}; the extension's answer.
  std::expected<nlohmann::json, std::string> command(const std::string& name,
                                                     nlohmann::json args = nlohmann::json::array());
  // GET /tabs: the `tabs` array.
  std::expected<nlohmann::json, std::string> tabs();
  // How many chat panels the agent stand-ins still count as open (velk-vscode's /ai/panels).
  std::expected<std::size_t, std::string> open_panel_count();
  // POST /__rig/behave: {"path": "/tabs" or "*", "status": 503, "body": ..., "hang": true,
  // "delay": s}, for "/command" also "commands": {name: {"status", "body"}}; {"path": p} alone
  // restores p.
  std::expected<void, std::string> behave(const nlohmann::json& how);
  // One HTTP exchange with the extension: status and body.
  std::expected<std::pair<long, std::string>, std::string> extension_http(const std::string& method,
                                                                         const std::string& path,
                                                                         const std::string& body = {});

  // Makes editor group `group` (0-based) the active one; the group after the last is created by
  // splitting the last.
  std::expected<void, std::string> focus_group(int group);
  // Focuses editor group `group` (0-based; the next one is created by splitting), runs the
  // agent's open command and waits until the extension lists one more tab of that kind there.
  // Answers that tab's row of /tabs.
  std::expected<nlohmann::json, std::string> open_agent(std::string_view kind, int group);
  // A terminal in the editor area of group `group`, renamed to `title`; its row of /tabs.
  std::expected<nlohmann::json, std::string> open_terminal(std::string_view title, int group);

  // Evaluates the script in the workbench's top document over the frame bus: its text answer,
  // or the evaluation's error.
  std::expected<std::string, std::string> eval_workbench(const std::string& script,
                                                         std::uint64_t timeout_secs = 10);

  // Evaluates the script in every live frame of this process's web views (the chat pages are
  // frames inside the workbench): the frames' answers.
  std::vector<webview::FrameEval> eval_all_frames(const std::string& script, std::uint64_t timeout_secs = 5);

  // Waits until the condition holds, turning the GTK main loop meanwhile and checking it every
  // `step` (a benchmark timing one call checks often; a test polling the editor need not).
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                  std::chrono::milliseconds step = std::chrono::milliseconds(100));

  // ---- the stand-ins' state -----------------------------------------------------------------
  // Changes these user settings through the editor, which applies them before answering (for
  // example {"workbench.editor.showTabs": "single"}; null removes one); reset() restores them.
  std::expected<void, std::string> set_settings(const nlohmann::json& changes);
  // Installs another packed version of a stand-in extension (pack_vsix.py's later versions) through
  // `code-server --install-extension`, while the editor runs; reset() installs the start version
  // again.
  std::expected<void, std::string> install_extension(const std::string& id, const std::string& version);
  // Writes $TD_RIG_STATE/<agent>.json whole (the screen of the agent's panels).
  void set_agent_state(std::string_view agent, const nlohmann::json& state);
  // Writes $TD_RIG_STATE/cli/<tool>.json whole (the command-line stand-in's answers).
  void set_cli_answers(std::string_view tool, const nlohmann::json& answers);
  // The lines of a JSON-lines log under $TD_RIG_STATE ("claude-sent.jsonl", "cli/calls.jsonl",
  // "velk-vscode-requests.jsonl", "<agent>-commands.jsonl").
  std::vector<nlohmann::json> state_log(const std::string& name) const;

 private:
  std::expected<void, StartFailure> start_inner();
  std::expected<void, std::string> prepare_home();
  std::expected<void, std::string> install_extensions();
  std::expected<void, std::string> run_install(const std::vector<std::string>& packages, bool force);
  std::expected<void, std::string> start_code_server();
  std::expected<void, std::string> open_workbench();
  std::expected<int, std::string> editor_groups_shown();
  void reset_state_files();
  std::expected<void, std::string> apply_settings(const nlohmann::json& settings);
  std::vector<pid_t> marked_processes() const;

  EditorRigOptions options_;
  std::string id_;
  std::filesystem::path root_;  // the rig's folder: home, state, packages, logs
  std::filesystem::path home_;
  std::filesystem::path state_dir_;
  std::filesystem::path code_server_dir_;
  std::string exec_token_;  // the run's token: the extension runs commands only for it
  // The rig's machine and token, handed to the extension client's settings it points at the rig.
  std::shared_ptr<const workspace::ExtensionPeers> peers_;
  std::string settings_text_;
  std::set<std::string> changed_settings_;  // keys set_settings changed since the last reset
  std::map<std::string, std::string> start_packages_;  // extension id -> the package installed at the start
  std::set<std::string> changed_extensions_;           // ids install_extension changed since the last reset
  std::uint16_t code_server_port_ = 0;
  // Where code-server listens when the program under test shows the workbench (its front relays
  // to it on code_server_port_); empty when it listens on that port itself.
  std::filesystem::path code_server_socket_;
  std::uint16_t extension_port_ = 0;
  std::shared_ptr<shell::Window> window_;
  std::optional<base::Child> code_server_;
  std::unique_ptr<FrontStandIn> front_;
  std::thread code_server_reader_;
  bool started_ = false;
  bool ready_ = false;
  StartFailure failure_{};
};

// Whether a test written in `file` is among those this run selected. One test program may hold the
// rig tests of many files and run one file's at a time (a ctest entry each, by filter): a file's
// process-wide set-up belongs to the runs of its own tests only.
inline bool tests_of_file_selected(std::string_view file) {
  const auto* unit = ::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit->total_test_suite_count(); ++i) {
    const auto* suite = unit->GetTestSuite(i);
    if (!suite->should_run()) continue;
    for (int j = 0; j < suite->total_test_count(); ++j) {
      const auto* info = suite->GetTestInfo(j);
      if (info->should_run() && file == info->file()) return true;
    }
  }
  return false;
}

}  // namespace td::test

// In a test (or its SetUp): the shared rig, started; a rig that could not start skips the test
// when this machine lacks what it needs (fails with CI set) and fails it otherwise.
#define TD_REQUIRE_EDITOR_RIG()                                                                        \
  do {                                                                                                 \
    auto& td_rig_ = ::td::test::EditorRig::shared();                                                   \
    if (!td_rig_.ready()) {                                                                            \
      if (td_rig_.missing()) TD_REQUIREMENT_MISSING() << "editor rig: " << td_rig_.failure();          \
      FAIL() << "the editor rig did not start: " << td_rig_.failure();                                 \
    }                                                                                                  \
  } while (false)

// A rig step that must succeed: on failure the test stops with the step's own account of what
// went wrong (which tab never appeared, which command the editor refused), not just "false".
#define TD_ASSERT_RIG_STEP(step)                                                                       \
  do {                                                                                                 \
    const auto& td_rig_step_ = (step);                                                                 \
    ASSERT_TRUE(td_rig_step_) << #step << ": " << td_rig_step_.error();                                \
  } while (false)
