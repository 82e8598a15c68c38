// Opening a new agent tab by its extension command: the watch for proof, Claude's second attempt,
// the Codex nonce and its "%3D" form, the Codex tab lookups, the tid parser and the settle tasks,
// each with fake editor steps and shortened waits.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/labels/label_routes.h"
#include "ai/tab_proofs.h"
#include "ai/threads/new_tab_probes.h"
#include "ai/threads/new_thread.h"
#include "ai/threads/new_thread_command.h"
#include "ai/threads/settle_tasks.h"
#include "base/tasks.h"
#include "codex_names_fake.h"
#include "shell/temp_dir.h"
#include "support/run_on_tasks.h"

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
  for (const char* tid : {"gxt1", "g0t", "gt1", "0t1"}) EXPECT_EQ(run_on_tasks(codex_tab_resource(tid)), std::nullopt) << tid;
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
  EXPECT_EQ(run_on_tasks(codex_tid_in(answer, sid)), "g1t3");
  EXPECT_TRUE(resolved.empty());

  answer["tabs"].erase(2);
  EXPECT_EQ(run_on_tasks(codex_tid_in(answer, sid)), "g0t1");
  EXPECT_EQ(resolved, (std::vector<std::string>{panel + "=1", panel + "%3D2"}));
  EXPECT_EQ(run_on_tasks(codex_tid_in(json{{"tabs", json::array({tab(0, 0, "openai-codex://route/local/other")})}}, sid)),
            std::nullopt);
}

// The editor as the open and the settle tasks see it, scripted by the test.
struct FakeEditor {
  std::mutex mutex;
  std::uint64_t now = 1'000'000;
  std::vector<std::string> tabs{"file:///a.txt"};
  bool workbench_answers = true;
  std::optional<std::size_t> kind_count = 1;
  std::vector<std::string> commands;              // as run, in order
  std::vector<std::string> rejected;              // commands that fail
  std::string codex_reply = "{\"ok\":true}";
  int claude_opens_on_attempt = 0;                // 0: never opens a tab
  std::optional<std::uint64_t> event_at;          // a tab_opened event from this moment on
  bool kimi_opens = false;
  int tab_reads = 0;
  std::vector<SettleRequest> settles;
  std::vector<std::string> dropped;

  void open_tab(const std::string& resource) {
    tabs.push_back(resource);
    if (kind_count) ++*kind_count;
  }
};

class NewTabOpenTest : public ::testing::Test {
 protected:
  static NewTabWatchTiming quick_timing() {
    NewTabWatchTiming timing;
    timing.quick_pass = 1ms;
    timing.slow_pass = 1ms;
    timing.retry_pass = 1ms;
    return timing;
  }
  std::string log_text() const { return testing_support::read_text(dir_.path() / "test.log"); }

  NewThreadRequest request(std::string kind) {
    NewThreadRequest r;
    r.kind = std::move(kind);
    return r;
  }
  std::optional<json> open(NewThreadRequest r) { return run_on_tasks(open_by_extension_command(std::move(r))); }

  std::shared_ptr<FakeEditor> editor_ = std::make_shared<FakeEditor>();
  testing_support::TempDir dir_;
  testing_support::ScopedEnv log_{"TD_LOG_PATH", (dir_.path() / "test.log").string()};
  base::ScopedInstall<NewTabWatchTiming> timing_{new_tab_watch_timing(), quick_timing()};
  base::ScopedInstall<CommandOpenSteps> steps_{command_open_steps(), [e = editor_](CommandOpenSteps& steps) {
    steps.now_ms = [e] {
      std::lock_guard lock(e->mutex);
      return e->now += 100;
    };
    steps.home_group = []() -> boost::asio::awaitable<std::int64_t> { co_return 0; };
    steps.tab_resources = [e]() -> boost::asio::awaitable<Resources> {
      std::lock_guard lock(e->mutex);
      ++e->tab_reads;
      if (!e->workbench_answers) co_return std::nullopt;
      co_return e->tabs;
    };
    steps.command = [e](std::string command, std::optional<json> args,
                        bool nowait) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
      std::lock_guard lock(e->mutex);
      e->commands.push_back(command);
      if (std::ranges::find(e->rejected, command) != e->rejected.end()) {
        co_return std::unexpected("velk-vscode /command transport: connection refused");
      }
      if (command == "vscode.openWith") {
        EXPECT_TRUE(nowait);
        const std::string uri = (*args)[0]["__uri"];
        EXPECT_EQ((*args)[1], "chatgpt.conversationEditor");
        EXPECT_EQ((*args)[2], json({{"preview", false}}));
        if (!e->codex_reply.contains("\"error\"")) e->open_tab(uri.substr(0, uri.find('=')) + "%3D" + uri.substr(uri.find('=') + 1));
        co_return e->codex_reply;
      }
      if (command == "claude-vscode.editor.open") {
        const int attempt = static_cast<int>(std::ranges::count(e->commands, command));
        if (attempt == e->claude_opens_on_attempt) e->open_tab("webview-panel/claude-" + std::to_string(attempt));
      } else if (command != "kimi.openInTab" || e->kimi_opens) {
        e->open_tab("webview-panel/" + command);
      }
      co_return std::string("{\"ok\":true}");
    };
    // Each look at the ring is a pass later.
    steps.tab_opened_since = [e](std::uint64_t since, std::string) {
      std::lock_guard lock(e->mutex);
      e->now += 100;
      return e->event_at && *e->event_at >= since && e->now >= *e->event_at;
    };
    steps.keep_in_group = [] { return true; };
    steps.settle = [e](SettleRequest request) {
      std::lock_guard lock(e->mutex);
      e->settles.push_back(std::move(request));
    };
    steps.drop = [e](const std::string& key) {
      std::lock_guard lock(e->mutex);
      e->dropped.push_back(key);
    };
  }};
  // All three probes, a whole table: the slot is the one the program installs the extension's probes in.
  base::ScopedInstall<NewTabProbes> probes_{new_tab_probes(), [e = editor_] {
    NewTabProbes probes;
    probes.nonce_tab_open = [e](std::optional<std::string> nonce) -> boost::asio::awaitable<bool> {
      std::lock_guard lock(e->mutex);
      std::vector<std::string> decoded;
      for (const std::string& tab : e->tabs) {
        decoded.push_back(extension_tab_resources(json{{"tabs", {{{"resource", tab}}}}}).front());
      }
      co_return nonce && tab_list_proves_open(std::nullopt, decoded, nonce);
    };
    probes.ai_kind_tab_count = [e](std::string) -> boost::asio::awaitable<std::optional<std::size_t>> {
      std::lock_guard lock(e->mutex);
      co_return e->kind_count;
    };
    probes.ai_kind_tabs_grew = [e](std::optional<std::size_t> before,
                                   std::string) -> boost::asio::awaitable<bool> {
      std::lock_guard lock(e->mutex);
      co_return before && e->kind_count && *e->kind_count > *before;
    };
    return probes;
  }()};
};

TEST_F(NewTabOpenTest, CodexOpensItsPanelWithTheNonceAndTheTabListProvesIt) {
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
  EXPECT_EQ(editor_->commands, std::vector<std::string>{"vscode.openWith"});
  ASSERT_EQ(editor_->settles.size(), 1u);
  const SettleRequest& settle = editor_->settles[0];
  EXPECT_EQ(settle.staged_key, "key-1");
  EXPECT_EQ(settle.resources_before, std::set<std::string>{"file:///a.txt"});
  EXPECT_TRUE(settle.before_read);
  EXPECT_EQ(settle.home_group, 0);
  EXPECT_FALSE(settle.claude_path);
  ASSERT_TRUE(settle.nonce);
  EXPECT_TRUE(settle.nonce->starts_with("velk=")) << *settle.nonce;
  EXPECT_TRUE(log_text().contains("[ai-threads] new codex: opened a fresh agent panel via vscode.openWith ({\"ok\":true})"));
}

TEST_F(NewTabOpenTest, WithoutAWorkbenchTheNonceCensusProvesCodex) {
  editor_->workbench_answers = false;
  const std::optional<json> answer = open(request("codex"));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"]["via"], "extension command (chatgpt.newCodexPanel, via velk-vscode tab census)");
  EXPECT_FALSE(editor_->settles.at(0).before_read);
}

TEST_F(NewTabOpenTest, AnErrorInTheOpenWithReplyFallsBackToTheNewPanelCommand) {
  editor_->codex_reply = "{\"error\":\"" + std::string(300, 'x') + "\"}";
  const std::optional<json> answer = open(request("codex"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(editor_->commands, (std::vector<std::string>{"vscode.openWith", "chatgpt.newCodexPanel"}));
  EXPECT_EQ((*answer)["result"]["via"], "extension command (chatgpt.newCodexPanel, via tab list)");
  const std::string expected = "vscode.openWith answered an error (" + editor_->codex_reply.substr(0, 200) +
                               "); falling back to chatgpt.newCodexPanel";
  EXPECT_TRUE(log_text().contains(expected)) << log_text();
}

TEST_F(NewTabOpenTest, AnEventAFewPassesInProvesTheTabBeforeAnyHeavierCheck) {
  editor_->event_at = editor_->now + 300;  // the second pass
  const std::optional<json> answer = open(request("kimi"));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"]["via"], "extension command (kimi.openInTab, via dom event)");
  EXPECT_EQ(editor_->tab_reads, 1);  // only the list before the command
}

TEST_F(NewTabOpenTest, TheSlowPhaseRunsTenPassesWhenTheCountIsKnownElseFour) {
  for (const bool counted : {true, false}) {
    editor_->tab_reads = 0;
    editor_->kind_count = counted ? std::optional<std::size_t>(1) : std::nullopt;
    editor_->rejected.clear();
    // Kimi's command is accepted but opens nothing: no proof, and the caller's fallback runs.
    EXPECT_EQ(open(request("kimi")), std::nullopt);
    EXPECT_EQ(editor_->tab_reads, 1 + 4 + (counted ? 10 : 4)) << counted;
  }
  EXPECT_TRUE(editor_->settles.empty());
}

TEST_F(NewTabOpenTest, ALateProofSaysSo) {
  NewTabWatchTiming timing = quick_timing();
  timing.quick_passes = 4;
  new_tab_watch_timing().install(timing);
  editor_->event_at = editor_->now + 1000;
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
  ASSERT_EQ(editor_->settles.size(), 1u);
  EXPECT_TRUE(editor_->settles[0].claude_path);
  EXPECT_TRUE(log_text().contains("[ai-threads] new claude: newConversation opened nothing, editor.open did"));
}

TEST_F(NewTabOpenTest, ClaudeFailsWithoutAnyKeyboardFallbackAndDropsTheStagedName) {
  struct Case {
    bool rejected;
    std::string detail;
  };
  for (const Case& c : {Case{false, "claude-vscode.editor.open produced no tab, twice"},
                        Case{true, "the extension command was rejected: velk-vscode /command transport: connection refused"}}) {
    editor_->commands.clear();
    editor_->dropped.clear();
    editor_->rejected = c.rejected ? std::vector<std::string>{"claude-vscode.editor.open"} : std::vector<std::string>{};
    editor_->kind_count = c.rejected ? std::nullopt : std::optional<std::size_t>(2);
    NewThreadRequest r = request("claude");
    r.staged_key = "key-2";
    const std::optional<json> answer = open(r);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], false);
    EXPECT_EQ((*answer)["error"], "could not open a new Claude conversation: " + c.detail +
                                      ". The workbench may still be loading; try again in a moment.");
    EXPECT_EQ((*answer)["via"], "extension command (no fallback for claude)");
    EXPECT_TRUE((*answer)["_hints"]["note"].get<std::string>().starts_with("The Ctrl+Shift+Escape keybinding fallback"));
    EXPECT_EQ(editor_->commands, (std::vector<std::string>{"claude-vscode.editor.open", "claude-vscode.editor.open"}));
    EXPECT_EQ(editor_->dropped, std::vector<std::string>{"key-2"});
    const std::string counts = c.rejected ? "(claude tabs before None, now None)" : "(claude tabs before Some(2), now Some(2))";
    EXPECT_TRUE(log_text().contains(c.detail + "; NOT falling back to the Ctrl+Shift+Escape chord (it has killed the process) " + counts))
        << log_text();
  }
  EXPECT_TRUE(editor_->settles.empty());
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
                           {"error", "velk-vscode /command transport: connection refused"}}));
  EXPECT_EQ(editor_->commands.size(), 1u);
  EXPECT_EQ(editor_->tab_reads, 0);

  r = request("kimi");
  r.fast = true;
  answer = open(r);
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_EQ((*answer)["error"], nullptr);

  // A staged name needs the watch and the settle task, so fast mode gives way.
  editor_->event_at = editor_->now + 200;
  r.staged_key = "key-3";
  answer = open(r);
  EXPECT_EQ((*answer)["result"]["via"], "extension command (kimi.openInTab, via dom event)");
  EXPECT_EQ(editor_->settles.size(), 1u);
}

// The settle task's editor, scripted by the test.
struct FakeSettle {
  std::mutex mutex;
  std::optional<std::vector<std::string>> tabs;
  std::optional<std::string> strip;
  std::vector<std::string> events;  // bind:, drop:, place:, close:, census
  std::string last_script;
  std::optional<std::string> panel;  // the extension's tab carrying the nonce
};

class SettleTaskTest : public ::testing::Test {
 protected:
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
  std::vector<std::string> settle(SettleRequest r) {
    run_on_tasks(settle_new_tab(std::move(r)));
    std::lock_guard lock(fake_->mutex);
    return fake_->events;
  }
  std::string log_text() const { return testing_support::read_text(dir_.path() / "test.log"); }

  std::shared_ptr<FakeSettle> fake_ = std::make_shared<FakeSettle>();
  testing_support::TempDir dir_;
  testing_support::ScopedEnv log_{"TD_LOG_PATH", (dir_.path() / "test.log").string()};
  base::ScopedInstall<SettleTiming> timing_{settle_timing(), SettleTiming{1ms, 1ms, 1ms, 1ms}};
  base::ScopedInstall<SettleSteps> steps_{settle_steps(), [f = fake_](SettleSteps& steps) {
    steps.tab_resources = [f]() -> boost::asio::awaitable<Resources> {
      std::lock_guard lock(f->mutex);
      co_return f->tabs;
    };
    steps.workbench_eval = [f](std::string script) -> boost::asio::awaitable<std::optional<std::string>> {
      std::lock_guard lock(f->mutex);
      f->last_script = script;
      co_return f->strip;
    };
    steps.bind = [f](const std::string& key, const std::string& resource) {
      std::lock_guard lock(f->mutex);
      f->events.push_back("bind:" + key + ":" + resource);
      return true;
    };
    steps.drop = [f](const std::string& key) {
      std::lock_guard lock(f->mutex);
      f->events.push_back("drop:" + key);
    };
    steps.place = [f](std::string resource, std::int64_t group) -> boost::asio::awaitable<json> {
      std::lock_guard lock(f->mutex);
      f->events.push_back("place:" + resource + ":" + std::to_string(group));
      co_return json{{"moved", true}};
    };
    steps.close = [f](std::string resource) -> boost::asio::awaitable<json> {
      std::lock_guard lock(f->mutex);
      f->events.push_back("close:" + resource);
      co_return json{{"ok", resource != "c"}};
    };
    steps.census_refresh = [f](std::chrono::milliseconds) -> boost::asio::awaitable<void> {
      std::lock_guard lock(f->mutex);
      f->events.push_back("census");
      co_return;
    };
    steps.nonce_resource = [f](std::string nonce) -> boost::asio::awaitable<std::optional<std::string>> {
      std::lock_guard lock(f->mutex);
      f->events.push_back("nonce:" + nonce);
      co_return f->panel;
    };
  }};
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
  fake_->tabs = std::vector<std::string>{"file:///a.txt", "new", "x"};
  EXPECT_EQ(settle(request()), (std::vector<std::string>{"bind:key:x", "place:x:1", "census"}));
  EXPECT_TRUE(fake_->last_script.ends_with("})(1)"));
  EXPECT_TRUE(log_text().contains("[ai-threads] new codex: staged name/tags bound to the new tab x"));
  EXPECT_TRUE(log_text().contains("[ai-threads] new codex: placed x into the human's group 1 (moved)"));
}

TEST_F(SettleTaskTest, TwoNewTabsDropTheNameKeepTheHomeOneAndCloseTheOther) {
  fake_->tabs = std::vector<std::string>{"c", "file:///a.txt", "b"};
  fake_->strip = R"([{"r":"c","a":false},{"r":"file:///a.txt","a":true},{"r":"b","a":true}])";
  EXPECT_EQ(settle(request()), (std::vector<std::string>{"drop:key", "place:b:1", "close:c", "census"}));
  EXPECT_TRUE(log_text().contains("[ai-threads] new codex: the extension opened 2 tabs, closed the extra c (ok=false)"));
}

TEST_F(SettleTaskTest, UnknownBeforeListBindsAndClosesNothingButStillMoves) {
  fake_->tabs = std::vector<std::string>{"c", "b"};
  SettleRequest r = request();
  r.before_read = false;
  r.resources_before.clear();
  EXPECT_EQ(settle(r), (std::vector<std::string>{"place:c:1", "census"}));
}

TEST_F(SettleTaskTest, AnUnreadableTabListGoesStraightToTheCensus) {
  EXPECT_EQ(settle(request()), std::vector<std::string>{"census"});
  SettleRequest r = request();
  r.keep = false;
  fake_->tabs = std::vector<std::string>{"x"};
  fake_->events.clear();
  EXPECT_EQ(settle(r), (std::vector<std::string>{"bind:key:x", "census"}));
}

TEST_F(SettleTaskTest, TheClaudePathBindsOnlyASingleNewTabAndClosesNone) {
  fake_->tabs = std::vector<std::string>{"new", "p", "q"};
  EXPECT_EQ(settle(request(true)), (std::vector<std::string>{"place:p:1", "census"}));
  fake_->events.clear();
  fake_->tabs = std::vector<std::string>{"new", "p"};
  EXPECT_EQ(settle(request(true)), (std::vector<std::string>{"bind:key:p", "place:p:1", "census"}));
}

TEST_F(SettleTaskTest, ACodexPanelsLabelWaitsOnTheAddressItsNonceFound) {
  // The panel is "new" in the workbench, beside the blank tab that was there: only its nonce names it.
  SettleRequest r = request();
  r.nonce = "velk=17";
  fake_->panel = "openai-codex://route/extension/panel/new?velk%3D17";
  fake_->tabs = std::vector<std::string>{"file:///a.txt", "new", "new"};
  EXPECT_EQ(settle(r), (std::vector<std::string>{"nonce:velk=17",
                                                 "bind:key:openai-codex://route/extension/panel/new?velk%3D17", "census"}));
  // Without the extension's answer a single new tab the workbench names is taken as before.
  fake_->panel.reset();
  fake_->events.clear();
  fake_->tabs = std::vector<std::string>{"file:///a.txt", "new", "x"};
  EXPECT_EQ(settle(r), (std::vector<std::string>{"nonce:velk=17", "bind:key:x", "place:x:1", "census"}));
}

TEST_F(SettleTaskTest, TheSpawnedTasksEndInACensus) {
  fake_->tabs = std::vector<std::string>{"x"};
  spawn_settle_new_tab(request());
  refresh_census_soon();
  ASSERT_TRUE(base::wait_for_spawned_tasks(std::chrono::seconds(10)));
  std::lock_guard lock(fake_->mutex);
  EXPECT_EQ(std::ranges::count(fake_->events, "census"), 2);
}

}  // namespace
}  // namespace td::ai
