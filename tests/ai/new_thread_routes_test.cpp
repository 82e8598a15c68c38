// POST /ai-threads/new and /ai-threads/new-tui over real loopback HTTP to the control server: the
// route's own steps with fake neighbours, and the answers the real handler gives with the editor
// extension nowhere to be found.

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/staged_labels.h"
#include "ai/threads/extension_checks.h"
#include "ai/threads/new_thread_routes.h"
#include "base/slot.h"
#include "control/dispatch_harness.h"
#include "net/loopback_test_support.h"
#include "workspace/exec/extension_settings.h"
#include "workspace/fake_tools.h"

namespace td::ai {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Strings = std::vector<std::string>;
using Answered = std::expected<std::string, std::string>;

// What the fakes saw and what they answer.
struct World {
  std::mutex mutex;
  Strings calls;
  std::optional<AiPickOutcome> pick;
  json settings = json::object();
  json new_any_answer = {{"ok", true}, {"type", "codex"}};
  std::optional<json> new_any_body;
  std::expected<json, std::string> forwarded = json{{"name", "Kimi TUI"}, {"ok", true}, {"type", "kimi"}};
  // new-tui
  std::optional<Strings> verbs;
  std::optional<std::expected<std::string, std::string>> probe;
  std::expected<json, std::string> tui_answer = json{{"id", "term-3"}, {"ok", true}};
  std::optional<json> tui_description;
  std::vector<std::pair<std::string, json>> commands;
  std::optional<std::string> failing_command;
  Answered seed = Answered("claude-seed: already set");

  void note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
};

class NewThreadRouteTest : public ::testing::Test {
 protected:
  NewThreadRouteTest() {
    install_new_thread_routes();
    // The editor extension is nowhere: no request of these tests may reach a live one.
    workspace::reset_extension_client();
    workspace::ExtensionSettings settings;
    settings.candidates = {test::free_port()};
    settings.port_files = {test::test_dir() / "no-port.json"};
    // Nor is one waited for: a real-machine test beside this one may have a code-server answering
    // on this computer's port, and a workspace command would then wait up to 30 s for an extension.
    settings.route_wait_min = std::chrono::milliseconds::zero();
    settings.route_wait_max = std::chrono::milliseconds::zero();
    workspace::extension_settings().install(settings);
    clear_staged();
  }
  ~NewThreadRouteTest() override {
    clear_staged();
    workspace::reset_extension_client();
  }

  static void clear_staged() {
    Strings keys;
    for (const auto& label : staged_labels()) keys.push_back(label.key);
    staged_labels_remove(keys);
  }

  json post(std::string_view path, std::optional<std::string> body) {
    const test::Reply reply = harness_.send("POST", path, std::move(body));
    EXPECT_EQ(reply.status, 200);
    return reply.json();
  }

  // Lines of the process's log written since this test began.
  std::size_t logged(const std::string& line) const {
    const std::string all = test::log_text().substr(log_start_);
    std::size_t n = 0;
    for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + line.size())) ++n;
    return n;
  }

  // Every neighbour of the routes faked.
  void fake_everything() {
    steps_.emplace(new_thread_route_steps(), [w = world_](NewThreadRouteSteps& s) {
      s.wake = [w](std::uint64_t secs) -> boost::asio::awaitable<void> {
        w->note("wake " + std::to_string(secs));
        co_return;
      };
      s.pick = [w](control::SharedApp, std::string source, std::string preview, std::string app_tag,
                   std::optional<std::string> prefer) -> boost::asio::awaitable<AiPickOutcome> {
        w->note(fmt::format("pick {} '{}' '{}' '{}'", source, preview, app_tag, prefer.value_or("-")));
        co_return *w->pick;
      };
      s.toast = [w](const control::SharedApp&, std::string message) { w->note("toast " + message); };
      s.first_run_seed = [w](std::string kind) -> boost::asio::awaitable<void> {
        w->note("seed " + kind);
        co_return;
      };
      s.first_run_pass = [w](std::string kind) { w->note("pass " + kind); };
      s.settings = [w] { return w->settings; };
      s.new_any = [w](json body) -> boost::asio::awaitable<json> {
        w->note("new_any");
        w->new_any_body = body;
        co_return w->new_any_answer;
      };
      s.forward_new_tui = [w](std::string kind) -> boost::asio::awaitable<std::expected<json, std::string>> {
        w->note("forward " + kind);
        co_return w->forwarded;
      };
      s.claude_seed_now = [w]() -> boost::asio::awaitable<Answered> {
        w->note("claude seed");
        co_return w->seed;
      };
      s.vscode_command = [w](std::string command, std::optional<json> args) -> boost::asio::awaitable<Answered> {
        w->note("command " + command);
        w->commands.emplace_back(command, args.value_or(json()));
        if (w->failing_command == command) co_return std::unexpected(std::string("no such command"));
        co_return Answered("{}");
      };
      s.verbs = [w]() -> boost::asio::awaitable<std::optional<Strings>> { co_return w->verbs; };
      s.exec = [w](std::string command,
                   std::uint64_t limit) -> boost::asio::awaitable<std::optional<std::expected<std::string, std::string>>> {
        w->note(fmt::format("exec {} {}", command, limit));
        co_return w->probe;
      };
      s.post_json = [w](std::string path, json body,
                        std::uint64_t limit) -> boost::asio::awaitable<std::expected<json, std::string>> {
        w->note(fmt::format("post {} {}", path, limit));
        w->tui_description = body;
        co_return w->tui_answer;
      };
      s.sleep = [](milliseconds) -> boost::asio::awaitable<void> { co_return; };
    });
  }

  std::size_t log_start_ = test::log_text().size();
  std::shared_ptr<World> world_ = std::make_shared<World>();
  std::optional<base::ScopedInstall<NewThreadRouteSteps>> steps_;
  test::DispatchHarness harness_;
};

TEST_F(NewThreadRouteTest, NamedKindSkipsThePickerAndPassesTheBodyOn) {
  fake_everything();
  const json body = {{"type", "codex"}, {"name", "n"}, {"fast", true}};
  EXPECT_EQ(post("/ai-threads/new", body.dump()), world_->new_any_answer);
  EXPECT_EQ(world_->calls, (Strings{"wake 60", "seed codex", "pass codex", "new_any"}));
  EXPECT_EQ(world_->new_any_body, body);

  // A caller's own picked_by is carried into the answer.
  world_->calls.clear();
  const json answer = post("/ai-threads/new", json{{"type", "kimi"}, {"picked_by", "script"}}.dump());
  EXPECT_EQ(answer["picked_by"], "script");
  EXPECT_EQ(world_->calls, (Strings{"wake 60", "seed kimi", "new_any"}));
}

TEST_F(NewThreadRouteTest, ThePickerChoosesWhenNoKindIsNamed) {
  fake_everything();
  struct Case {
    std::optional<std::string> body;
    AiPickOutcome outcome;
    std::string pick_call;
    std::string toast;
    std::string picked_by;
  };
  const Case cases[] = {
      {json{{"name", "fix it"}, {"tags", {"x", "app:shop"}}, {"prefer", "kimi"}}.dump(),
       {AiPickOutcome::By::user, "kimi"}, "pick new 'fix it' 'app:shop' 'kimi'", "toast Opening Kimi", "user"},
      {std::nullopt, {AiPickOutcome::By::by_default, "codex"}, "pick new '' '' '-'", "toast Opening Codex (your default)",
       "default"},
      {std::string("[1,2]"), {AiPickOutcome::By::by_default, "claude"}, "pick new '' '' '-'",
       "toast Opening Claude Code (your default)", "default"},
      {json{{"type", ""}}.dump(), {AiPickOutcome::By::user, "antigravity"}, "pick new '' '' '-'",
       "toast Opening Antigravity", "user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.value_or("(none)"));
    world_->calls.clear();
    world_->pick = c.outcome;
    const json answer = post("/ai-threads/new", c.body);
    EXPECT_EQ(answer["picked_by"], c.picked_by);
    ASSERT_GE(world_->calls.size(), 3u);
    EXPECT_EQ(world_->calls[1], c.pick_call);
    EXPECT_EQ(world_->calls[2], c.toast);
    ASSERT_TRUE(world_->new_any_body.has_value());
    EXPECT_EQ((*world_->new_any_body)["type"], c.outcome.type);
    EXPECT_EQ((*world_->new_any_body)["picked_by"], c.picked_by);
  }
}

TEST_F(NewThreadRouteTest, ACancelledPickOpensNothing) {
  fake_everything();
  world_->pick = AiPickOutcome{AiPickOutcome::By::cancelled, ""};
  const json answer = post("/ai-threads/new", json{{"name", "x"}}.dump());
  EXPECT_EQ(answer, json({{"_hints",
                           {{"note", "The user dismissed the picker, so no thread was opened. Pass `type` "
                                     "(claude|codex|kimi) to open without asking."}}},
                          {"cancelled", true},
                          {"error", "the user cancelled the AI picker"},
                          {"ok", false}}));
  EXPECT_EQ(world_->calls, (Strings{"wake 60", "pick new 'x' '' '-'"}));
}

TEST_F(NewThreadRouteTest, KindsSetToOpenAsATerminalGoToNewTui) {
  fake_everything();
  struct Case {
    json settings;
    json body;
    bool terminal;
  };
  const Case cases[] = {
      {{{"open_as", {{"kimi", "terminal"}}}}, {{"type", "kimi"}}, true},
      {json::object(), {{"type", "kimi"}, {"open_as", "terminal"}}, true},
      {{{"open_as", {{"kimi", "terminal"}}}}, {{"type", "kimi"}, {"open_as", "tab"}}, false},
      {{{"open_as", {{"gpt", "terminal"}}}}, {{"type", "gpt"}, {"open_as", "terminal"}}, false},  // not a kind
  };
  std::size_t terminals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    world_->calls.clear();
    world_->settings = c.settings;
    const json answer = post("/ai-threads/new", c.body.dump());
    const std::string kind = c.body["type"];
    if (c.terminal) {
      EXPECT_EQ(world_->calls.back(), "forward " + kind);
      EXPECT_EQ(answer, json({{"name", "Kimi TUI"}, {"ok", true}, {"open_as", "terminal"}, {"type", "kimi"}}));
      EXPECT_EQ(logged("[ai-threads] new kimi: opening it in a terminal (Your AIs: open as terminal)"), ++terminals);
    } else {
      EXPECT_EQ(world_->calls.back(), "new_any");
    }
  }
  // A failed forward is an answer, with the picked_by the picker gave.
  world_->calls.clear();
  world_->settings = {{"open_as", {{"codex", "terminal"}}}};
  world_->forwarded = std::unexpected(std::string("connection refused"));
  world_->pick = AiPickOutcome{AiPickOutcome::By::user, "codex"};
  EXPECT_EQ(post("/ai-threads/new", std::nullopt),
            json({{"error", "connection refused"}, {"ok", false}, {"open_as", "terminal"}, {"picked_by", "user"}}));
}

TEST_F(NewThreadRouteTest, NewTuiThroughTheTerminalVerb) {
  fake_everything();
  struct Case {
    const char* what;
    std::string kind;
    Strings verbs;
    std::optional<std::expected<std::string, std::string>> probe;
    json want;  // the description the extension got
  };
  const Strings all = {"terminal.tui", "terminal.tui.icon", "terminal.tui.shell"};
  const Case cases[] = {
      {"codex started as its program, built-in icon", "codex", all,
       std::expected<std::string, std::string>("/home/velk/.local/bin/codex\nCODEX-NO-DAEMON\n"),
       {{"color", "terminal.ansiWhite"},
        {"env", {{"VELK_AI_THREAD", "tui"}, {"VELK_AI_THREAD_AI", "codex"}, {"VELK_AI_THREAD_LABEL", "Codex TUI"}}},
        {"icon", "circuit-board"},
        {"name", "Codex TUI"},
        {"shellArgs", {"--no-daemon"}},
        {"shellPath", "/home/velk/.local/bin/codex"},
        {"viewColumn", "active"}}},
      {"a quote in the path reaches the extension unchanged", "kimi",
       {"terminal.tui", "terminal.tui.icon", "terminal.tui.icon.vendor", "terminal.tui.shell"},
       std::expected<std::string, std::string>("noise\n/opt/it's/kimi\n"),
       {{"env", {{"VELK_AI_THREAD", "tui"}, {"VELK_AI_THREAD_AI", "kimi"}, {"VELK_AI_THREAD_LABEL", "Kimi TUI"}}},
        {"icon", "velk:kimi"},
        {"name", "Kimi TUI"},
        {"shellArgs", json::array()},
        {"shellPath", "/opt/it's/kimi"},
        {"viewColumn", "active"}}},
      {"no program found: the launch line", "claude", all, std::expected<std::string, std::string>("\n"),
       {{"color", "terminal.ansiYellow"},
        {"command", "export VELK_AI_THREAD=tui VELK_AI_THREAD_AI=claude VELK_AI_THREAD_LABEL=Claude_TUI; clear; exec "
                    "claude"},
        {"icon", "sparkle"},
        {"name", "Claude TUI"},
        {"viewColumn", "active"}}},
      {"no icon or shell verbs", "kimi", {"terminal.tui"}, std::nullopt,
       {{"command", "export VELK_AI_THREAD=tui VELK_AI_THREAD_AI=kimi VELK_AI_THREAD_LABEL=Kimi_TUI; clear; command -v "
                    "kimi >/dev/null && exec kimi; exec kimi-cli"},
        {"name", "Kimi TUI"},
        {"viewColumn", "active"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world_->calls.clear();
    world_->verbs = c.verbs;
    world_->probe = c.probe;
    const json answer = post("/ai-threads/new-tui", json{{"type", c.kind}}.dump());
    EXPECT_EQ(world_->tui_description, c.want);
    const std::string label = c.want["name"];
    EXPECT_EQ(answer, json({{"_hints",
                             {{"note", "Named terminal opened in the EDITOR AREA via velk-vscode's createTerminal "
                                       "endpoint. Terminal tabs are not AI-thread rows; the census counts them under "
                                       "other_tabs."}}},
                            {"id", "term-3"},
                            {"name", label},
                            {"ok", true},
                            {"type", c.kind},
                            {"via", "velk-vscode terminal.tui"}}));
    EXPECT_EQ(world_->calls.back(), "post /terminal/tui 10");
  }
  EXPECT_EQ(logged("[ai-threads] codex terminal starts as /home/velk/.local/bin/codex [\"--no-daemon\"]"), 1u);
}

TEST_F(NewThreadRouteTest, NewTuiFallsBackToCommands) {
  fake_everything();
  const std::string launch =
      "export VELK_AI_THREAD=tui VELK_AI_THREAD_AI=claude VELK_AI_THREAD_LABEL=Claude_TUI; clear; exec claude\r";
  const json fallback_answer = {
      {"_hints",
       {{"note", "A named terminal opened as an editor tab running the AI's CLI. Terminal tabs are not AI-thread rows; "
                 "the census counts them under other_tabs."}}},
      {"name", "Claude TUI"},
      {"ok", true},
      {"type", "claude"}};
  struct Case {
    const char* what;
    std::optional<Strings> verbs;
    std::expected<json, std::string> tui_answer;
    std::optional<std::string> failing;
    json want;
  };
  const Case cases[] = {
      {"extension silent", std::nullopt, json::object(), std::nullopt, fallback_answer},
      {"no terminal verb", Strings{"command"}, json::object(), std::nullopt, fallback_answer},
      {"verb call failed", Strings{"terminal.tui"}, std::unexpected(std::string("/terminal/tui unreachable: x")),
       std::nullopt, fallback_answer},
      {"verb answered not ok", Strings{"terminal.tui"}, json{{"ok", false}}, std::nullopt, fallback_answer},
      {"create failed", std::nullopt, json::object(), "workbench.action.createTerminalEditor",
       {{"error", "could not create the terminal editor: no such command"}, {"ok", false}, {"step", "create"}}},
      {"launch failed", std::nullopt, json::object(), "workbench.action.terminal.sendSequence",
       {{"error", "terminal opened but the launch line could not be sent: no such command"},
        {"name", "Claude TUI"},
        {"ok", false},
        {"step", "launch"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world_->commands.clear();
    world_->verbs = c.verbs;
    world_->tui_answer = c.tui_answer;
    world_->failing_command = c.failing;
    EXPECT_EQ(post("/ai-threads/new-tui", std::nullopt), c.want);  // no body: Claude
    ASSERT_FALSE(world_->commands.empty());
    EXPECT_EQ(world_->commands[0],
              (std::pair<std::string, json>{"workbench.action.createTerminalEditor",
                                            json::array({{{"config", {{"name", "Claude TUI"}}}, {"location", "editor"}}})}));
    if (!c.failing) {
      ASSERT_EQ(world_->commands.size(), 3u);
      EXPECT_EQ(world_->commands[1], (std::pair<std::string, json>{"workbench.action.terminal.renameWithArg",
                                                                   json::array({{{"name", "Claude TUI"}}})}));
      EXPECT_EQ(world_->commands[2], (std::pair<std::string, json>{"workbench.action.terminal.sendSequence",
                                                                   json::array({{{"text", launch}}})}));
    }
  }
  EXPECT_EQ(logged("[ai-threads] terminal.tui call failed (/terminal/tui unreachable: x), falling back to executeCommand"),
            1u);
  EXPECT_EQ(logged("[ai-threads] terminal.tui answered but not ok, falling back to executeCommand"), 1u);
}

TEST_F(NewThreadRouteTest, NewTuiClaudeSeedAndAntigravityCommand) {
  fake_everything();
  world_->verbs = Strings{"terminal.tui"};
  world_->seed = Answered("claude-seed: wrote the onboarding flags\n");
  (void)post("/ai-threads/new-tui", json{{"type", "claude"}}.dump());
  world_->seed = std::unexpected(std::string("  exit 1: the workspace is asleep  "));
  (void)post("/ai-threads/new-tui", json{{"type", "claude"}}.dump());
  EXPECT_EQ(logged("[ai-threads] new-tui claude: claude-seed: wrote the onboarding flags"), 1u);
  EXPECT_EQ(logged("[ai-threads] new-tui claude: first-run seed skipped (exit 1: the workspace is asleep)"), 1u);

  world_->calls.clear();
  EXPECT_EQ(post("/ai-threads/new-tui", json{{"type", "antigravity"}}.dump()),
            json({{"name", "Antigravity TUI"}, {"ok", true}, {"type", "antigravity"},
                  {"via", "velk-vscode.ai.newAntigravityTui"}}));
  EXPECT_EQ(world_->calls, (Strings{"command velk-vscode.ai.newAntigravityTui"}));

  // The extension command missing: agy in a terminal tab.
  world_->failing_command = "velk-vscode.ai.newAntigravityTui";
  const json answer = post("/ai-threads/new-tui", json{{"type", "antigravity"}}.dump());
  EXPECT_EQ(answer["name"], "Antigravity TUI");
  EXPECT_EQ(answer["via"], "velk-vscode terminal.tui");
  EXPECT_EQ(logged("[ai-threads] new-tui antigravity: extension command failed (no such command), opening agy in a "
                   "terminal tab instead"),
            1u);
}

// The answers callers are promised, from the real routes and handler with the extension nowhere.
class NewThreadRealRouteTest : public NewThreadRouteTest {
 protected:
  NewThreadRealRouteTest() {
    // No workspace either: the root helper is a stand-in that refuses every call at once. The real
    // one would be asked to run editor commands in a machine (and on a test machine it may be busy
    // with another test's machine, or take longer than the route waits and outlive the test).
    const auto helper_dir = test::test_dir() / "workspace-helper";
    std::filesystem::create_directories(helper_dir);
    std::filesystem::copy_file(std::filesystem::path(TD_SOURCE_DIR) / "tests/fixtures/fake-workspace-helper",
                               helper_dir / "tessaren-workspace", std::filesystem::copy_options::overwrite_existing);
    std::ofstream(helper_dir / "response") << "echo 'no workspace in this test' >&2; exit 1\n";
    helper_.emplace("TESSAREN_WSL_HELPER", (helper_dir / "tessaren-workspace").string());
    // Only the seeds and the settings are held still; everything else is the real thing.
    real_steps_.emplace(new_thread_route_steps(), [w = world_](NewThreadRouteSteps& s) {
      s.first_run_seed = [](std::string) -> boost::asio::awaitable<void> { co_return; };
      s.claude_seed_now = []() -> boost::asio::awaitable<Answered> { co_return Answered("claude-seed: already set"); };
      s.settings = [w] { return w->settings; };
    });
    // The handler reads the settings file: a configuration folder of this test's own, without one.
    const auto config = test::test_dir() / "real-route-config";
    std::filesystem::remove_all(config);
    std::filesystem::create_directories(config);
    config_.emplace("APPDATA", config.string());
  }

  // The open path of another part of this build; a stub answers "not available in this build".
  static bool stubbed(const json& answer) {
    const json* result = answer.contains("result") ? &answer["result"] : &answer;
    return result->value("error", "") == "not available in this build";
  }

  std::optional<workspace::testing::ScopedEnv> helper_;
  std::optional<base::ScopedInstall<NewThreadRouteSteps>> real_steps_;
  std::optional<workspace::testing::ScopedEnv> config_;
};

TEST_F(NewThreadRealRouteTest, UnknownTypes) {
  world_->settings = json::object();
  EXPECT_EQ(post("/ai-threads/new", R"({"type":"Claude","name":"x"})"),
            json({{"default_ai", "claude"},
                  {"error", "unknown type 'Claude' (claude|codex|kimi|antigravity, or omit it to use the user's "
                            "default)"},
                  {"ok", false}}));
  EXPECT_TRUE(staged_labels().empty());
  EXPECT_EQ(post("/ai-threads/new-tui", R"({"type":"gpt"})"),
            json({{"error", "unknown type 'gpt' (claude|codex|kimi|antigravity)"}, {"ok", false}}));
}

// Relies on the extension-command path (its Claude answer when nothing proves a tab).
TEST_F(NewThreadRealRouteTest, ClaudeWithTheExtensionDown) {
  const json answer = post("/ai-threads/new", R"({"type":"claude"})");
  if (stubbed(answer)) GTEST_SKIP() << "the extension-command path is not in this build";
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["via"], "extension command (no fallback for claude)");
  EXPECT_EQ(logged("(claude tabs before None, now None)"), 1u);
}

// Relies on the extension-command path (fast mode).
TEST_F(NewThreadRealRouteTest, FastKimiWithTheExtensionDown) {
  const json answer = post("/ai-threads/new", R"({"type":"kimi","fast":true})");
  if (stubbed(answer)) GTEST_SKIP() << "the extension-command path is not in this build";
  EXPECT_EQ(answer["fast"], true);
  EXPECT_EQ(answer["via"], "extension command (fast, no DOM watch)");
  EXPECT_EQ(answer["sid"], json());
  EXPECT_EQ(answer["tid"], json());
}

// Relies on the extension-command path and the keybinding and palette fallback.
TEST_F(NewThreadRealRouteTest, NamedCodexWithTheExtensionDown) {
  const json answer = post("/ai-threads/new", R"({"type":"codex","name":"n"})");
  if (stubbed(answer)) GTEST_SKIP() << "the fallback path is not in this build";
  EXPECT_TRUE(staged_labels().empty());  // never left behind for a tab that did not open
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["layout"], json());
  EXPECT_EQ(answer["staged"]["dropped"], true);
  EXPECT_EQ(answer["result"]["via"], "palette");
  EXPECT_EQ(logged("staged name/tags dropped (the open failed)"), 1u);
}

}  // namespace
}  // namespace td::ai
