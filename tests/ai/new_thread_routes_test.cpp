// POST /ai-threads/new and /ai-threads/new-tui over real loopback HTTP to the control server, with
// the editor answering where the routes reach it: the shell page takes the picker's request and
// the toast and answers the pick on POST /ai-threads/pick; the stand-in editor extension over
// loopback HTTP takes the agents' and VS Code's commands and the terminal verb and runs (or
// answers) the workspace's commands, the seeds and the program probes; the page listeners' events
// prove a new tab; the workbench and the chat web views answer on the frame bus; and the forward
// to new-tui reaches this test's own control server. Then the answers the real handler gives with
// the editor extension nowhere to be found.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "support/job_tables.h"
#include "ai/census/census_refresh.h"
#include "core/ai/job_state/job_table.h"
#include "ai/jobs/picker.h"
#include "ai/jobs/picker_routes.h"
#include "ai/mirror/hook_ensure.h"
#include "core/ai/staged_labels.h"
#include "ai/tabs/group_placement.h"
#include "ai/tabs/tab_locate.h"
#include "core/ai/thread_cache.h"
#include "core/ai/thread_settings.h"
#include "ai/threads/extension_checks.h"
#include "ai/threads/first_run_passes.h"
#include "ai/threads/new_thread_command.h"
#include "ai/threads/new_thread_routes.h"
#include "ai/threads/new_threads.h"
#include "ai/threads/settle_tasks.h"
#include "base/port_config.h"
#include "base/slot.h"
#include "control/dispatch_harness.h"
#include "net/http_client.h"
#include "net/loopback_test_support.h"
#include "new_tab_support.h"
#include "paced_clock.h"
#include "shell/recording_app_shell.h"
#include "support/scripted_frame_bus.h"
#include "core/workspace/exec/editor_wake.h"
#include "workspace/extension_standin.h"
#include "workspace/fake_tools.h"
#include "workspace/runner_surroundings.h"
#include "support/fresh_stores.h"
#include "ai/no_verdicts.h"
#include "ai/unknown_tab_probes.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

void clear_staged() {
  Strings keys;
  for (const auto& label : staged_labels()) keys.push_back(label.key);
  staged_labels_remove(keys);
}

std::size_t count_of(const std::string& all, const std::string& line) {
  std::size_t n = 0;
  for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + line.size())) ++n;
  return n;
}

// The workspace's answer to one command, as the extension's /exec gives it.
json exec_answer(const std::string& out, int code = 0, const std::string& err = "") {
  return {{"status", 200}, {"body", json{{"stdout", out}, {"stderr", err}, {"exitCode", code}, {"timedOut", false}}.dump()}};
}

class NewThreadRouteTest : public workspace::testing::ExtensionClientTest {
 protected:
  // The process's private folders are in place before the fixture puts its own in front of them.
  static void SetUpTestSuite() { (void)::td::test::test_dir(); }

  void SetUp() override {
    ExtensionClientTest::SetUp();
    ext_ = &start_on(0);
    shell_->add_window("td");
    harness_.emplace(shell_);
    // The forward to new-tui goes to this program's own control server: the test's.
    base::PortConfig ports = base::get_runtime_ports();
    ports.control = harness_->port();
    base::set_runtime_ports(ports);
    install_new_thread_routes(threads_);
    install_picker_routes(threads_.delivery());
    workspace::reset_editor_wake();
    answer_execs({});
    clear_staged();
  }
  void TearDown() override {
    clear_staged();
    td::test::fresh_thread_cache();
    harness_.reset();
    workspace::reset_editor_wake();
    ExtensionClientTest::TearDown();
  }

  json post(std::string_view path, std::optional<std::string> body) {
    const test::Reply reply = harness_->send("POST", path, std::move(body));
    EXPECT_EQ(reply.status, 200);
    return reply.json();
  }
  // A request the picker answers meanwhile as the shell page: `answer` once the pick is asked.
  json post_picked(std::optional<std::string> body, json answer) {
    const int pick = ++picks_;
    auto request = std::async(std::launch::async, [this, body] { return post("/ai-threads/new", body); });
    const std::string id = "pick-" + std::to_string(pick);
    EXPECT_TRUE(workspace::testing::eventually([&] {
      PickWaiters& waiters = threads_.delivery().pick_memory().waiters;
      std::lock_guard lock(waiters.mutex);
      return waiters.by_id.contains(id);
    })) << id;
    answer["id"] = id;
    net::HttpRequest page;
    page.method = "POST";
    page.url = harness_->url("/ai-threads/pick");
    page.body = answer.dump();
    page.headers.add("Content-Type", "application/json");
    page.headers.add("Origin", "tessaren-app://localhost");
    EXPECT_TRUE(net::fetch(page).has_value());
    EXPECT_EQ(request.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return request.get();
  }

  std::size_t logged(const std::string& line) const { return count_of(env_.log(), line); }

  static void set_settings(const json& patch) { ASSERT_TRUE(ai_threads_settings_save(patch).written.has_value()); }

  // The workspace's answers to the seeds (nothing to change) and to the given commands; every
  // other command runs in the tests' machine.
  void answer_execs(json commands) {
    for (const char* kind : {"claude", "kimi", "antigravity"}) {
      const std::string seed = first_run_seed_command(kind);
      if (!commands.contains(seed)) commands[seed] = exec_answer(fmt::format("{}-seed: already set\n", kind));
    }
    ext_->behave("/exec", {{"commands", commands}});
  }
  // The extension's /health, offering these verbs beside its commands and exec.
  void offer_verbs(const std::optional<Strings>& verbs) {
    json health = {{"ok", true},
                   {"extension", "velk-vscode"},
                   {"detached", false},
                   {"capabilities", {"command", "exec", "exec-stream"}}};
    if (verbs) health["verbs"] = *verbs;
    ext_->behave("/health", {{"status", 200}, {"body", health.dump()}});
  }
  // How the extension answers the named commands; the others it runs.
  void answer_commands(const json& commands) { ext_->behave("/command", {{"commands", commands}}); }
  static json refusal(const std::string& error) {
    return {{"status", 200}, {"body", json{{"error", error}}.dump()}};
  }

  // What reached the editor, in the order the stand-in extension took it: the agents' seeds, the
  // heal's question, the commands, the terminal verb.
  Strings editor_calls() const {
    Strings calls;
    for (const json& r : ext_->requests()) {
      const std::string path = r.value("path", "");
      if (path == "/exec") {
        const std::string command = r["body"].value("command", "");
        for (const char* kind : {"claude", "kimi", "antigravity"}) {
          if (command == first_run_seed_command(kind)) calls.push_back(std::string("seed ") + kind);
        }
      } else if (path == "/extensions") {
        calls.push_back("heal " + r.value("query", ""));
      } else if (path == "/command") {
        calls.push_back("command " + r["body"].value("command", ""));
      } else if (path == "/terminal/tui") {
        calls.push_back("post /terminal/tui");
      }
    }
    return calls;
  }
  // The VS Code commands the extension ran since the n-th, with their arguments.
  std::vector<std::pair<std::string, json>> commands(std::size_t from = 0) const {
    std::vector<std::pair<std::string, json>> out;
    const auto all = ext_->requests_to("/command");
    for (std::size_t n = from; n < all.size(); ++n) {
      out.emplace_back(all[n]["body"].value("command", ""), all[n]["body"].value("args", json()));
    }
    return out;
  }
  std::optional<json> tui_description() const {
    const auto posted = ext_->requests_to("/terminal/tui");
    if (posted.empty()) return std::nullopt;
    return posted.back()["body"];
  }
  // The toasts and pick requests the shell page got.
  Strings toasts() const {
    Strings out;
    for (const auto& call : shell_->calls_of("emit")) {
      if (call.event == "td-toast") out.push_back(call.payload.value("message", ""));
    }
    return out;
  }
  std::vector<json> pick_requests() const {
    std::vector<json> out;
    for (const auto& call : shell_->calls_of("emit_to")) {
      if (call.event == "ai-pick-request") out.push_back(call.payload);
    }
    return out;
  }
  // The web views were held awake for the request's minute.
  static bool woken() {
    const std::uint64_t until = workspace::webview_hold_until_ms();
    const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
    return until >= now + 50'000 && until <= now + 60'000;
  }
  // The first-run pass of a kind ran its script in the chat web views.
  bool passed(std::string_view kind) const {
    const std::string_view script = kind == "codex" ? codex_first_run_script() : antigravity_first_run_script();
    return std::ranges::count(frames_.scripts(), std::string(script)) > 0;
  }

  // The workbench on the frame bus: its address, its group 0 and no tabs of its own; the chat web
  // views answer the first-run scripts with nothing to press.
  std::vector<webview::FrameEval> workbench(const std::string& script) {
    const std::string url =
        fmt::format("http://localhost:{}/?folder=/home/velk/project", base::get_runtime_ports().code_server);
    std::string value;
    if (script == "location.href") value = url;
    if (script == active_group_script()) value = "0";
    if (script == tab_resources_script()) value = "[]";
    if (script == codex_first_run_script() || script == antigravity_first_run_script()) value = "{}";
    return {{.origin = url.substr(0, url.find("/?")), .url = url, .value = value, .ctx = 1, .ok = true}};
  }

  struct Seen {
    mutable std::mutex mutex;
    bool proves = true;  // the page listeners see each new tab
  };

  workspace::testing::StandIn* ext_ = nullptr;
  std::shared_ptr<shell::RecordingAppShell> shell_ = std::make_shared<shell::RecordingAppShell>();
  std::optional<::td::test::DispatchHarness> harness_;
  int picks_ = 0;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  ::td::test::ScriptedFrameBus frames_{[this](const std::string& script) { return workbench(script); }};
  // The census the open and the picker's run read, and the refresh its settle task asks.
  testing::QuietNewTabCensus census_;
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  Delivery picker_{{.clock = base::system_clock(), .frames = test::ScriptedFrameBus::bus(), .census = census_.census, .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()},
                   {.picker = PickerOptions{.tick = milliseconds(20),
                                            .stale = milliseconds(5000),
                                            .autopick_limit = milliseconds(10'000),
                                            .manual_limit = milliseconds(10'000)}}};
  // The page listeners see the new tab at the open's first pause; the watch's passes are the only
  // waits of a millisecond.
  testing::PacedClock clock_{[this, s = seen_](base::Duration pause) {
    if (pause != milliseconds(1)) return;
    std::lock_guard lock(s->mutex);
    if (s->proves) ai_threads_dom_events_push(td::ai::process_thread_cache(), json{{"event", "tab_opened"}, {"received_ms", clock_.unix_ms()}});
  }};
  NewThreads threads_{{.clock = clock_, .census = census_.census, .delivery = picker_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = census_.refresh, .probes = testing::unknown_tab_probes()},
                      [] {
                        NewThreads::Options options;
                        options.settle = SettleOptions{milliseconds(2), milliseconds(2), milliseconds(2),
                                                       milliseconds(2)};
                        options.watch.quick_pass = milliseconds(1);
                        options.watch.slow_pass = milliseconds(1);
                        options.watch.retry_pass = milliseconds(1);
                        options.heal = HealOptions{.first_wait = milliseconds(3),
                                                   .probe_gap = milliseconds(3),
                                                   .give_up = milliseconds(5000)};
                        options.first_run = FirstRunOptions{.second = milliseconds(1),
                                                            .codex_cycle = milliseconds(5),
                                                            .antigravity_cycle = milliseconds(5)};
                        options.tui = NewTuiOptions{.rename_after_create = milliseconds(6)};
                        return options;
                      }()};
};

// The calls begin with these.
::testing::AssertionResult begins_with(const Strings& calls, const Strings& first) {
  if (calls.size() >= first.size() && std::equal(first.begin(), first.end(), calls.begin())) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the calls " << json(calls).dump() << " do not begin with " << json(first).dump();
}

TEST_F(NewThreadRouteTest, NamedKindSkipsThePickerAndPassesTheBodyOn) {
  json answer = post("/ai-threads/new", json{{"type", "codex"}, {"name", "n"}, {"fast", true}}.dump());
  EXPECT_TRUE(woken());
  EXPECT_TRUE(pick_requests().empty());
  // Codex has no seed; the handler heals and opens Codex with the body as it was sent: named, so
  // the staged label outweighs fast and the open waits for its tab.
  EXPECT_TRUE(begins_with(editor_calls(), {"heal id=openai.chatgpt", "command vscode.openWith"}));
  EXPECT_TRUE(workspace::testing::eventually([&] { return passed("codex"); }));
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["type"], "codex");
  EXPECT_EQ(answer["from_default"], false);
  EXPECT_EQ(answer["staged"]["name"], "n");
  EXPECT_FALSE(answer.contains("picked_by"));

  // A caller's own picked_by is carried into the answer; Kimi has a seed and no first-run pass.
  const std::size_t before = editor_calls().size();
  json kimi = post("/ai-threads/new", json{{"type", "kimi"}, {"picked_by", "script"}}.dump());
  EXPECT_EQ(kimi["picked_by"], "script");
  EXPECT_EQ(kimi["type"], "kimi");
  const Strings calls = editor_calls();
  EXPECT_TRUE(begins_with(Strings(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
                          {"seed kimi", "heal id=moonshot-ai.kimi-code", "command kimi.openInTab"}));
  EXPECT_FALSE(passed("antigravity"));
}

TEST_F(NewThreadRouteTest, ThePickerChoosesWhenNoKindIsNamed) {
  ext_->behave("/ai/providers",
               {{"status", 200}, {"body", json{{"providers", {{{"id", "antigravity"}, {"installed", true}}}}}.dump()}});
  ext_->behave("/ai/new", {{"status", 200}, {"body", R"({"ok":true})"}});
  struct Case {
    std::optional<std::string> body;
    json page;  // the shell page's answer
    std::string type;
    json asked;  // what the pick request carried
    std::string toast;
    std::string picked_by;
  };
  const Case cases[] = {
      {json{{"name", "fix it"}, {"tags", {"x", "app:shop"}}, {"prefer", "kimi"}}.dump(), {{"type", "kimi"}}, "kimi",
       {{"source", "new"}, {"preview", "fix it"}, {"app", "app:shop"}, {"default", "kimi"}}, "Opening Kimi", "user"},
      {std::nullopt, {{"type", "codex"}, {"auto", true}}, "codex",
       {{"source", "new"}, {"preview", ""}, {"app", ""}, {"default", "claude"}}, "Opening Codex (your default)",
       "default"},
      {std::string("[1,2]"), {{"type", "claude"}, {"auto", true}}, "claude",
       {{"source", "new"}, {"preview", ""}, {"app", ""}, {"default", "claude"}}, "Opening Claude Code (your default)",
       "default"},
      {json{{"type", ""}}.dump(), {{"type", "antigravity"}}, "antigravity",
       {{"source", "new"}, {"preview", ""}, {"app", ""}, {"default", "claude"}}, "Opening Antigravity", "user"},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.value_or("(none)"));
    json answer = post_picked(c.body, c.page);
    ++n;
    const auto asked = pick_requests();
    ASSERT_EQ(asked.size(), n);
    for (const auto& [member, value] : c.asked.items()) EXPECT_EQ(asked.back()[member], value) << member;
    const Strings shown = toasts();
    ASSERT_EQ(shown.size(), n);
    EXPECT_EQ(shown.back(), c.toast);
    // The handler got the picked type and who picked it.
    EXPECT_EQ(answer["type"], c.type) << answer.dump();
    EXPECT_EQ(answer["picked_by"], c.picked_by);
  }
}

TEST_F(NewThreadRouteTest, ACancelledPickOpensNothing) {
  json answer = post_picked(json{{"name", "x"}}.dump(), {{"cancelled", true}});
  EXPECT_EQ(answer, json({{"_hints",
                           {{"note", "The user dismissed the picker, so no thread was opened. Pass `type` "
                                     "(claude|codex|kimi) to open without asking."}}},
                          {"cancelled", true},
                          {"error", "the user cancelled the AI picker"},
                          {"ok", false}}));
  EXPECT_TRUE(woken());
  ASSERT_EQ(pick_requests().size(), 1u);
  EXPECT_EQ(pick_requests()[0]["preview"], "x");
  EXPECT_TRUE(toasts().empty());
  EXPECT_TRUE(editor_calls().empty());
}

TEST_F(NewThreadRouteTest, KindsSetToOpenAsATerminalGoToNewTui) {
  struct Case {
    json settings;  // a patch: `open_as` per agent
    json body;
    bool terminal;
  };
  const Case cases[] = {
      {{{"open_as", {{"kimi", "terminal"}}}}, {{"type", "kimi"}}, true},
      {{{"open_as", {{"kimi", "tab"}}}}, {{"type", "kimi"}, {"open_as", "terminal"}}, true},
      {{{"open_as", {{"kimi", "terminal"}}}}, {{"type", "kimi"}, {"open_as", "tab"}}, false},
      {{{"open_as", {{"kimi", "tab"}, {"gpt", "terminal"}}}}, {{"type", "gpt"}, {"open_as", "terminal"}}, false},  // not a kind
  };
  const json kimi_terminal = {
      {"_hints",
       {{"note", "A named terminal opened as an editor tab running the AI's CLI. Terminal tabs are not AI-thread rows; "
                 "the census counts them under other_tabs."}}},
      {"name", "Kimi TUI"},
      {"ok", true},
      {"open_as", "terminal"},
      {"type", "kimi"}};
  std::size_t terminals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    set_settings(c.settings);
    const std::size_t before = ext_->requests_to("/command").size();
    json answer = post("/ai-threads/new", c.body.dump());
    Strings ran;
    for (const auto& [command, args] : commands(before)) ran.push_back(command);
    if (c.terminal) {
      // Forwarded to new-tui, which opened the terminal through VS Code's commands.
      EXPECT_EQ(answer, kimi_terminal);
      EXPECT_EQ(ran, (Strings{"workbench.action.createTerminalEditor", "workbench.action.terminal.renameWithArg",
                              "workbench.action.terminal.sendSequence"}));
      EXPECT_EQ(logged("[ai-threads] new kimi: opening it in a terminal (Your AIs: open as terminal)"), ++terminals);
    } else {
      EXPECT_EQ(std::ranges::count(ran, "workbench.action.createTerminalEditor"), 0);
      // The handler opened the tab: Kimi's own command, or the answer to a kind it does not know.
      if (c.body["type"] == "kimi") {
        EXPECT_EQ(answer["type"], "kimi") << answer.dump();
        EXPECT_EQ(std::ranges::count(ran, "kimi.openInTab"), 1);
      } else {
        EXPECT_EQ(answer["error"],
                  "unknown type 'gpt' (claude|codex|kimi|antigravity, or omit it to use the user's default)");
        EXPECT_TRUE(ran.empty());
      }
    }
  }
  // A failed forward is an answer, with the picked_by the picker gave.
  set_settings({{"open_as", {{"codex", "terminal"}}}});
  base::PortConfig ports = base::get_runtime_ports();
  ports.control = workspace::testing::free_port();
  base::set_runtime_ports(ports);
  const std::size_t before = ext_->requests_to("/command").size();
  json failed = post_picked(std::nullopt, {{"type", "codex"}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["open_as"], "terminal");
  EXPECT_EQ(failed["picked_by"], "user");
  EXPECT_TRUE(failed["error"].is_string() && !failed["error"].get<std::string>().empty()) << failed.dump();
  EXPECT_EQ(failed.size(), 4u) << failed.dump();
  EXPECT_TRUE(commands(before).empty());
}

TEST_F(NewThreadRouteTest, NewTuiThroughTheTerminalVerb) {
  ext_->behave("/terminal/tui", {{"status", 200}, {"body", R"({"id":"term-3","ok":true})"}});
  struct Case {
    const char* what;
    std::string kind;
    Strings verbs;
    std::optional<std::string> probe;  // what the kind's probe prints in the workspace
    json want;                         // the description the extension got
  };
  const Strings all = {"terminal.tui", "terminal.tui.icon", "terminal.tui.shell"};
  const Case cases[] = {
      {"codex started as its program, built-in icon", "codex", all,
       std::string("/home/velk/.local/bin/codex\nCODEX-NO-DAEMON\n"),
       {{"color", "terminal.ansiWhite"},
        {"env", {{"VELK_AI_THREAD", "tui"}, {"VELK_AI_THREAD_AI", "codex"}, {"VELK_AI_THREAD_LABEL", "Codex TUI"}}},
        {"icon", "circuit-board"},
        {"name", "Codex TUI"},
        {"shellArgs", {"--no-daemon"}},
        {"shellPath", "/home/velk/.local/bin/codex"},
        {"viewColumn", "active"}}},
      {"the description loses its single quotes on its way through the shell", "kimi",
       {"terminal.tui", "terminal.tui.icon", "terminal.tui.icon.vendor", "terminal.tui.shell"},
       std::string("noise\n/opt/it's/kimi\n"),
       {{"env", {{"VELK_AI_THREAD", "tui"}, {"VELK_AI_THREAD_AI", "kimi"}, {"VELK_AI_THREAD_LABEL", "Kimi TUI"}}},
        {"icon", "velk:kimi"},
        {"name", "Kimi TUI"},
        {"shellArgs", json::array()},
        {"shellPath", "/opt/its/kimi"},
        {"viewColumn", "active"}}},
      {"no program found: the launch line", "claude", all, std::string("\n"),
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
    offer_verbs(c.verbs);
    const std::string probe(tui_kind(c.kind)->probe);
    json answers = json::object();
    if (c.probe) answers[probe] = exec_answer(*c.probe);
    answer_execs(answers);
    const std::size_t probes_before = std::ranges::count_if(
        ext_->requests_to("/exec"), [&](const json& r) { return r["body"].value("command", "") == probe; });
    json answer = post("/ai-threads/new-tui", json{{"type", c.kind}}.dump());
    EXPECT_EQ(tui_description(), c.want);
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
    EXPECT_EQ(editor_calls().back(), "post /terminal/tui");
    // The probe ran in the workspace only where the extension can start the program itself.
    std::vector<json> probes;
    for (const json& r : ext_->requests_to("/exec")) {
      if (r["body"].value("command", "") == probe) probes.push_back(r["body"]);
    }
    ASSERT_EQ(probes.size() - probes_before, c.probe ? 1u : 0u);
    // The extension was asked from inside the workspace: its /health and the verb through curl.
    const auto execs = ext_->requests_to("/exec");
    const auto ran = [&](std::string_view start) {
      return std::ranges::any_of(execs, [&](const json& r) { return r["body"].value("command", "").starts_with(start); });
    };
    EXPECT_TRUE(ran(fmt::format("curl -sf -m 4 http://127.0.0.1:{}/health", ext_->port())));
    EXPECT_TRUE(ran(fmt::format("curl -sf -m 10 -X POST http://127.0.0.1:{}/terminal/tui -H 'Content-Type: "
                                "application/json' -d '{{",
                                ext_->port())));
  }
  EXPECT_EQ(logged("[ai-threads] codex terminal starts as /home/velk/.local/bin/codex [\"--no-daemon\"]"), 1u);
}

TEST_F(NewThreadRouteTest, NewTuiFallsBackToCommands) {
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
    json tui;  // how the extension answers the terminal verb
    std::optional<std::string> failing;
    json want;
  };
  const json ok_tui = {{"status", 200}, {"body", "{}"}};
  const Case cases[] = {
      {"no verbs listed", std::nullopt, ok_tui, std::nullopt, fallback_answer},
      {"no terminal verb", Strings{"command"}, ok_tui, std::nullopt, fallback_answer},
      {"verb call failed", Strings{"terminal.tui"}, {{"status", 500}, {"body", R"({"error":"x"})"}}, std::nullopt,
       fallback_answer},
      {"verb answered not ok", Strings{"terminal.tui"}, {{"status", 200}, {"body", R"({"ok":false})"}}, std::nullopt,
       fallback_answer},
      {"create failed", std::nullopt, ok_tui, "workbench.action.createTerminalEditor",
       {{"error", "could not create the terminal editor: velk-vscode refused workbench.action.createTerminalEditor: "
                  "{\"error\":\"no such command\"}"},
        {"ok", false},
        {"step", "create"}}},
      {"launch failed", std::nullopt, ok_tui, "workbench.action.terminal.sendSequence",
       {{"error", "terminal opened but the launch line could not be sent: velk-vscode refused "
                  "workbench.action.terminal.sendSequence: {\"error\":\"no such command\"}"},
        {"name", "Claude TUI"},
        {"ok", false},
        {"step", "launch"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    offer_verbs(c.verbs);
    ext_->behave("/terminal/tui", c.tui);
    answer_commands(c.failing ? json{{*c.failing, refusal("no such command")}} : json::object());
    const std::size_t before = ext_->requests_to("/command").size();
    EXPECT_EQ(post("/ai-threads/new-tui", std::nullopt), c.want);  // no body: Claude
    const auto ran = commands(before);
    ASSERT_FALSE(ran.empty());
    EXPECT_EQ(ran[0],
              (std::pair<std::string, json>{"workbench.action.createTerminalEditor",
                                            json::array({{{"config", {{"name", "Claude TUI"}}}, {"location", "editor"}}})}));
    if (!c.failing) {
      ASSERT_EQ(ran.size(), 3u);
      EXPECT_EQ(ran[1], (std::pair<std::string, json>{"workbench.action.terminal.renameWithArg",
                                                      json::array({{{"name", "Claude TUI"}}})}));
      EXPECT_EQ(ran[2], (std::pair<std::string, json>{"workbench.action.terminal.sendSequence",
                                                      json::array({{{"text", launch}}})}));
    }
  }
  // curl -f fails on the 500: the editor's exec reports its exit.
  EXPECT_EQ(logged("[ai-threads] terminal.tui call failed (exit 22: ), falling back to executeCommand"), 1u);
  EXPECT_EQ(logged("[ai-threads] terminal.tui answered but not ok, falling back to executeCommand"), 1u);
}

TEST_F(NewThreadRouteTest, NewTuiClaudeSeedAndAntigravityCommand) {
  offer_verbs(Strings{"terminal.tui"});
  ext_->behave("/terminal/tui", {{"status", 200}, {"body", R"({"id":"term-3","ok":true})"}});
  const std::string seed = first_run_seed_command("claude");
  answer_execs({{seed, exec_answer("claude-seed: wrote the onboarding flags\n")}});
  (void)post("/ai-threads/new-tui", json{{"type", "claude"}}.dump());
  answer_execs({{seed, exec_answer("", 1, "  the workspace is asleep  ")}});
  (void)post("/ai-threads/new-tui", json{{"type", "claude"}}.dump());
  EXPECT_EQ(logged("[ai-threads] new-tui claude: claude-seed: wrote the onboarding flags"), 1u);
  EXPECT_EQ(logged("[ai-threads] new-tui claude: first-run seed skipped (exit 1: the workspace is asleep)"), 1u);
  answer_execs({});
  (void)post("/ai-threads/new-tui", json{{"type", "claude"}}.dump());
  EXPECT_EQ(logged("[ai-threads] new-tui claude: claude-seed: already set"), 0u) << "nothing to say";

  std::size_t before = editor_calls().size();
  EXPECT_EQ(post("/ai-threads/new-tui", json{{"type", "antigravity"}}.dump()),
            json({{"name", "Antigravity TUI"}, {"ok", true}, {"type", "antigravity"},
                  {"via", "velk-vscode.ai.newAntigravityTui"}}));
  Strings calls = editor_calls();
  EXPECT_EQ(Strings(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
            (Strings{"command velk-vscode.ai.newAntigravityTui"}));

  // The extension command missing: agy in a terminal tab.
  answer_commands({{"velk-vscode.ai.newAntigravityTui", refusal("no such command")}});
  json answer = post("/ai-threads/new-tui", json{{"type", "antigravity"}}.dump());
  EXPECT_EQ(answer["name"], "Antigravity TUI");
  EXPECT_EQ(answer["via"], "velk-vscode terminal.tui");
  EXPECT_EQ(logged("[ai-threads] new-tui antigravity: extension command failed (velk-vscode refused "
                   "velk-vscode.ai.newAntigravityTui: {\"error\":\"no such command\"}), opening agy in a terminal tab "
                   "instead"),
            1u);
}

// The answers callers are promised, from the real routes and handler with the extension nowhere.
class NewThreadRealRouteTest : public ::testing::Test {
 protected:
  NewThreadRealRouteTest() {
    install_new_thread_routes(threads_);
    // The editor extension is nowhere: no request of these tests may reach a live one, nor wait for one.
    workspace::reset_extension_client();
    workspace::testing::no_editor_extension();
    // No workspace either: the root helper is a stand-in that refuses every call at once. The real
    // one would be asked to run editor commands in a machine (and on a test machine it may be busy
    // with another test's machine, or take longer than the route waits and outlive the test).
    const auto helper_dir = test::test_dir() / "workspace-helper";
    std::filesystem::create_directories(helper_dir);
    std::filesystem::copy_file(std::filesystem::path(TD_SOURCE_DIR) / "tests/fixtures/fake-workspace-helper",
                               helper_dir / "tessaren-workspace", std::filesystem::copy_options::overwrite_existing);
    std::ofstream(helper_dir / "response") << "echo 'no workspace in this test' >&2; exit 1\n";
    helper_.emplace("TESSAREN_WSL_HELPER", (helper_dir / "tessaren-workspace").string());
    // The handler reads the settings file: a configuration folder of this test's own, without one.
    const auto config = test::test_dir() / "real-route-config";
    std::filesystem::remove_all(config);
    std::filesystem::create_directories(config);
    config_.emplace("APPDATA", config.string());
    clear_staged();
  }
  ~NewThreadRealRouteTest() override {
    clear_staged();
    workspace::reset_extension_client();
    EXPECT_TRUE(base::wait_for_spawned_tasks(std::chrono::seconds(60)));
  }

  json post(std::string_view path, std::optional<std::string> body) {
    const test::Reply reply = harness_.send("POST", path, std::move(body));
    EXPECT_EQ(reply.status, 200);
    return reply.json();
  }
  // Lines of the process's log written since this test began.
  std::size_t logged(const std::string& line) const { return count_of(test::log_text().substr(log_start_), line); }

  // The open path of another part of this build; a stub answers "not available in this build".
  static bool stubbed(const json& answer) {
    const json* result = answer.contains("result") ? &answer["result"] : &answer;
    return result->value("error", "") == "not available in this build";
  }

  std::size_t log_start_ = test::log_text().size();
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // The program's own waits on the machine's clock, but for the first-run presser a Codex open
  // leaves behind, which finds no page here and is waited for at the end. The roads type through
  // a delivery of the fixture's own.
  Delivery machine_delivery_{{.clock = base::system_clock(), .frames = test::ScriptedFrameBus::bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  NewThreads threads_{{.clock = base::system_clock(), .census = td::test::slot_census_run(), .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = td::test::slot_census_refresh(), .probes = testing::unknown_tab_probes()},
                      {.first_run = FirstRunOptions{.second = milliseconds(1),
                                                    .codex_cycle = milliseconds(1),
                                                    .antigravity_cycle = milliseconds(1)}}};
  test::DispatchHarness harness_;
  std::optional<workspace::testing::ScopedEnv> helper_;
  std::optional<workspace::testing::ScopedEnv> config_;
};

TEST_F(NewThreadRealRouteTest, UnknownTypes) {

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
