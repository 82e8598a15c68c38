// Opening a new agent tab by its extension command: the watch for proof, Claude's second attempt,
// the Codex nonce and its "%3D" form, the Codex tab lookups, the tid parser and the settle tasks.
// The open runs against a stand-in editor (the workbench on the frame bus, the stand-in editor
// extension over loopback HTTP, the page listeners' ring) and meets its passes in its timing; the
// settle tasks run against an editor of their own in the same places, with shortened waits.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census_refresh.h"
#include "support/job_tables.h"
#include "core/ai/job_state/job_table.h"
#include "ai/labels/label_routes.h"
#include "core/ai/staged_labels.h"
#include "core/ai/tab_proofs.h"
#include "ai/tabs/group_placement.h"
#include "ai/tabs/tab_close.h"
#include "ai/tabs/tab_locate.h"
#include "core/ai/thread_cache.h"
#include "ai/labels/codex_tabs.h"
#include "ai/threads/new_tab_probes.h"
#include "ai/threads/new_thread.h"
#include "ai/threads/new_thread_command.h"
#include "ai/threads/new_threads.h"
#include "ai/threads/settle_tasks.h"
#include "base/json_read.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "codex_names_fake.h"
#include "new_tab_support.h"
#include "paced_clock.h"
#include "support/run_on_tasks.h"
#include "support/scripted_frame_bus.h"
#include "workspace/extension_standin.h"
#include "support/fresh_stores.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "ai/installed_session_scripts.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Resources = std::optional<std::vector<std::string>>;

using td::test::run_on_tasks;
TEST(TidPosition, ParsesUnsignedPartsWithAtMostOnePlus) {
  using Pos = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  const std::vector<std::pair<std::string, Pos>> cases = {
      {"g0t3", Pos({0, 3})},
      {"g12t0", Pos({12, 0})},
      {"g+1t+2", Pos({1, 2})},
      {"g18446744073709551615t1", Pos({18446744073709551615ull, 1})},
      {"g18446744073709551616t1", std::nullopt},
      {"g-1t2", std::nullopt},
      {"g++1t2", std::nullopt},
      {"g1", std::nullopt},
      {"gt2", std::nullopt},
      {"g1t", std::nullopt},
      {"g1t2x", std::nullopt},
      {"0t1", std::nullopt},
      {"gxt1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [tid, expected] : cases) EXPECT_EQ(ai_threads_tid_pos(tid), expected) << tid;
}

TEST(CodexNonce, APercentEncodedEqualsSignStillProvesTheNonce) {
  const std::string nonce = codex_panel_nonce(1734500000123);
  EXPECT_EQ(nonce, "velk=1734500000123");
  EXPECT_EQ(codex_panel_uri(nonce), "openai-codex://route/extension/panel/new?velk=1734500000123");
  for (const std::string form : {"velk%3D1734500000123", "velk%3d1734500000123", "velk=1734500000123"}) {
    const json answer{{"tabs", json::array({{{"resource", 7}},
                                             {{"resource", "openai-codex://route/extension/panel/new?" + form}}})}};
    const std::vector<std::string> resources = extension_tab_resources(answer);
    ASSERT_EQ(resources.size(), 1u) << form;
    EXPECT_TRUE(tab_list_proves_open(std::nullopt, resources, nonce)) << form;
    EXPECT_FALSE(tab_list_proves_open(std::nullopt, resources, codex_panel_nonce(1734500000124))) << form;
  }
  EXPECT_TRUE(extension_tab_resources(json{{"no", "tabs"}}).empty());
}

TEST(CodexNonce, TheOnePanelCarryingTheNonceIsNamedAsTheExtensionListsIt) {
  const std::string nonce = codex_panel_nonce(1734500000123);
  const std::string panel = "openai-codex://route/extension/panel/new?velk%3D1734500000123";
  const json other = {{"resource", "openai-codex://route/extension/panel/new?velk%3D1734500000124"}};
  const struct {
    const char* name;
    json answer;
    std::optional<std::string> found;
  } cases[] = {
      {"one", {{"tabs", json::array({other, {{"resource", 7}}, {{"resource", panel}}})}}, panel},
      {"none", {{"tabs", json::array({other})}}, std::nullopt},
      {"two", {{"tabs", json::array({{{"resource", panel}}, {{"resource", panel}}})}}, std::nullopt},
      {"no list", {{"no", "tabs"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(nonce_resource_in(c.answer, nonce), c.found) << c.name;
  EXPECT_EQ(nonce_resource_in(cases[0].answer, ""), std::nullopt);
}

TEST(CodexLookups, TheTabAtThePositionDecides) {
  const json answer{{"tabs",
                     json::array({{{"groupIndex", 0}, {"tabIndex", 1}, {"kind", "claude"}, {"resource", "webview-1"}},
                                  {{"groupIndex", 1}, {"tabIndex", 0}, {"resource", "openai-codex://route/local/abc"}},
                                  {{"groupIndex", 1.0}, {"tabIndex", 1}, {"resource", "openai-codex://route/local/x"}},
                                  {{"groupIndex", 2}, {"tabIndex", 0}, {"resource", "openai-codex://"}}})}};
  EXPECT_EQ(codex_resource_at(answer, 0, 1), std::nullopt);
  EXPECT_EQ(codex_resource_at(answer, 1, 0), "openai-codex://route/local/abc");
  EXPECT_EQ(codex_resource_at(answer, 1, 1), std::nullopt);
  EXPECT_EQ(codex_resource_at(answer, 2, 0), "openai-codex://");
  EXPECT_EQ(codex_resource_at(json::array(), 1, 0), std::nullopt);
  // A tid that does not parse asks nothing of the extension.
  for (const char* tid : {"gxt1", "g0t", "gt1", "0t1"}) EXPECT_EQ(run_on_tasks(codex_tab_resource(process_extension_client(), tid)), std::nullopt) << tid;
}

TEST(CodexLookups, ASavedConversationTabWinsOverANewPanelThatResolvesToIt) {
  const std::string sid = "0b6e1f1a-8c1d-4d8e-9a55-3a4b2c1d0e9f";
  std::vector<std::string> resolved;
  testing_fakes::CodexNamesFake codex{[&](const json& request) {
    const std::string resource = request.value("resource", "");
    resolved.push_back(resource);
    EXPECT_EQ(request.value("resolve_only", false), true);
    if (resource.ends_with("=1")) return json{{"ok", true}, {"id", "another"}};
    return json{{"ok", true}, {"id", sid}};
  }};
  auto tab = [](int g, int t, std::string resource) {
    return json{{"kind", "codex"}, {"groupIndex", g}, {"tabIndex", t}, {"resource", std::move(resource)}};
  };
  const std::string panel = "openai-codex://route/extension/panel/new?velk";
  json answer{{"tabs", json::array({tab(0, 0, panel + "=1"), tab(0, 1, panel + "%3D2"),
                                    tab(1, 3, "openai-codex://route/local/" + sid)})}};
  EXPECT_EQ(run_on_tasks(codex_tid_in(testing::installed_session_scripts(), answer, sid)), "g1t3");
  EXPECT_TRUE(resolved.empty());

  answer["tabs"].erase(2);
  EXPECT_EQ(run_on_tasks(codex_tid_in(testing::installed_session_scripts(), answer, sid)), "g0t1");
  EXPECT_EQ(resolved, (std::vector<std::string>{panel + "=1", panel + "%3D2"}));
  EXPECT_EQ(run_on_tasks(codex_tid_in(testing::installed_session_scripts(), json{{"tabs", json::array({tab(0, 0, "openai-codex://route/local/other")})}}, sid)),
            std::nullopt);
}

// The editor as the open and its settle task reach it: the workbench page on the frame bus (its
// active group, its tab list, the settle's tab strip and the group move's look for the tab), the
// agents' commands over real HTTP at the stand-in editor extension, the page listeners' events in
// the ring, and the extension's tab probes. The tabs follow the commands the extension ran, by the
// rules the test sets.
// A scripted editor served at code-server's address, its commands taken by `at`.
template <class ScriptedEditor>
void serve_editor(ScriptedEditor& editor, const workspace::testing::StandIn* at) {
  std::lock_guard lock(editor.mutex);
  editor.url = fmt::format("http://localhost:{}/?folder=/home/velk/project", base::get_runtime_ports().code_server);
  editor.extension = at;
}

struct Editor {
  std::mutex mutex;
  std::string url;
  const workspace::testing::StandIn* extension = nullptr;
  std::size_t commands_before = 0;                // the extension's commands before this open
  std::vector<std::string> shown{"file:///a.txt"};  // the tabs before any command
  bool workbench_answers = true;                  // its tab list; flips once the nonce was found
  bool answers_after_nonce = false;
  std::optional<std::size_t> kind_count = 1;      // before any command
  std::vector<std::string> rejected;              // commands the extension refuses
  std::optional<std::string> codex_reply;         // vscode.openWith's own answer, when not the usual
  int claude_opens_on_attempt = 0;                // 0: never opens a tab
  bool kimi_opens = false;
  std::optional<int> event_on_pause;              // a tab_opened event once the watch paused so often
  std::string event_label;
  int pauses = 0;
  int tab_reads = 0;
  int strips = 0;                                 // the settle's looks at the tab strip

  // The commands the extension ran in this open, with their request bodies.
  std::vector<json> ran() const {
    const auto all = extension->requests_to("/command");
    return {all.begin() + std::ptrdiff_t(std::min(commands_before, all.size())), all.end()};
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> names;
    for (const json& r : ran()) names.push_back(r["body"].value("command", ""));
    return names;
  }
  bool refused(const std::string& command) const {
    return std::ranges::find(rejected, command) != rejected.end() ||
           (command == "vscode.openWith" && codex_reply && codex_reply->contains("\"error\""));
  }
  // The tabs and the kind's count once the commands ran.
  std::pair<std::vector<std::string>, std::optional<std::size_t>> tabs() const {
    std::vector<std::string> now = shown;
    std::optional<std::size_t> count = kind_count;
    int claude_attempts = 0;
    for (const json& r : ran()) {
      const std::string command = r["body"].value("command", "");
      if (refused(command)) continue;
      std::optional<std::string> opened;
      if (command == "vscode.openWith") {
        const std::string uri = r["body"]["args"][0]["__uri"];
        opened = uri.substr(0, uri.find('=')) + "%3D" + uri.substr(uri.find('=') + 1);
      } else if (command == "claude-vscode.editor.open") {
        if (++claude_attempts == claude_opens_on_attempt) opened = "webview-panel/claude-" + std::to_string(claude_attempts);
      } else if (command != "kimi.openInTab" || kimi_opens) {
        opened = "webview-panel/" + command;
      }
      if (!opened) continue;
      now.push_back(*opened);
      if (count) ++*count;
    }
    return {now, count};
  }
  // How the extension answers the commands this open may run.
  json command_answers() const {
    json answers = json::object();
    for (const std::string& command : rejected) {
      answers[command] = {{"status", 200}, {"body", R"({"ok":false,"error":"connection refused"})"}};
    }
    if (codex_reply) answers["vscode.openWith"] = {{"status", 200}, {"body", *codex_reply}};
    return answers;
  }

  std::vector<webview::FrameEval> answer(const std::string& script) {
    std::lock_guard lock(mutex);
    std::string value;
    if (script == "location.href") {
      value = url;
    } else if (script == active_group_script()) {
      value = "0";
    } else if (script == tab_resources_script()) {
      ++tab_reads;
      if (workbench_answers) value = json(tabs().first).dump();  // else no list at all
    } else if (script == settle_strip_script(0)) {
      ++strips;
      value = "[]";
    } else if (const std::string none = tab_locate_script(""); script.starts_with(none.substr(0, none.size() - 9))) {
      value = "0,1";  // every tab sits in the first of one group
    }
    return {{.origin = url.substr(0, url.find("/?")), .url = url, .value = value, .ctx = 1, .ok = true}};
  }
  // The watch's pause: the page listeners report the new tab at the pause the test names, at
  // `now_ms` on the open's clock.
  void pause(std::uint64_t now_ms) {
    std::lock_guard lock(mutex);
    if (++pauses == event_on_pause) {
      ai_threads_dom_events_push(td::ai::process_thread_cache(), json{{"event", "tab_opened"}, {"label", event_label}, {"received_ms", now_ms}});
    }
  }
};

class NewTabOpenTest : public workspace::testing::ExtensionClientTest {
 protected:
  // The watch's passes are the only waits of a millisecond; the settle task's take two.
  static NewThreads::Options quick_options() {
    NewThreads::Options options;
    options.watch.quick_pass = 1ms;
    options.watch.slow_pass = 1ms;
    options.watch.retry_pass = 1ms;
    options.settle = SettleOptions{2ms, 2ms, 2ms, 2ms};
    return options;
  }
  void remake(NewThreads::Options options) {
    threads_ = std::make_unique<NewThreads>(
        NewThreads::Boundaries{.clock = clock_, .census = td::test::slot_census_run(), .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = testing::counting_census_refresh(refreshes_), .probes = probes_},
        std::move(options));
  }
  void SetUp() override {
    ExtensionClientTest::SetUp();
    ext_ = &start_on(0);
    serve_editor(*editor_, ext_);
  }
  void TearDown() override {
    clear_staged();
    td::test::fresh_thread_cache();
    ExtensionClientTest::TearDown();
  }
  std::string log_text() const { return workspace::testing::read_file(env_.log_path()); }

  static void clear_staged() { testing::clear_staged_labels(); }
  static void stage(const std::string& key, const std::string& kind) { testing::stage_label(key, kind, base::system_clock().unix_ms()); }
  static std::optional<StagedLabel> staged(const std::string& key) { return testing::staged_label(key); }

  NewThreadRequest request(std::string kind) {
    NewThreadRequest r;
    r.kind = std::move(kind);
    return r;
  }
  // One open, and the settle task it left, on the editor as the test set it.
  std::optional<json> open(NewThreadRequest r) {
    {
      std::lock_guard lock(editor_->mutex);
      editor_->commands_before = ext_->requests_to("/command").size();
      editor_->pauses = 0;
      editor_->event_label = r.kind == "kimi" ? "Kimi Code" : r.kind;
    }
    ext_->behave("/command", {{"commands", editor_->command_answers()}});
    td::test::fresh_thread_cache();
    ai_threads_cache_put(td::ai::process_thread_cache(), json{{"ok", true}, {"groups", json::array()}}, machine_delivery_.clock());  // no chat threads: home is the active group
    const bool fast = r.fast && !r.staged_key;
    const int refreshed = refreshes_->load();
    std::optional<std::expected<json, Refusal>> outcome = run_on_tasks(open_by_extension_command(*threads_, std::move(r)));
    std::optional<json> answer;
    if (outcome) answer = answer_of(std::move(*outcome));
    // A proved tab leaves a settle task, which ends in a census refresh.
    if (answer && base::json_true(*answer, "ok") && !fast) {
      EXPECT_TRUE(workspace::testing::eventually([&] { return refreshes_->load() > refreshed; })) << "no settle task";
    }
    return answer;
  }
  // The workbench tab list reads of the open itself: each settle reads it once before its strip.
  int open_reads() {
    std::lock_guard lock(editor_->mutex);
    return editor_->tab_reads - editor_->strips;
  }

  workspace::testing::StandIn* ext_ = nullptr;
  std::shared_ptr<Editor> editor_ = std::make_shared<Editor>();
  // The watch's pauses reach the test's editor, which shows the new tab at the pause it names.
  testing::PacedClock clock_{[this, e = editor_](base::Duration pause) {
    if (pause == 1ms) e->pause(clock_.unix_ms());
  }};
  // The census refreshes the settle tasks start, counted.
  std::shared_ptr<std::atomic<int>> refreshes_ = std::make_shared<std::atomic<int>>(0);
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // What the roads type through: the fixture's own, on the machine's clock.
  Delivery machine_delivery_{{.clock = base::system_clock(), .frames = test::ScriptedFrameBus::bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  test::ScriptedFrameBus frames_{[e = editor_](const std::string& script) { return e->answer(script); }};
  // All three probes, a whole table, handed to the owner where the program hands the extension's.
  NewTabProbes probes_ = [e = editor_] {
    NewTabProbes probes;
    probes.nonce_tab_open = [e](std::optional<std::string> nonce) -> boost::asio::awaitable<bool> {
      std::lock_guard lock(e->mutex);
      std::vector<std::string> decoded;
      for (const std::string& tab : e->tabs().first) {
        decoded.push_back(extension_tab_resources(json{{"tabs", {{{"resource", tab}}}}}).front());
      }
      const bool found = nonce && tab_list_proves_open(std::nullopt, decoded, nonce);
      if (found && e->answers_after_nonce) e->workbench_answers = true;
      co_return found;
    };
    probes.ai_kind_tab_count = [e](std::string) -> boost::asio::awaitable<std::optional<std::size_t>> {
      std::lock_guard lock(e->mutex);
      co_return e->tabs().second;
    };
    probes.ai_kind_tabs_grew = [e](std::optional<std::size_t> before,
                                   std::string) -> boost::asio::awaitable<bool> {
      std::lock_guard lock(e->mutex);
      const auto count = e->tabs().second;
      co_return before && count && *count > *before;
    };
    return probes;
  }();
  std::unique_ptr<NewThreads> threads_ = std::make_unique<NewThreads>(
      NewThreads::Boundaries{.clock = clock_, .census = td::test::slot_census_run(), .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = testing::counting_census_refresh(refreshes_), .probes = probes_}, quick_options());
};

TEST_F(NewTabOpenTest, CodexOpensItsPanelWithTheNonceAndTheTabListProvesIt) {
  stage("key-1", "codex");
  NewThreadRequest r = request("codex");
  r.staged_key = "key-1";
  r.name = "n";
  const std::optional<json> answer = open(r);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_EQ((*answer)["result"]["via"], "extension command (chatgpt.newCodexPanel, via tab list)");
  EXPECT_EQ((*answer)["sid"], nullptr);
  EXPECT_EQ((*answer)["tid"], nullptr);
  EXPECT_EQ((*answer)["staged"], staged_answer(std::string("key-1"), "n", {}, false));
  EXPECT_EQ((*answer)["_hints"]["related"], json::array({"/ai-threads/run-prompt", "/ai-threads"}));
  const std::vector<json> ran = editor_->ran();
  ASSERT_EQ(ran.size(), 1u);
  const json& body = ran[0]["body"];
  EXPECT_EQ(body["command"], "vscode.openWith");
  EXPECT_EQ(body["nowait"], true);
  const std::string uri = body["args"][0]["__uri"];
  EXPECT_TRUE(uri.starts_with("openai-codex://route/extension/panel/new?velk=")) << uri;
  EXPECT_EQ(body["args"][1], "chatgpt.conversationEditor");
  EXPECT_EQ(body["args"][2], json({{"preview", false}}));
  EXPECT_TRUE(log_text().contains("[ai-threads] new codex: opened a fresh agent panel via vscode.openWith ({\"ok\": true"));
  // The settle task took the request: it looked for the nonce's tab (only a Codex open with a
  // staged name has one to look for), then told the panel from the tab that was there before,
  // bound the name to it and kept it in the home group.
  const std::string panel = editor_->tabs().first.back();
  EXPECT_EQ(ext_->requests_to("/tabs").size(), 1u);
  ASSERT_TRUE(staged("key-1"));
  EXPECT_EQ(staged("key-1")->res, panel);
  EXPECT_TRUE(log_text().contains("[ai-threads] new codex: staged name/tags bound to the new tab " + panel)) << log_text();
  EXPECT_TRUE(log_text().contains("[ai-threads] new codex: placed " + panel + " into the human's group 0 (already there)"))
      << log_text();
}

TEST_F(NewTabOpenTest, WithoutAWorkbenchTheNonceCensusProvesCodex) {
  // The workbench's list answers only once the nonce proved the tab: the settle then reads it, but
  // had no list from before to tell the new tab from the old one.
  editor_->workbench_answers = false;
  editor_->answers_after_nonce = true;
  const std::optional<json> answer = open(request("codex"));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"]["via"], "extension command (chatgpt.newCodexPanel, via velk-vscode tab census)");
  EXPECT_TRUE(log_text().contains("[ai-threads] new codex: placed file:///a.txt into the human's group 0")) << log_text();
  EXPECT_FALSE(log_text().contains("closed the extra"));
}

TEST_F(NewTabOpenTest, AnErrorInTheOpenWithReplyFallsBackToTheNewPanelCommand) {
  // The extension client turns an answer naming an error into a refusal.
  editor_->codex_reply = "{\"error\":\"" + std::string(300, 'x') + "\"}";
  const std::optional<json> answer = open(request("codex"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(editor_->commands(), (std::vector<std::string>{"vscode.openWith", "chatgpt.newCodexPanel"}));
  EXPECT_EQ((*answer)["result"]["via"], "extension command (chatgpt.newCodexPanel, via tab list)");
  const std::string expected = "[ai-threads] new codex: vscode.openWith refused (velk-vscode refused vscode.openWith: " +
                               editor_->codex_reply->substr(0, 300) + "); falling back to chatgpt.newCodexPanel";
  EXPECT_TRUE(log_text().contains(expected)) << log_text();
}

TEST_F(NewTabOpenTest, AnEventAFewPassesInProvesTheTabBeforeAnyHeavierCheck) {
  editor_->event_on_pause = 2;
  const std::optional<json> answer = open(request("kimi"));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"]["via"], "extension command (kimi.openInTab, via dom event)");
  EXPECT_EQ(open_reads(), 1);  // only the list before the command
  EXPECT_EQ(editor_->pauses, 2);
}

TEST_F(NewTabOpenTest, TheSlowPhaseRunsTenPassesWhenTheCountIsKnownElseFour) {
  for (const bool counted : {true, false}) {
    editor_->tab_reads = 0;
    editor_->kind_count = counted ? std::optional<std::size_t>(1) : std::nullopt;
    // Kimi's command is accepted but opens nothing: no proof, and the caller's fallback runs.
    EXPECT_EQ(open(request("kimi")), std::nullopt);
    EXPECT_EQ(open_reads(), 1 + 4 + (counted ? 10 : 4)) << counted;
  }
  // No settle task: it would have looked at the tab strip.
  EXPECT_EQ(editor_->strips, 0);
  EXPECT_FALSE(log_text().contains("placed"));
}

TEST_F(NewTabOpenTest, ALateProofSaysSo) {
  NewThreads::Options options = quick_options();
  options.watch.quick_passes = 4;
  remake(std::move(options));
  editor_->event_on_pause = 9;
  const std::optional<json> answer = open(request("kimi"));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"]["via"], "extension command (kimi.openInTab, confirmed late via dom event)");
}

TEST_F(NewTabOpenTest, ClaudeTriesOnceMoreAndSettlesWithoutClosingTabs) {
  editor_->claude_opens_on_attempt = 2;
  editor_->kind_count = std::nullopt;
  NewThreadRequest r = request("claude");
  r.from_default = true;
  const std::optional<json> answer = open(r);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (json{{"ok", true},
                           {"type", "claude"},
                           {"from_default", true},
                           {"staged", nullptr},
                           {"result",
                            {{"ok", true},
                             {"via", "extension command (claude-vscode.editor.open, after newConversation opened nothing)"}}}}));
  // The settle of Claude's second attempt: it keeps the new tab home and never weighs the strip to
  // close another.
  EXPECT_EQ(editor_->strips, 0);
  EXPECT_TRUE(log_text().contains("[ai-threads] new claude: placed webview-panel/claude-2 into the human's group 0"))
      << log_text();
  EXPECT_TRUE(log_text().contains("[ai-threads] new claude: newConversation opened nothing, editor.open did"));
}

TEST_F(NewTabOpenTest, ClaudeFailsWithoutAnyKeyboardFallbackAndDropsTheStagedName) {
  struct Case {
    bool rejected;
    std::string detail;
  };
  for (const Case& c :
       {Case{false, "claude-vscode.editor.open produced no tab, twice"},
        Case{true, R"(the extension command was rejected: velk-vscode refused claude-vscode.editor.open: {"ok":false,"error":"connection refused"})"}}) {
    editor_->rejected = c.rejected ? std::vector<std::string>{"claude-vscode.editor.open"} : std::vector<std::string>{};
    editor_->kind_count = c.rejected ? std::nullopt : std::optional<std::size_t>(2);
    stage("key-2", "claude");
    NewThreadRequest r = request("claude");
    r.staged_key = "key-2";
    const std::optional<json> answer = open(r);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], false);
    EXPECT_EQ((*answer)["error"], "could not open a new Claude conversation: " + c.detail +
                                      ". The workbench may still be loading; try again in a moment.");
    EXPECT_EQ((*answer)["via"], "extension command (no fallback for claude)");
    EXPECT_TRUE((*answer)["_hints"]["note"].get<std::string>().starts_with("The Ctrl+Shift+Escape keybinding fallback"));
    EXPECT_EQ(editor_->commands(), (std::vector<std::string>{"claude-vscode.editor.open", "claude-vscode.editor.open"}));
    EXPECT_FALSE(staged("key-2")) << "the staged name was dropped";
    const std::string counts = c.rejected ? "(claude tabs before None, now None)" : "(claude tabs before Some(2), now Some(2))";
    EXPECT_TRUE(log_text().contains(c.detail + "; NOT falling back to the Ctrl+Shift+Escape chord (it has killed the process) " + counts))
        << log_text();
  }
  EXPECT_EQ(editor_->strips, 0);
  EXPECT_FALSE(log_text().contains("placed"));
}

TEST_F(NewTabOpenTest, FastModeAnswersFromTheCommandAloneUnlessSomethingIsStaged) {
  editor_->rejected = {"claude-vscode.editor.open"};
  NewThreadRequest r = request("claude");
  r.fast = true;
  std::optional<json> answer = open(r);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (json{{"ok", false},
                           {"type", "claude"},
                           {"fast", true},
                           {"via", "extension command (fast, no DOM watch)"},
                           {"sid", nullptr},
                           {"tid", nullptr},
                           {"error", R"(velk-vscode refused claude-vscode.editor.open: {"ok":false,"error":"connection refused"})"}}));
  EXPECT_EQ(editor_->commands().size(), 1u);
  EXPECT_EQ(editor_->tab_reads, 0);

  r = request("kimi");
  r.fast = true;
  answer = open(r);
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_EQ((*answer)["error"], nullptr);
  EXPECT_EQ(editor_->strips, 0) << "no settle task";

  // A staged name needs the watch and the settle task, so fast mode gives way.
  editor_->event_on_pause = 1;
  stage("key-3", "kimi");
  r.staged_key = "key-3";
  answer = open(r);
  EXPECT_EQ((*answer)["result"]["via"], "extension command (kimi.openInTab, via dom event)");
  EXPECT_EQ(editor_->strips, 1) << "one settle task";
}

// The settle task's editor, where the task reaches it: the workbench page on the frame bus shows
// the test's tab list and strip answer, where each tab sits (every tab in the first of two groups
// until a move command the extension ran takes the tab last clicked one group on) and no close
// control for any tab; the extension lists the tabs the test gave it (for the Codex nonce) and
// runs the move commands. What the task did to the editor is kept in order: "place:<tab>" at its
// group move's first look for the tab, "close:<tab>" at a click on its close control, "census" at
// the closing refresh.
struct SettleEditor {
  std::mutex mutex;
  std::string url;
  const workspace::testing::StandIn* extension = nullptr;
  std::size_t commands_seen = 0;
  std::optional<std::vector<std::string>> tabs;
  std::optional<std::string> strip;
  std::string last_strip;  // the strip script the workbench ran last
  std::map<std::string, std::int64_t> groups;  // the tabs a move took out of the first group
  std::string clicked;
  std::set<std::string> looked_for;
  std::vector<std::string> events;

  void note(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  // The move commands the extension ran since the last look, acted on in order.
  void run_commands() {
    const auto commands = extension->requests_to("/command");
    for (; commands_seen < commands.size(); ++commands_seen) {
      const std::string command = commands[commands_seen]["body"].value("command", "");
      if (command.ends_with("NextGroup")) ++groups[clicked];
      if (command.ends_with("PreviousGroup")) --groups[clicked];
    }
  }
  std::vector<webview::FrameEval> answer(const std::string& script) {
    static const std::string strip_call = settle_strip_script(0);
    static const std::string strip_source = strip_call.substr(0, strip_call.size() - 3);  // without "(0)"
    std::lock_guard lock(mutex);
    run_commands();
    std::string value;
    if (script == "location.href") {
      value = url;
    } else if (script == tab_resources_script()) {
      if (tabs) value = json(*tabs).dump();  // else no list at all
    } else if (script.starts_with(strip_source)) {
      last_strip = script;
      value = strip.value_or("");
    } else if (script == tab_count_script()) {
      value = std::to_string(tabs ? tabs->size() : 0);
    }
    for (const std::string& tab : tabs.value_or(std::vector<std::string>{})) {
      if (script == tab_locate_script(tab)) {
        if (looked_for.insert(tab).second) events.push_back("place:" + tab);
        value = fmt::format("{},2", groups[tab]);
      } else if (script == group_tab_click_script(tab)) {
        clicked = tab;
        value = "clicked";
      } else if (script == group_tab_active_script(tab)) {
        value = clicked == tab ? "yes" : "no";
      } else if (script == tab_close_script(tab)) {
        events.push_back("close:" + tab);
      }
    }
    return {{.origin = url.substr(0, url.find("/?")), .url = url, .value = value, .ctx = 1, .ok = true}};
  }
};

// The settle task against that editor, its staged label "key" of a Codex tab staged afresh for each
// run; the census it ends in answers nothing.
class SettleTaskTest : public workspace::testing::ExtensionClientTest {
 protected:
  void SetUp() override {
    ExtensionClientTest::SetUp();
    ext_ = &start_on(0);
    serve_editor(*editor_, ext_);
  }
  void TearDown() override {
    testing::clear_staged_labels();
    ExtensionClientTest::TearDown();
  }

  SettleRequest request(bool claude_path = false) {
    SettleRequest r;
    r.kind = "codex";
    r.staged_key = "key";
    r.resources_before = {"file:///a.txt", "new"};
    r.before_read = true;
    r.home_group = 1;
    r.claude_path = claude_path;
    return r;
  }
  // What the task did to the editor: the test's list of tabs shown, the strip's answer and the
  // extension's tab list (its rows' resources) as the test set them.
  void show(std::optional<std::vector<std::string>> tabs, std::optional<std::string> strip = std::nullopt) {
    std::lock_guard lock(editor_->mutex);
    editor_->tabs = std::move(tabs);
    editor_->strip = std::move(strip);
  }
  void list_in_extension(const std::vector<std::string>& resources) {
    json rows = json::array();
    for (const std::string& resource : resources) {
      rows.push_back({{"groupIndex", 0}, {"tabIndex", rows.size()}, {"kind", "codex"}, {"resource", resource}});
    }
    const auto peers = workspace::testing::TestMachine::shared().peers();
    const auto set = workspace::extension_exchange(*peers, workspace::ExtensionExchange{
        .method = "POST", .port = ext_->port(), .path = "/__standin/tabs", .json_body = json{{"tabs", rows}}.dump(),
        .total_limit = 5000ms});
    ASSERT_TRUE(set && set->status == 200) << (set ? set->body : set.error().text);
  }
  std::vector<std::string> settle(SettleRequest r) {
    prepare();
    run_on_tasks(settle_new_tab(threads_, std::move(r)));
    std::lock_guard lock(editor_->mutex);
    return editor_->events;
  }
  void prepare() {
    testing::clear_staged_labels();
    testing::stage_label("key", "codex", base::system_clock().unix_ms());
    std::lock_guard lock(editor_->mutex);
    editor_->events.clear();
    editor_->looked_for.clear();
    editor_->groups.clear();
    editor_->clicked.clear();
    editor_->last_strip.clear();
    editor_->commands_seen = ext_->requests_to("/command").size();
  }
  static std::optional<std::string> bound() {
    const auto label = testing::staged_label("key");
    return label ? label->res : std::nullopt;
  }
  std::string log_text() const { return workspace::testing::read_file(env_.log_path()); }

  workspace::testing::StandIn* ext_ = nullptr;
  std::shared_ptr<SettleEditor> editor_ = std::make_shared<SettleEditor>();
  test::ScriptedFrameBus frames_{[e = editor_](const std::string& script) { return e->answer(script); }};
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // What the roads type through: the fixture's own, on the machine's clock.
  Delivery machine_delivery_{{.clock = base::system_clock(), .frames = test::ScriptedFrameBus::bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  NewThreads threads_{{.clock = base::system_clock(), .census = td::test::slot_census_run(), .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = [e = editor_] {
                         auto refused = [e]() -> boost::asio::awaitable<json> {
                           e->note("census");
                           co_return json{{"ok", false}};
                         };
                         return CensusRefreshSource{td::ai::process_thread_cache(), refused, refused};
                       }()},
                      {.settle = SettleOptions{1ms, 1ms, 1ms, 1ms}}};
};

TEST(SettleChoice, TheFirstNewTabInTheHomeGroupElseTheFirst) {
  const std::string strip = R"([{"r":"a","a":false},{"r":"b","a":true},{"r":"c","a":true}])";
  EXPECT_EQ(settle_choice({"a", "b", "c"}, strip), "b");
  EXPECT_EQ(settle_choice({"a", "c"}, strip), "c");
  EXPECT_EQ(settle_choice({"a", "c"}, R"([{"r":"c","a":1}])"), "a");
  EXPECT_EQ(settle_choice({"a"}, "not json"), "a");
  EXPECT_EQ(settle_choice({"a"}, std::nullopt), "a");
  EXPECT_EQ(settle_choice({}, strip), std::nullopt);
  EXPECT_TRUE(settle_strip_script(-3).ends_with("})(0)"));
  EXPECT_TRUE(settle_strip_script(2).ends_with("})(2)"));
}

TEST(SettleChoice, PlacementOutcomeWords) {
  EXPECT_EQ(placement_outcome(json{{"moved", true}}), "moved");
  EXPECT_EQ(placement_outcome(json{{"moved", false}, {"already_there", true}}), "already there");
  EXPECT_EQ(placement_outcome(json{{"moved", false}, {"error", "tab gone"}}), "tab gone");
  EXPECT_EQ(placement_outcome(json{{"moved", false}, {"reason", "tab not found"}}), "not moved");
}

TEST_F(SettleTaskTest, OneNewTabTakesTheStagedNameAndMovesHome) {
  show(std::vector<std::string>{"file:///a.txt", "new", "x"});
  EXPECT_EQ(settle(request()), (std::vector<std::string>{"place:x", "census"}));
  EXPECT_EQ(bound(), "x");
  EXPECT_TRUE(editor_->last_strip.ends_with("})(1)"));
  EXPECT_TRUE(ext_->requests_to("/tabs").empty()) << "no nonce to look for";
  const std::string log = log_text();
  const auto bound_at = log.find("[ai-threads] new codex: staged name/tags bound to the new tab x");
  const auto placed_at = log.find("[ai-threads] new codex: placed x into the human's group 1 (moved)");
  ASSERT_NE(bound_at, std::string::npos) << log;
  ASSERT_NE(placed_at, std::string::npos) << log;
  EXPECT_LT(bound_at, placed_at) << "the name is bound before the move";
}

TEST_F(SettleTaskTest, TwoNewTabsDropTheNameKeepTheHomeOneAndCloseTheOther) {
  show(std::vector<std::string>{"c", "file:///a.txt", "b"},
       R"([{"r":"c","a":false},{"r":"file:///a.txt","a":true},{"r":"b","a":true}])");
  EXPECT_EQ(settle(request()), (std::vector<std::string>{"place:b", "close:c", "census"}));
  EXPECT_FALSE(testing::staged_label("key")) << "the staged name was dropped";
  EXPECT_TRUE(log_text().contains("[ai-threads] new codex: 2 new tabs appeared; staged name/tags dropped"));
  EXPECT_TRUE(log_text().contains("[ai-threads] new codex: the extension opened 2 tabs, closed the extra c (ok=false)"));
}

TEST_F(SettleTaskTest, UnknownBeforeListBindsAndClosesNothingButStillMoves) {
  show(std::vector<std::string>{"c", "b"});
  SettleRequest r = request();
  r.before_read = false;
  r.resources_before.clear();
  EXPECT_EQ(settle(r), (std::vector<std::string>{"place:c", "census"}));
  EXPECT_EQ(bound(), std::nullopt);
  EXPECT_TRUE(testing::staged_label("key")) << "nor dropped";
}

TEST_F(SettleTaskTest, AnUnreadableTabListGoesStraightToTheCensus) {
  show(std::nullopt);
  EXPECT_EQ(settle(request()), std::vector<std::string>{"census"});
  EXPECT_EQ(bound(), std::nullopt);
  SettleRequest r = request();
  r.keep = false;
  show(std::vector<std::string>{"x"});
  EXPECT_EQ(settle(r), std::vector<std::string>{"census"});
  EXPECT_EQ(bound(), "x");
}

TEST_F(SettleTaskTest, TheClaudePathBindsOnlyASingleNewTabAndClosesNone) {
  show(std::vector<std::string>{"new", "p", "q"});
  EXPECT_EQ(settle(request(true)), (std::vector<std::string>{"place:p", "census"}));
  EXPECT_EQ(bound(), std::nullopt);
  EXPECT_TRUE(editor_->last_strip.empty()) << "no strip is weighed";
  show(std::vector<std::string>{"new", "p"});
  EXPECT_EQ(settle(request(true)), (std::vector<std::string>{"place:p", "census"}));
  EXPECT_EQ(bound(), "p");
}

TEST_F(SettleTaskTest, ACodexPanelsLabelWaitsOnTheAddressItsNonceFound) {
  // The panel is "new" in the workbench, beside the blank tab that was there: only its nonce names
  // it among the extension's panels.
  const std::string panel = "openai-codex://route/extension/panel/new?velk%3D17";
  SettleRequest r = request();
  r.nonce = "velk=17";
  list_in_extension({"openai-codex://route/extension/panel/new?velk%3D18", panel});
  show(std::vector<std::string>{"file:///a.txt", "new", "new"});
  EXPECT_EQ(settle(r), std::vector<std::string>{"census"});
  EXPECT_EQ(bound(), panel);
  EXPECT_EQ(ext_->requests_to("/tabs").size(), 1u);
  // Without the panel in the extension's list a single new tab the workbench names is taken as before.
  list_in_extension({"openai-codex://route/extension/panel/new?velk%3D18"});
  show(std::vector<std::string>{"file:///a.txt", "new", "x"});
  EXPECT_EQ(settle(r), (std::vector<std::string>{"place:x", "census"}));
  EXPECT_EQ(bound(), "x");
  EXPECT_EQ(ext_->requests_to("/tabs").size(), 2u);
}

TEST_F(SettleTaskTest, TheSpawnedTasksEndInACensus) {
  show(std::vector<std::string>{"x"});
  prepare();
  spawn_settle_new_tab(threads_, request());
  refresh_census_soon(threads_);
  ASSERT_TRUE(base::wait_for_spawned_tasks(std::chrono::seconds(10)));
  std::lock_guard lock(editor_->mutex);
  EXPECT_EQ(std::ranges::count(editor_->events, "census"), 2);
}

}  // namespace
}  // namespace td::ai
