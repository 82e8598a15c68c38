// Codex's backend repair against the editor rig: the Codex stand-in installed in version A runs
// its backend through the runtime launcher, version B is installed while it runs (a real
// extensions.json), and the repair sees it through over the extension's real exec route: an idle
// switch followed by the reopen of the tab that waited on the old backend, a busy switch told once
// and seen through by the swapper, an orphaned backend stopped; a tab whose page shows "Codex
// could not start" repaired in place, tabs never shown reopened after a renderer time-out, and the
// parked heal. Codex.log is the one the stand-in writes in its ExtensionContext.logUri.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/activation.h"
#include "support/job_tables.h"
#include "core/ai/app_events.h"
#include "ai/census/census.h"
#include "ai/codex/codex_boot_repair.h"
#include "ai/codex/codex_runtime.h"
#include "ai/codex/scripts.h"
#include "ai/codex_backends.h"
#include "ai/stopping_clock.h"
#include "ai/history/history_listing.h"
#include "ai/history/history.h"
#include "ai/history/resume.h"
#include "ai/mirror/codex_parked_heal.h"
#include "core/ai/thread_cache.h"
#include "ai/threads/new_tab_keybinding.h"
#include "ai/wake_recorder.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "net/loopback_test_support.h"
#include "rig/codex_threads_on_disk.h"
#include "rig/editor_rig.h"
#include "rig/rig_calls.h"
#include "support/fresh_session_caches.h"
#include "support/fresh_stores.h"
#include "webview/webview_test_support.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

[[maybe_unused]] const bool kCodexRepairRigRegistered = (EditorRig::shared(), true);

constexpr const char* kA = "26.414.0";
constexpr const char* kB = "26.415.1";
constexpr const char* kCodexId = "openai.chatgpt";

struct Stop {};

class CodexRepairRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    td::test::fresh_thread_cache();
    td::test::fresh_history_report();
    // The program's boot repair starts once AI Threads are activated.
    (void)ai_threads_activate();
    // The runtime errors an earlier test had Codex log would still count for this one's backend.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(rig().home() / ".local/share/code-server/logs", ec)) {
      if (entry.path().filename() == "Codex.log") std::ofstream(entry.path(), std::ios::trunc);
    }
  }
  void TearDown() override {
    // The backends this test started.
    testing::kill_recorded_backends(state_root());
    std::error_code ec;
    fs::remove_all(state_root(), ec);
  }
  static EditorRig& rig() { return EditorRig::shared(); }

  template <class T>
  static T run(boost::asio::awaitable<T> task) {
    return test::run_on_rig(rig(), std::move(task), 240s);
  }
  static std::string read(const fs::path& path) { return testing::whole_file(path); }
  static fs::path state_root() { return rig().home() / ".local/state/velk/codex-runtime"; }
  static json server_json() { return testing::recorded_backend(state_root()); }
  static bool running(long pid) { return testing::backend_running(pid); }

  // The stand-in starts its own version's backend through the launcher; its server.json.
  static json start_backend() {
    auto started = rig().command("chatgpt.rig.startBackend");
    EXPECT_TRUE(started) << started.error();
    if (!started) return json();
    EXPECT_EQ((*started)["result"]["ok"], true) << started->dump();
    return server_json();
  }
  // A line of Codex's log, written by the stand-in where its logUri says; the log's path.
  static std::string codex_log(const std::string& text) {
    auto logged = rig().command("chatgpt.rig.log", json::array({text, "error"}));
    EXPECT_TRUE(logged) << logged.error();
    return logged ? (*logged)["result"].get<std::string>() : std::string();
  }
  // Opens the conversation's Codex tab and waits until its page has loaded.
  static void open_codex(const std::string& id) {
    ASSERT_TRUE(open_codex_tab(id, false));
    ASSERT_TRUE(rig().wait_until([&] { return panel_ready(id); }, 30s)) << id;
  }
  // In the background, the tab is only listed: the editor makes its web view once it is shown, as
  // with the tabs an editor restores after a reload.
  static bool open_codex_tab(const std::string& id, bool background) {
    auto opened = rig().command("vscode.openWith",
                                json::array({{{"__uri", "openai-codex://route/local/" + id}},
                                             "chatgpt.conversationEditor",
                                             {{"preview", false}, {"background", background}}}));
    EXPECT_TRUE(opened) << opened.error();
    return opened.has_value();
  }
  static bool panel_ready(const std::string& id) {
    auto answer = rig().extension_http("GET", "/ai/panels");
    if (!answer || answer->first != 200) return false;
    const json doc = json::parse(answer->second, nullptr, false);
    if (!doc.is_object() || !doc["panels"].is_array()) return false;
    for (const auto& p : doc["panels"]) {
      if (p.value("kind", "") == "codex" && p.value("session", json()) == id && p.value("ready", false)) return true;
    }
    return false;
  }
  // How many of the chat frames show this: the dead-page script's reports, or a live composer.
  static int dead_pages() {
    int n = 0;
    for (const auto& frame : rig().eval_all_frames(std::string(codex_dead_page_script()))) {
      if (frame.value.find("td_cx_dead") != std::string::npos) ++n;
    }
    return n;
  }
  static bool composer_shows(const std::string& id) {
    const std::string script = fmt::format(
        "document.querySelector('[data-above-composer-conversation-id=\"{}\"] [data-rig-composer]') ? 'yes' : ''", id);
    for (const auto& frame : rig().eval_all_frames(script)) {
      if (frame.value == "yes") return true;
    }
    return false;
  }
  static int could_not_start_notices() {
    auto n = rig().eval_workbench(
        "String(Array.prototype.filter.call(document.querySelectorAll('.notifications-toasts .notification-toast'), "
        "function (t) { return String(t.textContent).indexOf('Codex could not start') >= 0; }).length)");
    return n ? std::stoi(*n) : -1;
  }
  // A census of the rig's editor, kept where the boot repair reads it.
  static json census() {
    const json tree = run(td::test::slot_census(CensusContext{}));
    EXPECT_EQ(tree.value("ok", false), true) << tree.dump();
    ai_threads_cache_put(td::ai::process_thread_cache(), tree, base::system_clock());
    return tree;
  }
  // The resume as the program hands it on.
  static boost::asio::awaitable<std::expected<json, Refusal>> resumed(History& history, std::string agent,
                                                                      std::string id) {
    co_return co_await ai_threads_resume_impl(history, std::move(agent), std::move(id));
  }
  static std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // The repair reopens through the resume and the new-tab chord, as the program hands them, with
  // the program's waits.
  // What the roads type through: the fixture's own, on the machine's clock.
  Delivery machine_delivery_{{.clock = base::system_clock(), .frames = test::host_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  // The repair's two reopens, as entry hands them: through the fixture's new-thread owner and its
  // resume.
  std::function<boost::asio::awaitable<json>(std::string)> reopen_new() {
    return [this](std::string kind) -> boost::asio::awaitable<json> {
      co_return answer_of(co_await ai_threads_new_tab_via_keybinding(threads_, std::move(kind)));
    };
  }
  std::function<boost::asio::awaitable<json>(std::string, std::string)> reopen_resumed() {
    return [this](std::string agent, std::string id) -> boost::asio::awaitable<json> {
      co_return answer_of(co_await resume_(std::move(agent), std::move(id)));
    };
  }
  // The resume, as the program hands it to its owners: through the fixture's history.
  const ResumeConversation resume_{[this](std::string agent, std::string id) {
    return resumed(history_, std::move(agent), std::move(id));
  }};
  NewThreads threads_{{.clock = base::system_clock(), .census = td::test::slot_census_run(), .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = resume_, .mirror = td::ai::process_tabs_mirror(), .refresh = td::test::slot_census_refresh()}};
  History history_{{.threads = threads_, .clock = base::system_clock(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh()}};
  // The toasts and the other events as the application would get them.
  std::mutex mutex_;
  std::vector<json> toasts_;
  std::vector<std::string> events_;
  base::ScopedInstall<AppEvents> told_{app_events(), AppEvents{.emit = [this](std::string_view event,
                                                                              const json& payload) {
                                         std::lock_guard lock(mutex_);
                                         if (event == "td-toast") toasts_.push_back(payload);
                                         events_.emplace_back(event);
                                         return true;
                                       }}};
  // The backend and the boot repair with the program's boundaries and waits; the swapper retries
  // every half second.
  CodexRuntime runtime_{{.clock = base::system_clock()}, {.swapper_pause = 500ms}};
  // This test's own switches: Codex care on and no parked heal holding the tabs, as at a start.
  RecoverySwitches switches_;
  CodexRepair repair_{{.clock = base::system_clock(), .cache = td::ai::process_thread_cache(), .backend = codex_backend(runtime_), .switches = switches_, .census = td::test::slot_census_run(), .frames = test::host_frame_bus(), .extension = process_extension_client(), .new_tab = reopen_new(), .resume = reopen_resumed()}};
  // One pass of the gate watch, at once: its second wait ends it.
  void watch_once() {
    test::StoppingClock clock;
    clock.on_wait([](base::Duration span) {
      if (span == 61s) throw Stop{};
    });
    CodexGateWatcher watcher({.clock = clock, .backend = codex_backend(runtime_), .switches = switches_}, {.interval = 61s});
    EXPECT_THROW(run(watcher.run()), Stop);
    ASSERT_TRUE(rig().wait_until([this] { return !runtime_.swapper_inflight(); }, 180s));
    // Their page scripts need the main loop turning.
    ASSERT_TRUE(rig().wait_until([] { return base::wait_for_spawned_tasks(0ms); }, 60s));
  }
};

// Version B installed while A's backend idles, and a tab that could not start on it: one boot
// repair cycle switches the backend and reopens that tab on the new one.
TEST_F(CodexRepairRigTest, AnIdleSwitchReopensTheTabThatWaited) {
  const std::string id = "0199c0de-1111-4aaa-8bbb-000000000001";
  test::put_codex_thread(rig().home(), id, "Waiting work");
  const json a = start_backend();
  ASSERT_TRUE(a.is_object());
  EXPECT_NE(a.value("binary", "").find(fmt::format("/extensions/{}-{}/", kCodexId, kA)), std::string::npos) << a.dump();
  TD_ASSERT_RIG_STEP(rig().install_extension(kCodexId, kB));
  const json installed = json::parse(read(rig().home() / ".local/share/code-server/extensions/extensions.json"));
  std::vector<std::string> versions;
  for (const auto& e : installed) {
    if (e["identifier"]["id"] == kCodexId) versions.push_back(e["version"]);
  }
  ASSERT_FALSE(versions.empty()) << installed.dump();
  EXPECT_EQ(versions.back(), kB) << installed.dump();

  rig().set_agent_state("codex", {{"could_not_start", json::array({id})}});
  open_codex(id);
  EXPECT_TRUE(rig().wait_until([] { return dead_pages() == 1; }, 20s));
  EXPECT_TRUE(rig().wait_until([] { return could_not_start_notices() >= 1; }, 20s));
  const json tree = census();
  ASSERT_EQ(codex_uninstantiated_rows(tree), std::vector<std::string>{id}) << tree.dump();

  CodexRepairState state;  // its first cycle reads Codex's log for a renderer time-out
  run(repair_.cycle(state));

  const std::string log = test::log_text();
  const auto swapped = log.find("[codex-runtime] swapped backend 26.414 -> 26.415");
  const auto reopened = log.find("[ai-threads] codex repair: 1 of 1 reopened after the switch");
  ASSERT_NE(swapped, std::string::npos) << log;
  ASSERT_NE(reopened, std::string::npos) << log;
  EXPECT_LT(swapped, reopened);
  const json b = server_json();
  EXPECT_NE(b.value("binary", "").find(fmt::format("/extensions/{}-{}/", kCodexId, kB)), std::string::npos) << b.dump();
  EXPECT_FALSE(running(a["pid"].get<long>()));
  EXPECT_TRUE(running(b["pid"].get<long>()));
  EXPECT_TRUE(rig().wait_until([&] { return composer_shows(id); }, 20s));
  EXPECT_EQ(dead_pages(), 0);
}

// Version B installed while A's backend runs a turn, and Codex's log naming it: the gate watch
// tells it once and hands it to the swapper, which interrupts the turn, switches and names it.
TEST_F(CodexRepairRigTest, ABusySwitchIsToldOnceAndNamesTheInterruptedThread) {
  const json a = start_backend();
  ASSERT_TRUE(a.is_object());
  std::ofstream(a["socket"].get<std::string>() + ".json")
      << json{{"threads",
               {{{"id", "0193a1b2-77aa"},
                 {"preview", "Fix tests"},
                 {"status", "active"},
                 {"turns", {{{"id", "u1"}, {"status", "inProgress"}}}}}}}}
             .dump();
  TD_ASSERT_RIG_STEP(rig().install_extension(kCodexId, kB));
  const std::string log_path = codex_log("Velk Codex runtime: \"Codex updated while a turn is running\"");
  // Where code-server 1.96 puts an extension's logUri: the probe and the gate script look there.
  EXPECT_TRUE(std::regex_search(
      log_path, std::regex(R"(/\.local/share/code-server/logs/[^/]+/exthost[^/]*/openai\.chatgpt/Codex\.log$)")))
      << log_path;

  watch_once();

  std::lock_guard lock(mutex_);
  ASSERT_EQ(toasts_.size(), 2u) << test::log_text();
  EXPECT_EQ(toasts_[0]["message"], "Codex updated to 26.415: switching over now");
  EXPECT_EQ(toasts_[1]["type"], "success");
  EXPECT_EQ(toasts_[1]["message"], "Codex is back");
  EXPECT_EQ(toasts_[1]["detail"],
            "Codex backend switched 26.414 -> 26.415. Interrupted to get there: \"Fix tests\"; it resumes where it left "
            "off. Reopening the Codex tabs that were waiting.");
  EXPECT_EQ(count(test::log_text(), "Codex updated to 26.415: switching over now"), 1u);
  EXPECT_NE(server_json().value("binary", "").find(fmt::format("{}-{}-linux-x64", kCodexId, kB)), std::string::npos);
  EXPECT_FALSE(running(a["pid"].get<long>()));
}

// Version B installed while A's backend lost its socket, and the runtime reporting it alive but
// unavailable: the gate watch stops the orphan, reloads the editor and says Codex is back.
TEST_F(CodexRepairRigTest, AnOrphanedBackendIsStoppedAndTheEditorReloaded) {
  const json a = start_backend();
  ASSERT_TRUE(a.is_object());
  const long pid = a["pid"].get<long>();
  fs::remove(a["socket"].get<std::string>());
  TD_ASSERT_RIG_STEP(rig().install_extension(kCodexId, kB));
  codex_log(fmt::format("Velk Codex runtime: \"backend {} is alive but unavailable\"", pid));
  watch_once();

  const std::string log = test::log_text();
  EXPECT_NE(log.find(fmt::format("[codex-runtime] gate watch: Codex.log names the runtime gate; Codex's backend (pid {}) "
                                 "is running but nothing can reach it",
                                 pid)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("[codex-runtime] stopped orphaned backend pid {} (its socket was gone); reloading the "
                                 "editor so Codex starts a new one",
                                 pid)),
            std::string::npos);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "reload-vscode-iframe"), 1);
  ASSERT_EQ(toasts_.size(), 1u);
  EXPECT_EQ(toasts_[0]["message"], "Codex is back");
  EXPECT_TRUE(toasts_[0]["detail"].get<std::string>().starts_with("Codex's backend could not be reached"));
  EXPECT_FALSE(running(pid));
}

// A Codex tab whose page shows Codex's start-up error is closed and reopened on its conversation;
// the stale "Codex could not start" notification goes with it.
TEST_F(CodexRepairRigTest, ADeadCodexPageIsRepairedInItsTab) {
  const std::string id = "0199c0de-2222-4aaa-8bbb-000000000002";
  test::put_codex_thread(rig().home(), id, "Dead work");
  rig().set_agent_state("codex", {{"could_not_start", json::array({id})}});
  open_codex(id);
  ASSERT_TRUE(rig().wait_until([] { return dead_pages() == 1; }, 20s));
  ASSERT_TRUE(rig().wait_until([] { return could_not_start_notices() >= 1; }, 20s));
  census();

  CodexRepairState state;
  state.cycle = 1;  // a cycle that does not look at the backend
  run(repair_.cycle(state));

  const std::string log = test::log_text();
  EXPECT_NE(log.find(fmt::format("[ai-threads] codex repair: {} -> reopened ok", id)), std::string::npos) << log;
  EXPECT_EQ(state.reopened, 1u);
  EXPECT_TRUE(state.orphans.empty());
  EXPECT_TRUE(rig().wait_until([&] { return composer_shows(id); }, 20s));
  EXPECT_EQ(dead_pages(), 0);
  EXPECT_TRUE(rig().wait_until([] { return could_not_start_notices() == 0; }, 20s));
  auto tabs = rig().tabs();
  ASSERT_TRUE(tabs);
  EXPECT_EQ(tabs->size(), 1u) << tabs->dump();
}

// Codex timed out on a tab while tab warm-up is off: the parked heal finds the time-out in
// Codex.log, asks velk-vscode to heal the parked tabs, clears the stale notification and keeps the
// tabs from the boot repair for a while.
TEST_F(CodexRepairRigTest, TheParkedHealAsksVelkVscodeAndClearsTheNotification) {
  const std::string id = "0199c0de-3333-4aaa-8bbb-000000000003";
  rig().set_agent_state("codex", {{"could_not_start", json::array({id})}});
  open_codex(id);
  ASSERT_TRUE(rig().wait_until([] { return could_not_start_notices() >= 1; }, 20s));
  TD_ASSERT_RIG_STEP(
      rig().behave({{"path", "/codex/heal"}, {"body", {{"ok", true}, {"healed", {id}}, {"failed", json::array()}}}}));
  test::WakeRecorder::installed().clear();
  CodexRepair healer({.clock = base::system_clock(), .cache = td::ai::process_thread_cache(), .backend = codex_backend(runtime_), .switches = switches_, .census = td::test::slot_census_run(), .frames = test::host_frame_bus(), .extension = process_extension_client(), .new_tab = reopen_new(), .resume = reopen_resumed()},
                     {.heal_checks = {0s}, .heal_cleanup_pause = 200ms});
  // As the tab mirror starts it.
  switches_.codex_heal_owns_until_ms.store(std::numeric_limits<std::uint64_t>::max());
  switches_.codex_parked_heal_running.store(true);
  run(healer.parked_heal());

  const std::string log = test::log_text();
  EXPECT_NE(log.find("[ai-tabs] codex heal (parked): "), std::string::npos) << log;
  EXPECT_NE(log.find("[ai-tabs] codex heal: cleared 1 stale 'Codex could not start' toast(s)"), std::string::npos);
  EXPECT_EQ(could_not_start_notices(), 0);
  std::vector<std::string> notes;
  for (const auto& [topic, message] : test::WakeRecorder::installed().notes()) notes.push_back(message);
  EXPECT_EQ(notes, std::vector<std::string>{"Codex timed out on 1 background tab(s) after the reload: reopened 1 in place"});
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_GT(switches_.codex_heal_owns_until_ms.load(), now_ms + 300'000);
  EXPECT_FALSE(switches_.codex_parked_heal_running.load());
}

// Two Codex tabs the editor lists without ever having shown them, beside one in front holding a
// draft, and Codex's log naming a renderer time-out: the first cycle reopens the two on their
// conversations and leaves the front tab and its draft alone.
TEST_F(CodexRepairRigTest, UninstantiatedTabsAreReopenedAfterATimeOut) {
  const std::string front = "0199c0de-4444-4aaa-8bbb-000000000004";
  const std::vector<std::string> parked = {"0199c0de-5555-4aaa-8bbb-000000000005",
                                           "0199c0de-6666-4aaa-8bbb-000000000006"};
  for (const auto& id : parked) test::put_codex_thread(rig().home(), id, "Parked " + id.substr(9, 4));
  open_codex(front);
  const std::string draft = fmt::format(
      "(function () {{ var c = document.querySelector('[data-above-composer-conversation-id=\"{}\"] "
      "[data-rig-composer]'); if (!c) return ''; c.textContent = 'half a thought'; return 'typed'; }})()",
      front);
  ASSERT_TRUE(rig().wait_until(
      [&] {
        for (const auto& frame : rig().eval_all_frames(draft)) {
          if (frame.value == "typed") return true;
        }
        return false;
      },
      20s));
  for (const auto& id : parked) ASSERT_TRUE(open_codex_tab(id, true));
  ASSERT_TRUE(rig().wait_until(
      [] {
        auto tabs = rig().tabs();
        return tabs && tabs->size() == 3;
      },
      20s));
  codex_log("[CodexWebviewProvider] renderer_ready_timeout: a background tab did not answer");
  const json tree = census();
  std::vector<std::string> rows = codex_uninstantiated_rows(tree);
  std::ranges::sort(rows);  // the editor puts a tab opened in the background after the active one
  ASSERT_EQ(rows, parked) << tree.dump();

  CodexRepairState state;
  run(repair_.cycle(state));

  const std::string log = test::log_text();
  EXPECT_NE(log.find("[ai-threads] codex repair: renderer_ready_timeout in the extension log + 2 uninstantiated codex "
                     "tab(s), repairing (background-tab path)"),
            std::string::npos)
      << log;
  for (const auto& id : parked) {
    EXPECT_NE(log.find(fmt::format("[ai-threads] codex repair: {} -> reopened ok (background path)", id)),
              std::string::npos);
    EXPECT_TRUE(rig().wait_until([&] { return composer_shows(id); }, 20s)) << id;
  }
  EXPECT_EQ(state.reopened, 2u);
  const std::string kept = fmt::format(
      "(function () {{ var c = document.querySelector('[data-above-composer-conversation-id=\"{}\"] "
      "[data-rig-composer]'); return c ? c.textContent : ''; }})()",
      front);
  bool draft_kept = false;
  for (const auto& frame : rig().eval_all_frames(kept)) draft_kept = draft_kept || frame.value == "half a thought";
  EXPECT_TRUE(draft_kept);
  auto tabs = rig().tabs();
  ASSERT_TRUE(tabs);
  EXPECT_EQ(tabs->size(), 3u) << tabs->dump();
}

}  // namespace
}  // namespace td::ai
