// The new-thread handler's reading of its request, its staging and dispatch over the real open
// paths on a stand-in editor, the new-tab rule, and the extension folder probe and heal against the
// stand-in editor extension and the workspace it runs commands in, with short waits.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/app_events.h"
#include "support/job_tables.h"
#include "ai/census/census.h"
#include "ai/census/census_refresh.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/staged_labels.h"
#include "ai/tabs/group_placement.h"
#include "core/ai/thread_cache.h"
#include "ai/threads/extension_checks.h"
#include "core/ai/thread_settings.h"
#include "ai/threads/new_thread.h"
#include "ai/threads/new_thread_command.h"
#include "ai/threads/new_thread_fallback.h"
#include "ai/threads/new_threads.h"
#include "ai/threads/new_tab_keybinding.h"
#include "ai/threads/settle_tasks.h"
#include "ai/sessions/workspace_scripts.h"
#include "ai/tabs/tab_locate.h"
#include "base/editor_coordination.h"
#include "base/json_read.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "devtools_endpoint.h"
#include "new_tab_support.h"
#include "paced_clock.h"
#include "support/scripted_frame_bus.h"
#include "workspace/extension_standin.h"
#include "support/fresh_stores.h"
#include "support/fresh_reload_limit.h"
#include "ai/no_verdicts.h"
#include "ai/unknown_tab_probes.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

template <class T>
T run(boost::asio::awaitable<T> work) {
  auto done = boost::asio::co_spawn(base::task_executor(), std::move(work), boost::asio::use_future);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return done.get();
}
void run(boost::asio::awaitable<void> work) {
  auto done = boost::asio::co_spawn(base::task_executor(), std::move(work), boost::asio::use_future);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  done.get();
}

void clear_staged() {
  std::vector<std::string> keys;
  for (const auto& label : staged_labels()) keys.push_back(label.key);
  staged_labels_remove(keys);
}

TEST(NewThreadAsk, KindDefaultAndStagedValues) {
  struct Case {
    const char* what;
    json body;
    json settings;
    NewThreadAsk want;
  };
  const json defaults = {{"default_ai", "codex"}};
  const Case cases[] = {
      {"type given", {{"type", "kimi"}}, defaults, {"kimi", false, "codex", "", {}, false}},
      {"type absent", json::object(), defaults, {"codex", true, "codex", "", {}, false}},
      {"type empty", {{"type", ""}}, defaults, {"codex", true, "codex", "", {}, false}},
      {"type not a text", {{"type", 3}}, defaults, {"codex", true, "codex", "", {}, false}},
      {"capital kind kept as asked", {{"type", "Claude"}}, defaults, {"Claude", false, "codex", "", {}, false}},
      {"default not a text", json::object(), {{"default_ai", 7}}, {"claude", true, "claude", "", {}, false}},
      {"default missing", json::object(), json::object(), {"claude", true, "claude", "", {}, false}},
      {"default empty stays empty", json::object(), {{"default_ai", ""}}, {"", true, "", "", {}, false}},
      {"body not an object", json::array({1, 2}), defaults, {"codex", true, "codex", "", {}, false}},
      {"name trimmed", {{"type", "codex"}, {"name", "  x y \t"}}, defaults, {"codex", false, "codex", "x y", {}, false}},
      {"blank name is none", {{"type", "codex"}, {"name", "   "}}, defaults, {"codex", false, "codex", "", {}, false}},
      {"name not a text", {{"type", "codex"}, {"name", 5}}, defaults, {"codex", false, "codex", "", {}, false}},
      {"tags keep texts in order", {{"type", "codex"}, {"tags", json::array({"a", 3, "", "b"})}}, defaults,
       {"codex", false, "codex", "", {"a", "", "b"}, false}},
      {"tags not an array", {{"type", "codex"}, {"tags", "a"}}, defaults, {"codex", false, "codex", "", {}, false}},
      {"fast read as given", {{"type", "kimi"}, {"fast", true}}, defaults, {"kimi", false, "codex", "", {}, true}},
      {"fast not a boolean", {{"type", "kimi"}, {"fast", 1}}, defaults, {"kimi", false, "codex", "", {}, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_new_thread_ask(c.body, c.settings), c.want);
  }
}

TEST(NewThreadStaged, AnswerMember) {
  EXPECT_EQ(staged_answer(std::nullopt, "x", {"a"}, false), json());
  const json pending = staged_answer("k", "x", {"a", "b"}, false);
  EXPECT_EQ(pending["name"], "x");
  EXPECT_EQ(pending["tags"], json::array({"a", "b"}));
  EXPECT_EQ(pending["note"],
            "The new tab is being identified in the background; the name and tags are written to that tab's "
            "conversation only, and dropped if the tab cannot be identified within 2 minutes.");
  const json bound = staged_answer("k", "", {"t"}, true);
  EXPECT_EQ(bound["name"], json());
  EXPECT_EQ(bound["note"],
            "Bound to the tab this call opened: written to that tab's conversation once it has an id (after its first "
            "prompt), and never to any other tab. Read them back on its /ai-threads row.");
}

TEST(NewThreadStaged, NewTabResources) {
  struct Case {
    Strings after;
    Strings before;
    Strings want;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, {"a"}, {"b", "c"}},
      {{"a", "new", "", "d"}, {}, {"a", "d"}},  // a blank agent tab is never told apart
      {{"a", "b"}, {"a", "b"}, {}},
      {{"x", "y"}, {"new"}, {"x", "y"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(new_tab_resources(c.after, c.before), c.want);
    EXPECT_EQ(new_tab_resources(c.after, std::set<std::string>(c.before.begin(), c.before.end())), c.want);
  }
}

// The handler over its real open paths, with the editor answering where they reach it: the heal's
// folder named by the stand-in editor extension and probed in the workspace, and its reload taken
// by the application's pages, which bring the folder back; the stand-in editor extension over loopback
// HTTP for the agents' commands and Antigravity's open, the page listeners' events for the proof
// of the new tab (met at the open's pauses in its timing), the workbench page on the frame bus
// and as a page-debugging endpoint for the fallback's chord, and the workspace's exec for Codex's
// keybinding seed. The settings are the file in the test's configuration folder.
class NewThreadHandlerTest : public workspace::testing::ExtensionClientTest {
 protected:
  struct Seen {
    std::mutex mutex;
    Strings calls;
    std::vector<std::size_t> staged_at_open;  // staged labels alive when a path reached the editor
    bool proves = false;        // the page listeners see the new tab once the command ran
    bool gathered = false;      // the open read the home group before its command (no fast open)
    bool chord_pressed = false;  // the workbench shows a new tab from then on

    void clear() {
      std::lock_guard lock(mutex);
      calls.clear();
      staged_at_open.clear();
      gathered = chord_pressed = false;
    }
    void note(std::string call, bool opening) {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
      if (opening) staged_at_open.push_back(staged_labels().size());
    }
  };

  void SetUp() override {
    ExtensionClientTest::SetUp();
    ext_ = &start_on(0);
    ext_->behave("/ai/new", {{"status", 200}, {"body", R"({"ok":true})"}});
    ext_->behave("/extensions", {{"status", 200}, {"body", json{{"path", extension_folder().string()}}.dump()}});
    const json ack = {{"send", {{"id", "$id"}, {"result", json::object()}}}};
    endpoint_.emplace(std::in_place,
                      json{{"targets", json::array({{{"type", "page"},
                                                     {"url", workbench_url()},
                                                     {"webSocketDebuggerUrl", "{ws}/devtools/page/1"}}})},
                           {"on", {{"Input.dispatchKeyEvent", {ack}}, {"Emulation.setFocusEmulationEnabled", {ack}}}}});
    set_settings({{"default_ai", "codex"}});
    clear_staged();
  }
  void TearDown() override {
    clear_staged();
    td::test::fresh_thread_cache();
    td::test::fresh_reload_limit();
    endpoint_.reset();
    ExtensionClientTest::TearDown();
  }

  static void set_settings(const json& patch) { ASSERT_TRUE(ai_threads_settings_save(patch).written.has_value()); }

  // One request; the Antigravity opens the stand-in extension was asked for join the calls.
  json ask(const json& body) {
    const std::size_t before = ext_->requests_to("/ai/new").size();
    td::test::fresh_thread_cache();
    std::filesystem::remove_all(extension_folder());
    td::test::fresh_reload_limit();
    const int refreshed = census_.refreshes->load();
    json answer = answer_of(run(ai_threads_new_any(threads_, body)));
    note_commands();
    for (std::size_t n = ext_->requests_to("/ai/new").size(); n > before; --n) seen_->note("antigravity", true);
    // A tab an agent's open proved leaves a settle task or a census refresh, each ending in one.
    const std::string type = answer.value("type", "");
    if (base::json_true(answer, "ok") && !base::json_true(answer, "fast") &&
        (type == "claude" || type == "codex" || type == "kimi")) {
      EXPECT_TRUE(workspace::testing::eventually([&] { return census_.refreshes->load() > refreshed; })) << "no refresh";
    }
    return answer;
  }
  static std::string workbench_url() {
    return fmt::format("http://localhost:{}/?folder=/home/velk/project", base::get_runtime_ports().code_server);
  }
  // The chords the workbench took since the last note join the calls, and show their new tab.
  void note_chords() {
    if (!endpoint_) return;
    std::vector<std::string> pressed;
    for (const json& command : endpoint_->commands()) {
      if (command["method"] == "Input.dispatchKeyEvent" && command["params"]["type"] == "rawKeyDown") {
        pressed.push_back(command["params"]["key"] == "F7" ? "codex" : "kimi");
      }
    }
    for (std::size_t n = chords_noted_.exchange(pressed.size()); n < pressed.size(); ++n) {
      note_commands();
      seen_->note("fallback " + pressed[n], true);
      std::lock_guard lock(seen_->mutex);
      seen_->chord_pressed = true;
    }
  }
  // The workbench page on the frame bus: the tab list (one tab more once a chord was taken), its
  // active group, which is also where the group move finds the new tab.
  std::vector<webview::FrameEval> workbench(const std::string& script) {
    const std::string url = workbench_url();
    std::string value;
    if (script == "location.href") value = url;
    if (script == active_group_script()) {
      note_commands();
      std::lock_guard lock(seen_->mutex);
      // Read before any command of the request: the open's own read, not the fallback's.
      if (std::ranges::none_of(seen_->calls, [](const std::string& c) { return c.starts_with("command"); })) {
        seen_->gathered = true;
      }
      value = "0";
    }
    if (script == tab_resources_script()) {
      note_chords();
      std::lock_guard lock(seen_->mutex);
      value = json(seen_->chord_pressed ? Strings{"file:///a", kNewTab} : Strings{"file:///a"}).dump();
    }
    if (script == tab_locate_script(kNewTab)) value = "0,2";
    return {{.origin = url.substr(0, url.find("/?")), .url = url, .value = value, .ctx = 1, .ok = true}};
  }
  static constexpr const char* kNewTab = "openai-codex://route/local/b";

  // The agents' commands the stand-in extension ran since the last note.
  void note_commands() {
    const auto commands = ext_->requests_to("/command");
    for (std::size_t n = commands_noted_.exchange(commands.size()); n < commands.size(); ++n) {
      seen_->note("command " + kind_of(commands[n]["body"].value("command", "")), true);
    }
  }

  // The agent kind whose own command it is.
  static std::string kind_of(const std::string& command) {
    if (command == "claude-vscode.editor.open") return "claude";
    if (command == "vscode.openWith" || command == "chatgpt.newCodexPanel") return "codex";
    if (command == "kimi.openInTab") return "kimi";
    return command;
  }

  workspace::testing::StandIn* ext_ = nullptr;
  std::atomic<std::size_t> commands_noted_{0};
  std::atomic<std::size_t> chords_noted_{0};
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  // The heal finds each agent's extension running from a folder an update removed, and the
  // application's pages bring it back with the reload it asks for.
  std::filesystem::path extension_folder() const { return ext_->home() / "extensions/agent-1"; }
  AppEvents pages_{.emit = [this](std::string_view event, const json& payload) {
    if (event != "reload-vscode-iframe") return true;
    const std::string reason = payload.value("reason", "");
    seen_->note("heal " + reason.substr(0, reason.find(' ')), true);
    std::filesystem::create_directories(extension_folder());
    return true;
  }};
  test::ScriptedFrameBus frames_{[this](const std::string& script) { return workbench(script); }};
  // The census the open reads, and the refresh its settle task or the fallback asks.
  testing::QuietNewTabCensus census_;
  // The commands the stand-in extension ran join the calls at the watch's next pause (and before
  // anything else is noted); the page listeners then see the new tab when the test says so. The
  // watch's passes are the only waits of a millisecond.
  testing::PacedClock clock_{[this](base::Duration pause) {
    if (pause != milliseconds(1)) return;
    note_commands();
    std::lock_guard lock(seen_->mutex);
    if (seen_->proves) ai_threads_dom_events_push(td::ai::process_thread_cache(), json{{"event", "tab_opened"}, {"received_ms", clock_.unix_ms()}});
  }};
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // Codex's keybinding seed runs in the workspace and takes.
  const SessionScriptRunner workspace_{
      .run = [](std::string, std::string, milliseconds) -> boost::asio::awaitable<std::optional<workspace::ExecResult>> {
        co_return workspace::ExecResult(std::string("codex-kb-seeded"));
      }};
  // What the roads type through: the fixture's own, on the machine's clock.
  Delivery machine_delivery_{{.clock = base::system_clock(), .frames = test::ScriptedFrameBus::bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = workspace_, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  NewThreads threads_{{.clock = clock_, .census = census_.census, .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = census_.refresh, .pages = pages_, .probes = testing::unknown_tab_probes()}, [] {
                        NewThreads::Options options;
                        options.settle = SettleOptions{milliseconds(2), milliseconds(2), milliseconds(2),
                                                       milliseconds(2)};
                        options.watch.quick_pass = milliseconds(1);
                        options.watch.slow_pass = milliseconds(1);
                        options.watch.retry_pass = milliseconds(1);
                        options.heal = HealOptions{.first_wait = milliseconds(3),
                                                   .probe_gap = milliseconds(3),
                                                   .give_up = milliseconds(10'000)};
                        options.keybinding = KeybindingOptions{.poll = milliseconds(4),
                                                               .between_chords = milliseconds(4),
                                                               .reopen = milliseconds(4)};
                        return options;
                      }()};
  // The workbench takes the chord as a page-debugging endpoint.
  std::optional<test::DevtoolsEndpoint> endpoint_;
};

TEST_F(NewThreadHandlerTest, DispatchesEachKindAfterTheHeal) {
  struct Case {
    json body;
    bool proves;
    Strings calls;
    std::size_t staged_left;  // labels still staged when the handler answered
  };
  // Antigravity and unknown kinds have no extension of their own: the heal reloads nothing for them.
  const Case cases[] = {
      {{{"type", "claude"}, {"name", "n"}}, true, {"heal anthropic.claude-code", "command claude"}, 1},
      {{{"type", "codex"}, {"name", "n"}}, false, {"heal openai.chatgpt", "command codex", "fallback codex"}, 1},
      {{{"type", "kimi"}}, true, {"heal moonshot-ai.kimi-code", "command kimi"}, 0},
      {{{"type", "antigravity"}, {"name", "n"}, {"tags", {"t"}}}, true, {"antigravity"}, 0},
      {{{"type", "gpt"}, {"name", "n"}}, true, {}, 0},
      {{{"name", "n"}}, false, {"heal openai.chatgpt", "command codex", "fallback codex"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    clear_staged();
    seen_->clear();
    seen_->proves = c.proves;
    (void)ask(c.body);
    EXPECT_EQ(seen_->calls, c.calls);
    EXPECT_EQ(staged_labels().size(), c.staged_left);
  }
}

TEST_F(NewThreadHandlerTest, StagesBeforeTheOpenAndHandsTheRequestOn) {
  seen_->proves = false;
  const json answer = ask(json{{"type", "codex"}, {"name", " n "}, {"tags", {"a", 1, "b"}}, {"fast", true}});
  // The command, then the fallback, each with the same request.
  EXPECT_EQ(seen_->calls, (Strings{"heal openai.chatgpt", "command codex", "fallback codex"}));
  EXPECT_EQ(answer["type"], "codex");
  EXPECT_EQ(answer["from_default"], false);
  EXPECT_EQ(answer["staged"]["name"], "n");
  EXPECT_EQ(answer["staged"]["tags"], json::array({"a", "b"}));
  EXPECT_TRUE(seen_->gathered) << "the open path decides that a staged label outweighs fast";
  EXPECT_EQ(seen_->staged_at_open, (std::vector<std::size_t>{0, 1, 1}));
  const auto labels = staged_labels();
  ASSERT_EQ(labels.size(), 1u);
  // The fallback had the staged key: it bound it to the one tab the chord opened.
  EXPECT_EQ(labels[0].res, std::optional<std::string>(kNewTab));
  EXPECT_EQ(labels[0].ai, "codex");
  EXPECT_EQ(labels[0].name, "n");
  EXPECT_EQ(labels[0].tags, (Strings{"a", "b"}));
  EXPECT_GT(labels[0].created_ms, 0u);

  // Nothing to stage: no key, and fast reaches the open as asked.
  seen_->clear();
  const json unnamed = ask(json{{"type", "kimi"}, {"name", "   "}});
  EXPECT_EQ(seen_->calls, (Strings{"heal moonshot-ai.kimi-code", "command kimi", "fallback kimi"}));
  EXPECT_EQ(unnamed["staged"], json());
  const auto after = staged_labels();
  ASSERT_EQ(after.size(), 1u) << "only the first request's label";
  EXPECT_EQ(after[0].key, labels[0].key);
  EXPECT_EQ(after[0].res, labels[0].res) << "nothing else was bound";
  seen_->clear();
  const json fast = ask(json{{"type", "kimi"}, {"fast", true}});
  EXPECT_EQ(fast["fast"], true);
  EXPECT_FALSE(seen_->gathered);
}

TEST_F(NewThreadHandlerTest, UnknownKindAnswers) {
  struct Case {
    json settings;
    json body;
    json want;
  };
  const Case cases[] = {
      {{{"default_ai", "codex"}},
       {{"type", "Claude"}, {"name", "x"}},
       {{"default_ai", "codex"},
        {"error", "unknown type 'Claude' (claude|codex|kimi|antigravity, or omit it to use the user's default)"},
        {"ok", false}}},
      {{{"default_ai", ""}},
       json("not an object"),
       {{"default_ai", ""},
        {"error", "unknown type '' (claude|codex|kimi|antigravity, or omit it to use the user's default)"},
        {"ok", false}}},
  };
  for (const Case& c : cases) {
    set_settings(c.settings);
    EXPECT_EQ(ask(c.body), c.want);
    EXPECT_TRUE(staged_labels().empty());
  }
}

TEST_F(NewThreadHandlerTest, AClaudeOpenWithoutAnAnswerNeverFallsBack) {
  seen_->proves = false;
  const json answer = ask(json{{"type", "claude"}, {"name", "x"}});
  // The command once more is Claude's own second try; no chord, no palette.
  EXPECT_EQ(seen_->calls, (Strings{"heal anthropic.claude-code", "command claude", "command claude"}));
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["type"], "claude");
  EXPECT_TRUE(staged_labels().empty());
}

TEST(ExtensionChecks, IdsAndTheFolderProbeCommand) {
  EXPECT_EQ(ai_extension_id("claude"), "anthropic.claude-code");
  EXPECT_EQ(ai_extension_id("codex"), "openai.chatgpt");
  EXPECT_EQ(ai_extension_id("kimi"), "moonshot-ai.kimi-code");
  for (const char* other : {"antigravity", "Claude", ""}) EXPECT_EQ(ai_extension_id(other), std::nullopt) << other;

  EXPECT_EQ(gate_extension_folder_probe("/home/velk/.local/share/code-server/extensions/openai.chatgpt-1.2"),
            "test -d '/home/velk/.local/share/code-server/extensions/openai.chatgpt-1.2' && echo TD-EXT-PRESENT || "
            "echo TD-EXT-GONE");
  EXPECT_EQ(gate_extension_folder_probe("/with space/x"), "test -d '/with space/x' && echo TD-EXT-PRESENT || echo TD-EXT-GONE");
  for (const char* refused : {"", "relative/x", "/a'b", "/a\nb", "/a\rb", "~/x"}) {
    EXPECT_EQ(gate_extension_folder_probe(refused), std::nullopt) << refused;
  }
}

TEST(ExtensionChecks, ProbeOutputVerdicts) {
  const std::string folder = "/x";
  EXPECT_EQ(folder_verdict("TD-EXT-PRESENT\n", folder), (FolderVerdict{true, folder}));
  EXPECT_EQ(folder_verdict("TD-EXT-GONE\n", folder), (FolderVerdict{false, folder}));
  EXPECT_EQ(folder_verdict("TD-EXT-PRESENT\nTD-EXT-GONE", folder), (FolderVerdict{false, folder}));
  EXPECT_EQ(folder_verdict("", folder), std::nullopt);
  EXPECT_EQ(folder_verdict("bash: test: oops", folder), std::nullopt);
}

// The folder probe and the heal where they reach the editor: the stand-in editor extension over
// loopback HTTP names the folder (/extensions) and runs the probe for real in the tests' workspace
// machine (/exec), where the folder is one in the stand-in's home that comes back after a number
// of probes; the reload goes to the application's pages (app_events), under the process-wide rate
// limit; the heal's pauses are met in its timing.
class ExtensionHealTest : public workspace::testing::ExtensionClientTest {
 protected:
  struct World {
    std::mutex mutex;
    int gone_probes = 1;  // probes that find the folder gone before it is back; -1: never back
    std::filesystem::path folder;
    std::vector<json> reloads;
    int sleeps = 0;
  };

  void SetUp() override {
    ExtensionClientTest::SetUp();
    ext_ = &start_on(0);
    world_->folder = ext_->home() / "extensions/openai.chatgpt-1";
    answer_extension(json{{"path", world_->folder.string()}});
    td::test::fresh_reload_limit();
  }
  void TearDown() override {
    td::test::fresh_reload_limit();
    ExtensionClientTest::TearDown();
  }

  // What the extension answers to /extensions; none: it does not know the route.
  void answer_extension(const std::optional<json>& answer) {
    if (answer) {
      ext_->behave("/extensions", {{"status", 200}, {"body", answer->dump()}});
    } else {
      ext_->behave("/extensions");
    }
  }
  // The folder is on disk after `gone` probes have found it missing (at once for 0).
  void gone_for(int gone) {
    std::lock_guard lock(world_->mutex);
    world_->gone_probes = gone;
    std::filesystem::remove_all(world_->folder);
    if (gone == 0) std::filesystem::create_directories(world_->folder);
  }
  // The probe as a command that fails in the workspace.
  void fail_probe(const std::string& folder, const std::string& error) {
    const std::string command = *gate_extension_folder_probe(folder);
    const json failed = {{"stdout", ""}, {"stderr", error}, {"exitCode", 1}, {"timedOut", false}};
    ext_->behave("/exec", {{"commands", {{command, {{"status", 200}, {"body", failed.dump()}}}}}});
  }
  // The ids the extension was asked about, and the probes the workspace ran with their limits.
  Strings gets() const {
    Strings out;
    for (const json& r : ext_->requests_to("/extensions")) out.push_back(r.value("query", ""));
    return out;
  }
  Strings commands() const {
    Strings out;
    for (const json& r : ext_->requests_to("/exec")) {
      out.push_back(r["body"].value("command", "") + " " + std::to_string(r["body"].value("timeoutSec", 0)));
    }
    return out;
  }
  std::size_t logged(const std::string& line) const {
    const std::string all = env_.log();
    std::size_t n = 0;
    for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + line.size())) ++n;
    return n;
  }

  workspace::testing::StandIn* ext_ = nullptr;
  std::shared_ptr<World> world_ = std::make_shared<World>();
  // The application's pages the heal asks for the reload.
  AppEvents pages_{.emit = [w = world_](std::string_view event, const json& payload) {
    if (event != "reload-vscode-iframe") return true;
    std::lock_guard lock(w->mutex);
    w->reloads.push_back(payload);
    return true;
  }};
  // Each pause of the heal moves the heal's clock on by its length, so how many probes come before
  // the give-up does not hang on how fast a probe runs through the workspace; the folder is back
  // once the probes that were to miss it have run.
  testing::PacedClock clock_{[this](base::Duration) {
    std::lock_guard lock(world_->mutex);
    ++world_->sleeps;
    const int probed = static_cast<int>(ext_->requests_to("/exec").size());
    if (world_->gone_probes >= 0 && probed >= world_->gone_probes) std::filesystem::create_directories(world_->folder);
  }};
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // What the roads type through: the fixture's own, on the machine's clock.
  Delivery machine_delivery_{{.clock = base::system_clock(), .frames = test::ScriptedFrameBus::bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  NewThreads threads_{
      {.clock = clock_, .census = td::test::slot_census_run(), .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = td::test::slot_census_refresh(), .pages = pages_, .probes = testing::unknown_tab_probes()},
      {.heal = HealOptions{.first_wait = milliseconds(5), .probe_gap = milliseconds(5), .give_up = milliseconds(30)}}};
};

TEST_F(ExtensionHealTest, FolderProbeAsksTheExtensionThenTheWorkspace) {
  gone_for(0);
  const std::string folder = world_->folder.string();
  EXPECT_EQ(run(ai_extension_folder_present(process_extension_client(), workspace::EditorRoute{}, "openai.chatgpt")), (FolderVerdict{true, folder}));
  EXPECT_EQ(gets(), (Strings{"id=openai.chatgpt"}));
  EXPECT_EQ(commands(), (Strings{"test -d '" + folder + "' && echo TD-EXT-PRESENT || echo TD-EXT-GONE 8"}));
  gone_for(-1);
  EXPECT_EQ(run(ai_extension_folder_present(process_extension_client(), workspace::EditorRoute{}, "openai.chatgpt")), (FolderVerdict{false, folder}));

  // No verdict, and no command at all for what the gate refuses.
  struct Case {
    const char* what;
    std::optional<json> extension;
    std::optional<std::string> failure;
    std::size_t commands;
  };
  const Case cases[] = {
      {"no answer", std::nullopt, std::nullopt, 0},
      {"no path", json{{"id", "x"}}, std::nullopt, 0},
      {"quote in the folder", json{{"path", "/ext/a'b"}}, std::nullopt, 0},
      {"relative folder", json{{"path", "ext/a"}}, std::nullopt, 0},
      {"command failed", json{{"path", "/ext/a"}}, std::string("no"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answer_extension(c.extension);
    if (c.failure) fail_probe("/ext/a", *c.failure);
    const std::size_t before = commands().size();
    EXPECT_EQ(run(ai_extension_folder_present(process_extension_client(), workspace::EditorRoute{}, "openai.chatgpt")), std::nullopt);
    EXPECT_EQ(commands().size() - before, c.commands);
  }
}

TEST_F(ExtensionHealTest, NothingToHeal) {
  struct Case {
    const char* kind;
    bool answers;
    int gone_probes;
    std::size_t gets;
  };
  const Case cases[] = {
      {"antigravity", true, -1, 0},  // no extension id: no probe
      {"gpt", true, -1, 0},
      {"codex", false, -1, 1},       // no verdict: no reload, no wait
      {"kimi", true, 0, 1},          // present
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    answer_extension(c.answers ? std::optional<json>(json{{"path", world_->folder.string()}}) : std::nullopt);
    gone_for(c.gone_probes);
    const std::size_t before = gets().size();
    run(ai_heal_deleted_extension(threads_, c.kind));
    EXPECT_EQ(gets().size() - before, c.gets);
    EXPECT_TRUE(world_->reloads.empty());
    EXPECT_EQ(world_->sleeps, 0);
  }
  EXPECT_EQ(base::last_vscode_reload(), 0u) << "no reload was stamped";
}

TEST_F(ExtensionHealTest, GoneFolderReloadsOnceAndWaitsForTheEditor) {
  gone_for(2);  // the first check and the first probe after the reload
  run(ai_heal_deleted_extension(threads_, "codex"));
  ASSERT_EQ(world_->reloads.size(), 1u);
  EXPECT_EQ(world_->reloads[0], json({{"reason", "openai.chatgpt runs from a deleted folder"}}));
  EXPECT_NE(base::last_vscode_reload(), 0u) << "the reload passed the shared rate limit";
  EXPECT_EQ(commands().size(), 3u);
  const std::string folder = world_->folder.string();
  EXPECT_EQ(logged("[ai-threads] openai.chatgpt runs from " + folder +
                   ", which is no longer on disk (replaced by an update); reloading the editor before opening the tab"),
            1u);
  EXPECT_EQ(logged("[ai-threads] editor back after ~0s, running openai.chatgpt from " + folder), 1u);
}

TEST_F(ExtensionHealTest, RefusedReloadStillWaits) {
  // Another reload asked for just now holds the rate limit.
  ASSERT_TRUE(base::vscode_reload_permitted(45));
  gone_for(2);
  run(ai_heal_deleted_extension(threads_, "claude"));
  EXPECT_TRUE(world_->reloads.empty());
  EXPECT_EQ(commands().size(), 3u);  // the wait ran all the same
  EXPECT_EQ(logged("[ai-threads] editor back after ~0s, running anthropic.claude-code from " + world_->folder.string()),
            1u);
}

TEST_F(ExtensionHealTest, GoneForGoodGivesUpAndOpensAnyway) {
  gone_for(-1);
  run(ai_heal_deleted_extension(threads_, "kimi"));
  EXPECT_EQ(world_->reloads.size(), 1u);
  EXPECT_GT(commands().size(), 2u);
  EXPECT_EQ(logged("[ai-threads] editor did not come back with moonshot-ai.kimi-code on disk within 90s; opening "
                   "the tab anyway"),
            1u);
}

}  // namespace
}  // namespace td::ai
