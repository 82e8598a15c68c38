// New agent tabs opened by their own extension commands on the editor rig, with each proof the
// open can fire: Claude by the page listeners' tab_opened event, by the workbench tab list and on
// its second attempt; Codex by the nonce in the extension's tab list; Kimi; fast mode; and the
// settle task binding a staged name to the opened tab, or dropping it when two tabs opened.
// Through POST /ai-threads/new itself: a named Codex panel whose conversation takes the name once
// its first prompt started it (and a rename that Codex's own launcher confirms), Antigravity's
// first-run notice passed by the route's background pass, and the on-demand figure.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/published_ports.h"
#include "support/job_tables.h"
#include "core/ai/activation.h"
#include "ai/census/census.h"
#include "ai/labels/label_routes.h"
#include "ai/census/page_listeners.h"
#include "ai/tabs/tab_locate.h"
#include "core/ai/job_state/job_table.h"
#include "ai/mirror/event_drain.h"
#include "core/ai/staged_labels.h"
#include "core/ai/tab_proofs.h"
#include "core/ai/thread_cache.h"
#include "ai/threads/new_tab_probes.h"
#include "ai/threads/new_thread.h"
#include "ai/threads/new_threads.h"
#include "core/ai/thread_stores.h"
#include "ai/sessions/codex_native_thread.h"
#include "ai/threads/first_run_passes.h"
#include "ai/threads/new_thread_command.h"
#include "ai/threads/new_thread_routes.h"
#include "ai/threads/settle_tasks.h"
#include "ai/mirror/dom_intake.h"
#include "ai/pages/extension_client.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "control/dispatch_harness.h"
#include "rig/editor_rig.h"
#include "support/installed_frame_bus.h"
#include "rig/rig_calls.h"
#include "webview/eval/frame_eval.h"
#include "support/fresh_stores.h"
#include "webview/webview_test_support.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "ai/installed_session_scripts.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kNewTabProofRigRegistered = (EditorRig::shared(), true);

// Drain polls every 100 ms while it lives, so tab_opened events reach the ring as the program's
// drain would bring them.
// The program's intake on the real clock; the tasks it starts may outlive a test, so it lives as
// long as the process.
DomIntake& rig_intake() {
  static auto& intake = *new DomIntake({.clock = base::system_clock(), .cache = td::ai::process_thread_cache(), .refresh = td::test::slot_census_refresh()});
  return intake;
}

boost::asio::awaitable<void> drain_loop(std::shared_ptr<std::atomic<bool>> running) {
  while (*running) {
    (void)co_await ai_threads_drain_poll(td::test::installed_frame_bus(), rig_intake());
    co_await base::sleep_for(100ms);
  }
}

// While a TabListUnread lives, the workbench's answer to its tab list reads as unanswered on the
// fixture's delivery bus (and no other way is tried, as for no frame at all).
std::atomic<bool>& tab_list_unread() {
  static std::atomic<bool> on{false};
  return on;
}
boost::asio::awaitable<std::vector<webview::FrameEval>> blank_tab_list(webview::FrameBusEvaluator evaluate,
                                                                       std::string script,
                                                                       std::vector<std::int64_t> ids,
                                                                       std::uint64_t timeout_secs) {
  const bool list = tab_list_unread() && script == tab_resources_script();
  std::vector<webview::FrameEval> frames = co_await evaluate(std::move(script), std::move(ids), timeout_secs);
  if (list) {
    for (webview::FrameEval& frame : frames) {
      frame.value.clear();
      frame.json = false;
    }
  }
  co_return frames;
}
// The rig shell's bus, through which the test can blank the workbench's tab list.
webview::FrameBus rig_delivery_bus() {
  webview::FrameBus bus = test::host_frame_bus();
  bus.evaluate = [host = bus.evaluate](std::string script, std::vector<std::int64_t> ids, std::uint64_t timeout_secs) {
    return blank_tab_list(host, std::move(script), std::move(ids), timeout_secs);
  };
  return bus;
}
class TabListUnread {
 public:
  TabListUnread() { tab_list_unread() = true; }
  ~TabListUnread() { tab_list_unread() = false; }
  TabListUnread(const TabListUnread&) = delete;
  TabListUnread& operator=(const TabListUnread&) = delete;
};

class NewTabProofRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    td::test::fresh_thread_cache();
    td::test::fresh_staged_labels();
    install_new_thread_routes(*threads_);
    // The route's request would carry the intent; the home group's census needs it.
    (void)ai_threads_activate();
  }
  void TearDown() override {
    *draining_ = false;
    background_done();
  }
  static EditorRig& rig() { return EditorRig::shared(); }
  // The settle tasks and the drain end; their page scripts need the main loop turning.
  static void background_done() {
    rig().wait_until([] { return base::wait_for_spawned_tasks(std::chrono::milliseconds(0)); }, 30s);
  }
  template <class T>
  static T await(boost::asio::awaitable<T> task) {
    return test::run_on_rig(rig(), std::move(task), 120s);
  }
  std::optional<json> open(NewThreadRequest request) {
    std::optional<std::expected<json, Refusal>> outcome = await(open_by_extension_command(*threads_, std::move(request)));
    if (!outcome) return std::nullopt;
    return answer_of(std::move(*outcome));
  }
  // The first-run pressers the route starts (40 s and 45 s) on a short clock, so that one test's
  // presser is over before the next test resets the editor; every other wait the program's.
  static NewThreads::Options quick_pressers() {
    return {.first_run = FirstRunOptions{.second = 25ms, .codex_cycle = 100ms, .antigravity_cycle = 100ms}};
  }
  // A fresh owner, which has seen no Codex walk through, serving the routes from now on.
  void remake(NewThreads::Options options) {
    threads_ = std::make_unique<NewThreads>(NewThreads::Boundaries{.clock = base::system_clock(), .census = td::test::slot_census_run(), .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = td::test::slot_census_refresh()}, std::move(options));
    install_new_thread_routes(*threads_);
  }
  static NewThreadRequest request(std::string kind) {
    NewThreadRequest r;
    r.kind = std::move(kind);
    return r;
  }
  static std::string via(const std::optional<json>& answer) {
    if (!answer) return "(no answer)";
    const json result = answer->value("result", json::object());
    return result.is_object() ? result.value("via", std::string()) : std::string();
  }
  static std::size_t tabs_of(const std::string& kind) {
    const auto tabs = rig().tabs();
    return tabs ? count_kind_tabs(*tabs, kind).value_or(0) : 0;
  }
  // A label staged as the handler stages it.
  static std::string stage(const std::string& kind, const std::string& name) {
    StagedLabel label;
    label.key = ai_new_uuid();
    label.ai = kind;
    label.name = name;
    label.created_ms = base::system_clock().unix_ms();
    staged_label_stage(label);
    return label.key;
  }
  static std::optional<StagedLabel> staged(const std::string& key) {
    for (StagedLabel& label : staged_labels()) {
      if (label.key == key) return std::move(label);
    }
    return std::nullopt;
  }
  // The listeners in the workbench, attached after a census as the program attaches them, and
  // the drain running.
  void listen() {
    TD_ASSERT_RIG_STEP(rig().open_agent("kimi", 0));
    json record;
    ASSERT_TRUE(rig().wait_until(
        [&] {
          record = await(td::test::slot_census({.intent = true}));
          return record.value("ok", false);
        },
        60s))
        << record.dump();
    ai_threads_cache_put(td::ai::process_thread_cache(), record, base::system_clock());
    await(ai_threads_attach_listeners_pass(*td::test::frame_bus_slot().get()));
    ASSERT_TRUE(rig().wait_until([] { return await(ai_threads_drain_poll(td::test::installed_frame_bus(), rig_intake())) == 0; }, 30s));
    base::spawn_task("rig drain", drain_loop(draining_));
  }

  // POST /ai-threads/new through the control server's real handler; its JSON answer.
  json post_new(const json& body) {
    const test::Reply reply = test::send_on_rig(rig(), harness_, "POST", "/ai-threads/new", body.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }
  // How an answer of the route was proved: the extension command's via, else where Antigravity's
  // conversation opened.
  static std::string proof_of(const json& answer) {
    if (!answer.is_object()) return "(no answer)";
    const json result = answer.value("result", json::object());
    if (result.is_object() && result.contains("via")) return result.value("via", std::string());
    if (answer.contains("via")) return answer.value("via", std::string());
    if (answer.contains("surface")) return fmt::format("surface {}", answer["surface"].dump());
    return "(no proof)";
  }

  std::shared_ptr<std::atomic<bool>> draining_ = std::make_shared<std::atomic<bool>>(true);
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // What the roads type through: the fixture's own, on the machine's clock.
  Delivery machine_delivery_{{.clock = base::system_clock(), .frames = rig_delivery_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  std::unique_ptr<NewThreads> threads_ =
      std::make_unique<NewThreads>(NewThreads::Boundaries{.clock = base::system_clock(), .census = td::test::slot_census_run(), .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = td::test::slot_census_refresh()}, quick_pressers());
  test::DispatchHarness harness_;
};

TEST_F(NewTabProofRigTest, ClaudeIsProvedByTheTabOpenedEvent) {
  listen();
  // Only the event can prove the tab here: the lists read nothing.
  const TabListUnread blind;
  // The extension's probes as the fixture's owner has them, less the count.
  NewTabProbes probes = extension_new_tab_probes(machine_delivery_.extension());
  probes.ai_kind_tab_count = [](std::string) -> boost::asio::awaitable<std::optional<std::size_t>> {
    co_return std::nullopt;
  };
  threads_ = std::make_unique<NewThreads>(
      NewThreads::Boundaries{.clock = base::system_clock(), .census = td::test::slot_census_run(), .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = td::test::slot_census_refresh(), .probes = std::move(probes)},
      quick_pressers());
  install_new_thread_routes(*threads_);
  const std::optional<json> answer = open(request("claude"));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();
  EXPECT_EQ(via(answer), "extension command (claude-vscode.editor.open, via dom event)");
  // The page's event can come before the workbench's tab list shows the tab (a loaded machine).
  EXPECT_TRUE(rig().wait_until([] { return tabs_of("claude") == 1u; }, 10s)) << tabs_of("claude");
}

TEST_F(NewTabProofRigTest, ClaudeIsProvedByTheWorkbenchTabListWithoutEvents) {
  *draining_ = false;
  const std::optional<json> answer = open(request("claude"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(via(answer), "extension command (claude-vscode.editor.open, via tab list)");
  EXPECT_EQ(tabs_of("claude"), 1u);
}

TEST_F(NewTabProofRigTest, ClaudeOpensOnTheSecondAttemptWhenTheFirstOpensNothing) {
  *draining_ = false;
  NewThreads::Options shorter = quick_pressers();
  shorter.watch.slow_passes_counted = 1;
  remake(std::move(shorter));
  rig().set_agent_state("claude", {{"inert_first", {{"claude-vscode.editor.open", 1}}}});
  const std::optional<json> answer = open(request("claude"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (json{{"ok", true},
                           {"type", "claude"},
                           {"from_default", false},
                           {"staged", nullptr},
                           {"result",
                            {{"ok", true},
                             {"via", "extension command (claude-vscode.editor.open, after newConversation opened nothing)"}}}}));
  EXPECT_EQ(tabs_of("claude"), 1u);
  EXPECT_EQ(rig().state_log("claude-commands.jsonl").size(), 2u);
}

TEST_F(NewTabProofRigTest, CodexCarriesTheNonceIntoTheExtensionsTabList) {
  *draining_ = false;
  const std::optional<json> answer = open(request("codex"));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(via(answer).starts_with("extension command (chatgpt.newCodexPanel, via ")) << via(answer);
  const auto tabs = rig().tabs();
  ASSERT_TRUE(tabs);
  const std::vector<std::string> resources = extension_tab_resources(json{{"tabs", *tabs}});
  ASSERT_EQ(resources.size(), 1u) << tabs->dump();
  EXPECT_TRUE(resources[0].starts_with("openai-codex://route/extension/panel/new?velk=")) << resources[0];
  EXPECT_TRUE(await(nonce_tab_open(machine_delivery_.extension(), resources[0].substr(resources[0].find("velk=")))));
  EXPECT_FALSE(await(nonce_tab_open(machine_delivery_.extension(), std::string("velk=0"))));
  // Codex's own command was not needed: the custom editor took the address.
  EXPECT_TRUE(std::ranges::none_of(rig().state_log("codex-commands.jsonl"),
                                   [](const json& c) { return c.value("command", "") == "chatgpt.newCodexPanel"; }));
}

TEST_F(NewTabProofRigTest, CodexIsProvedByTheNonceCensusWhenTheWorkbenchListIsUnread) {
  *draining_ = false;
  const TabListUnread blind;
  const std::optional<json> answer = open(request("codex"));
  EXPECT_EQ(via(answer), "extension command (chatgpt.newCodexPanel, via velk-vscode tab census)");
}

TEST_F(NewTabProofRigTest, KimiOpensAndAStagedNameIsBoundToItsTab) {
  *draining_ = false;
  const auto before = await(ai_threads_tab_resources(test::installed_frame_bus()));
  NewThreadRequest r = request("kimi");
  r.name = "release notes";
  r.staged_key = stage("kimi", r.name);
  const std::optional<json> answer = open(r);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(via(answer).starts_with("extension command (kimi.openInTab, via ")) << via(answer);
  EXPECT_EQ((*answer)["staged"]["name"], "release notes");
  const std::vector<std::string> fresh = new_tab_resources(await(ai_threads_tab_resources(test::installed_frame_bus())), before);
  ASSERT_EQ(fresh.size(), 1u);
  ASSERT_TRUE(rig().wait_until([&] { return staged(*r.staged_key).value_or(StagedLabel{}).res.has_value(); }, 20s));
  EXPECT_EQ(staged(*r.staged_key)->res, fresh[0]);
  EXPECT_EQ(tabs_of("kimi"), 1u);
}

TEST_F(NewTabProofRigTest, TwoOpenedTabsDropTheNameCloseTheExtraAndMoveTheKeptOneHome) {
  *draining_ = false;
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  TD_ASSERT_RIG_STEP(rig().open_terminal("build", 1));  // the front group holds no chat: home is group 0
  rig().set_agent_state("kimi", {{"open_twice", true}});
  NewThreadRequest r = request("kimi");
  r.name = "twice";
  r.staged_key = stage("kimi", r.name);
  const std::optional<json> answer = open(r);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();
  json tabs;
  ASSERT_TRUE(rig().wait_until(
      [&] {
        tabs = rig().tabs().value_or(json());
        return count_kind_tabs(tabs, "kimi") == 1u && !staged(*r.staged_key);
      },
      30s))
      << tabs.dump();
  for (const json& tab : tabs) {
    if (tab.value("kind", "") == "kimi") {
      EXPECT_EQ(tab["groupIndex"], 0) << tabs.dump();
    }
  }
}

TEST_F(NewTabProofRigTest, FastModeAnswersOnTheCommandAlone) {
  NewThreadRequest r = request("kimi");
  r.fast = true;
  const std::optional<json> answer = open(r);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (json{{"ok", true},
                           {"type", "kimi"},
                           {"fast", true},
                           {"via", "extension command (fast, no DOM watch)"},
                           {"sid", nullptr},
                           {"tid", nullptr},
                           {"error", nullptr}}));
  EXPECT_TRUE(rig().wait_until([] { return tabs_of("kimi") == 1u; }, 10s));
}

TEST_F(NewTabProofRigTest, ANamedCodexOpensOneTabWhoseConversationTakesTheNameAfterItsFirstPrompt) {
  *draining_ = false;
  const json answer = post_new({{"type", "codex"}, {"name", "n"}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_TRUE(proof_of(answer).starts_with("extension command (chatgpt.newCodexPanel, via ")) << answer.dump();
  EXPECT_EQ(answer["staged"]["name"], "n") << answer.dump();
  background_done();
  const auto tabs = rig().tabs();
  ASSERT_TRUE(tabs);
  ASSERT_EQ(count_kind_tabs(*tabs, "codex"), 1u) << tabs->dump();
  const std::string panel = (*tabs)[0].value("resource", "");
  // The workbench names the panel "new" like any blank agent tab: the label waits on its address.
  EXPECT_EQ(await(ai_threads_tab_resources(test::installed_frame_bus())), std::vector<std::string>{"new"});
  const std::vector<StagedLabel> waiting = staged_labels();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].res, panel);
  // No conversation yet, so the census leaves the name staged.
  (void)await(td::test::slot_census({.intent = true}));
  EXPECT_EQ(staged_labels().size(), 1u);

  // The first prompt, typed into the new panel as the user would, starts its conversation.
  const std::string script =
      "(function(){var b=document.querySelector('[data-rig-composer][aria-label^=\"Ask Codex\"]');"
      "var s=document.querySelector('[data-rig-send]');if(!b||!s)return '';"
      "b.innerText='first prompt';s.click();return 'sent';})()";
  bool sent = false;
  ASSERT_TRUE(rig().wait_until(
      [&] {
        for (const auto& frame : rig().eval_all_frames(script)) sent = sent || frame.value == "sent";
        return sent;
      },
      30s));
  // The conversation the panel's binding names, read back as the rename route reads it.
  json resolved;
  ASSERT_TRUE(rig().wait_until(
      [&] {
        resolved = answer_of(await(codex_native_thread(testing::installed_session_scripts(), json{{"resource", panel}, {"resolve_only", true}})));
        return resolved.value("ok", false);
      },
      30s, 500ms))
      << resolved.dump();
  const std::string conversation = resolved.value("id", "");
  json names;
  EXPECT_TRUE(rig().wait_until(
      [&] {
        // Cached as the program's census refresh caches it, for the rename below to read.
        ai_threads_cache_put(td::ai::process_thread_cache(), await(td::test::slot_census({.intent = true})), base::system_clock());
        names = ai_threads_names();
        return names.is_object() && names.contains("codex:" + conversation);
      },
      30s, 500ms))
      << names.dump();
  EXPECT_EQ(names.value("codex:" + conversation, ""), "n") << names.dump();
  EXPECT_TRUE(staged_labels().empty());

  // A rename through the route becomes Codex's own name of that conversation, set by the
  // workspace's velk-codex.
  WikiAccess wiki({});
  LabelRoutes label_routes({.clock = base::system_clock(),
                            .wiki = wiki,
                            .frames = test::installed_frame_bus(),
                            .extension = process_extension_client(),
                            .census = td::test::slot_census_run(),
                            .refresh = td::test::slot_census_refresh(), .scripts = td::ai::testing::installed_session_scripts()});
  install_label_routes(label_routes);
  const test::Reply renamed = test::send_on_rig(rig(), harness_, "POST", "/ai-threads/rename",
                                                json{{"tid", "g0t0"}, {"name", "release \"notes\""}}.dump());
  json rename = renamed.json();
  EXPECT_EQ(rename["ok"], true) << renamed.body;
  EXPECT_EQ(rename["key"], "codex:" + conversation) << renamed.body;
  json codex_title = rename["codex_title"];
  // Whether the conversation's tab shows the name joins Codex's answer, read from the editor's tab list.
  EXPECT_TRUE(codex_title["tab_verified"].is_boolean()) << renamed.body;
  EXPECT_TRUE(codex_title["tab_label"].is_string()) << renamed.body;
  for (const char* member : {"tab_verified", "tab_label"}) codex_title.erase(member);
  EXPECT_EQ(codex_title, json({{"ok", true}, {"id", conversation}, {"name", "release \"notes\""}}));
  std::ifstream native(rig().home() / ".codex/thread-names.json");
  EXPECT_EQ(json::parse(native, nullptr, false), json({{conversation, "release \"notes\""}}));
  EXPECT_EQ(ai_threads_names().value("codex:" + conversation, ""), "release \"notes\"");
}

TEST_F(NewTabProofRigTest, AnAntigravityFirstRunNoticeIsPassedWithEveryBoxSwitchedOff) {
  *draining_ = false;
  // The route's 45 s pass on a clock slow enough for the new view to load within it.
  remake({.first_run = FirstRunOptions{.second = 500ms, .codex_cycle = 300ms, .antigravity_cycle = 300ms}});
  const std::size_t log_start = test::log_text().size();
  rig().set_agent_state("antigravity", {{"first_run", true}});
  const json answer = post_new({{"type", "antigravity"}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  const auto passed = [] {
    std::vector<json> records;
    for (const json& line : rig().state_log("antigravity-sent.jsonl")) {
      if (line.value("type", "") == "first_run") records.push_back(line);
    }
    return records;
  };
  ASSERT_TRUE(rig().wait_until([&] { return !passed().empty(); }, 40s));
  background_done();
  const std::vector<json> records = passed();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["still_on"], 0) << records[0].dump();
  EXPECT_EQ(records[0]["surface"], answer["surface"]) << records[0].dump();
  const std::string logged = test::log_text().substr(log_start);
  EXPECT_TRUE(logged.contains("[antigravity] first-run notice: turned off 2 data-sharing box(es)")) << logged;
  EXPECT_TRUE(logged.contains("[antigravity] first-run notice: pressed Continue for the user (data sharing off)"));
  for (const auto& frame : rig().eval_all_frames(
           "document.body && document.body.innerText.indexOf('One last thing before getting started') >= 0 ? 'shown' : ''")) {
    EXPECT_NE(frame.value, "shown") << frame.url;
  }
}

// The figure: ten POST /ai-threads/new per kind over loopback HTTP to the real handler (wake,
// first-run seed, heal, staging and the open), each on a reset editor without the drain (the
// program's drain runs every 2.5 s); median milliseconds and the proofs that fired. On demand only.
TEST_F(NewTabProofRigTest, FigureMedianOpenTimes) {
  if (std::getenv("TD_NEW_TAB_FIGURES") == nullptr) GTEST_SKIP() << "set TD_NEW_TAB_FIGURES=1 to measure";
  *draining_ = false;
  for (const std::string kind : {"claude", "codex", "kimi", "antigravity"}) {
    std::vector<long> ms;
    std::map<std::string, int> proofs;
    for (int run = 0; run < 10; ++run) {
      TD_ASSERT_RIG_STEP(rig().reset());
      remake(quick_pressers());
      const auto start = std::chrono::steady_clock::now();
      const json answer = post_new({{"type", kind}});
      ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
      ++proofs[fmt::format("{} {}", answer.value("ok", false) ? "ok" : "failed", proof_of(answer))];
      background_done();
    }
    std::ranges::sort(ms);
    std::string fired;
    for (const auto& [text, n] : proofs) fired += fmt::format(" [{}x {}]", n, text);
    std::printf("POST /ai-threads/new %s: median %ld ms (min %ld, max %ld);%s\n", kind.c_str(), (ms[4] + ms[5]) / 2,
                ms.front(), ms.back(), fired.c_str());
  }
}

}  // namespace
}  // namespace td::ai
