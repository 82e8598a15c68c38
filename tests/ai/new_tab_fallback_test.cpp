// New Codex and Kimi tabs the other ways (the key chord and the command palette, after the
// extension command proved none) and the census-proved new Claude tab, each on scripted editors:
// what the workbench's tab list shows read by read. The fallback's editor answers where the program
// reaches it: the workbench page on the frame bus, the chord and the palette at a page-debugging
// endpoint, Codex's keybinding seed in the workspace's exec; so does the chord route's, with the
// census cache and the resume of past conversations beside them. The Claude tab's does too: the
// census run, the workbench page on the frame bus and the stand-in editor extension over loopback
// HTTP.

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "support/job_tables.h"
#include "ai/census/census_refresh.h"
#include "ai/sessions/codex_keybinding.h"
#include "ai/sessions/workspace_scripts.h"
#include "core/ai/staged_labels.h"
#include "ai/tabs/group_placement.h"
#include "ai/tabs/tab_close.h"
#include "ai/tabs/tab_locate.h"
#include "core/ai/thread_cache.h"
#include "ai/threads/new_claude_tab.h"
#include "ai/threads/new_tab_keybinding.h"
#include "ai/threads/new_thread_fallback.h"
#include "ai/threads/new_threads.h"
#include "ai/threads/settle_tasks.h"
#include "base/appdata_fixture.h"
#include "base/dirs.h"
#include "base/json_read.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "devtools_endpoint.h"
#include "net/loopback_test_support.h"
#include "new_tab_support.h"
#include "support/fresh_session_caches.h"
#include "support/run_on_tasks.h"
#include "support/scripted_frame_bus.h"
#include "workspace/extension_standin.h"
#include "support/fresh_stores.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Tabs = std::vector<std::string>;

using td::test::run_on_tasks;

// The tab lists an editor shows, one per read; the last one stays.
class TabReads {
 public:
  explicit TabReads(std::vector<std::optional<Tabs>> reads) : reads_(reads.begin(), reads.end()) {}
  std::optional<Tabs> next() {
    std::lock_guard lock(mutex_);
    ++count_;
    if (reads_.size() > 1) {
      auto front = reads_.front();
      reads_.pop_front();
      return front;
    }
    return reads_.front();
  }
  // What the next read shows, without taking it.
  std::optional<Tabs> peek() {
    std::lock_guard lock(mutex_);
    return reads_.empty() ? std::nullopt : reads_.front();
  }
  int count() const { return count_; }

 private:
  std::mutex mutex_;
  std::deque<std::optional<Tabs>> reads_;
  int count_ = 0;
};

// ---- the fallback --------------------------------------------------------------------------

// The workbench page the fallback and its chord reach on the frame bus: its tab list read by read,
// its active group, and where the group move finds a tab (already in the target group).
struct FallbackWorkbench {
  std::mutex mutex;
  std::string url;
  std::shared_ptr<TabReads> reads;
  int active_reads = 0;
  std::vector<std::string> located;  // the tabs the group move looked for

  std::vector<webview::FrameEval> answer(const std::string& script) {
    std::lock_guard lock(mutex);
    std::optional<std::string> value = "";
    if (script == "location.href") {
      value = url;
    } else if (script == active_group_script()) {
      ++active_reads;
      value = "2";
    } else if (script == tab_resources_script()) {
      const auto tabs = reads->next();
      value = tabs ? json(*tabs).dump() : "";  // no list at all
    } else {
      for (const std::string resource : {"a", "b", "x", "y", "new", "codex-1"}) {
        if (script == tab_locate_script(resource)) {
          located.push_back(resource);
          value = "2,3";
        }
      }
    }
    return {{.origin = url.substr(0, url.find("/?")), .url = url, .value = *value, .ctx = 1, .ok = true}};
  }
};

struct FallbackScript {
  json settings = json::object();
  std::vector<std::optional<Tabs>> reads;
  // The workbench takes the chord (as a debugging endpoint that also serves the palette); without
  // it Codex's chord fails at its keybinding seed, before any tab read.
  bool endpoint = false;
  bool palette_runs = false;  // the palette shows and its top row is the command
};

struct FallbackRecord {
  int active_group_reads = 0;
  std::vector<std::string> palette_titles;  // as typed into the palette
  std::vector<std::string> located;
  int refreshes = 0;
};

// The page-debugging endpoint keeps its files under test_dir(), whose first use points the log and
// the configuration folder at that folder: it is made first, so that the test's own folders win.
struct TestDirFirst {
  TestDirFirst() { (void)test::test_dir(); }
};

// The fallback against the editor where it reaches it: the workbench on the frame bus, the chord
// and the palette through the page-debugging endpoint, Codex's keybinding seed through the
// workspace's exec, the settings file, the staged labels and the census refresh.
class FallbackTest : private TestDirFirst, public test::AppDataTest {
 protected:
  void SetUp() override {
    ports_before_ = base::get_runtime_ports();
    base::PortConfig ports = ports_before_;
    ports.code_server = test::free_port();
    ports.cdp = test::free_port();  // closed: no chord reaches the workbench, no palette runs
    base::set_runtime_ports(ports);
    std::lock_guard lock(workbench_->mutex);
    workbench_->url = fmt::format("http://localhost:{}/?folder=/home/velk/project", ports.code_server);
    td::test::fresh_codex_keybinding_seed();
  }
  void TearDown() override {
    clear_staged();
    base::set_runtime_ports(ports_before_);
  }

  static void clear_staged() { testing::clear_staged_labels(); }
  static void stage(const std::string& key, const std::string& kind) { testing::stage_label(key, kind); }
  static std::optional<StagedLabel> staged(const std::string& key) { return testing::staged_label(key); }

  json open(const FallbackScript& script, NewThreadRequest request) {
    auto reads = std::make_shared<TabReads>(script.reads);
    reads_ = reads;
    {
      std::lock_guard lock(workbench_->mutex);
      workbench_->reads = reads;
      workbench_->active_reads = 0;
      workbench_->located.clear();
    }
    const auto settings = base::dirs_path("ai-threads-settings.json");
    std::filesystem::create_directories(settings.parent_path());
    workspace::testing::write_file(settings, script.settings.dump());
    refreshes_->store(0);
    std::optional<test::DevtoolsEndpoint> endpoint;
    if (script.endpoint) endpoint.emplace(std::in_place, page_script(script.palette_runs, request.kind));

    const json answer = run_on_tasks(open_by_fallback(threads_, std::move(request)));
    // An open that took refreshes the census a moment later.
    if (base::json_true(answer, "ok")) {
      EXPECT_TRUE(workspace::testing::eventually([&] { return refreshes_->load() > 0; })) << "no census refresh";
    }

    auto record = std::make_shared<FallbackRecord>();
    {
      std::lock_guard lock(workbench_->mutex);
      record->active_group_reads = workbench_->active_reads;
      record->located = workbench_->located;
    }
    if (endpoint) record->palette_titles = endpoint->typed();
    record->refreshes = refreshes_->load();
    record_ = record;
    return answer;
  }

  // The workbench as a debugging endpoint: it takes every key and focus command, and when the
  // palette runs, it shows at the first look with the kind's command as its top row.
  json page_script(bool palette_runs, const std::string& kind) const {
    std::map<int, json> values;
    if (palette_runs) values = {{10, "yes"}, {50, new_tab_palette_title(kind)}};
    std::lock_guard lock(workbench_->mutex);
    return test::palette_workbench_script(workbench_->url, values);
  }

  static NewThreadRequest codex(std::optional<std::string> key = std::nullopt) {
    if (key) stage(*key, "codex");
    return {.kind = "codex", .from_default = false, .staged_key = key, .name = key ? "n" : "", .tags = {}};
  }
  static NewThreadRequest kimi(std::optional<std::string> key = std::nullopt) {
    if (key) stage(*key, "kimi");
    return {.kind = "kimi", .from_default = false, .staged_key = key, .name = key ? "n" : "", .tags = {}};
  }

  base::PortConfig ports_before_;
  std::shared_ptr<FallbackRecord> record_;
  std::shared_ptr<TabReads> reads_;
  std::shared_ptr<FallbackWorkbench> workbench_ = std::make_shared<FallbackWorkbench>();
  std::shared_ptr<std::atomic<int>> refreshes_ = std::make_shared<std::atomic<int>>(0);
  test::ScriptedFrameBus frames_{[w = workbench_](const std::string& script) { return w->answer(script); }};
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // The workspace cannot run Codex's keybinding seed.
  const SessionScriptRunner workspace_{.run = [](std::string, std::string, std::chrono::milliseconds)
                                           -> boost::asio::awaitable<std::optional<workspace::ExecResult>> {
    co_return workspace::ExecResult(std::unexpected(std::string("no workspace")));
  }};
  // What the roads type through: the fixture's own, on the machine's clock.
  Delivery machine_delivery_{{.clock = base::system_clock(), .frames = test::ScriptedFrameBus::bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = workspace_, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  NewThreads threads_{{.clock = base::system_clock(), .census = td::test::slot_census_run(), .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = testing::counting_census_refresh(refreshes_)},
                      {.settle = SettleOptions{1ms, 1ms, 1ms, 1ms},
                       .keybinding = KeybindingOptions{.poll = 1ms, .between_chords = 1ms, .reopen = 1ms},
                       .fallback = FallbackOptions{.late_check = 1ms, .palette_poll = 1ms}}};
};

const char* const kSeedRefused = "could not seed the codex keybinding, falling back to the palette";
const char* const kPaletteUnavailable =
    "command palette unavailable: the workbench is not a CDP target on this build (dev); keybinding routes still work";

TEST_F(FallbackTest, ATabSeenLateConfirmsTheChordAndNoPaletteRuns) {
  // before, then the late look: one tab more.
  const json answer = open({.reads = {Tabs{"a"}, Tabs{"a", "b"}}}, codex());
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["result"], json({{"ok", true}, {"error", kSeedRefused}, {"via", "keybinding (confirmed late)"}}));
  EXPECT_EQ(reads_->count(), 3) << "before, the late look and the move's look: no palette";
  EXPECT_EQ(record_->located, std::vector<std::string>{"b"});
  EXPECT_EQ(answer["layout"], json({{"moved", false}, {"already_there", true}, {"group", 2}, {"groups", 3}}));
  EXPECT_EQ(answer["staged"], nullptr);
  EXPECT_EQ(record_->refreshes, 1);
  // A blank agent tab that was not there before counts too.
  const json blank = open({.reads = {Tabs{"a"}, Tabs{"new"}}}, codex());
  EXPECT_EQ(blank["result"]["via"], "keybinding (confirmed late)");
}

TEST_F(FallbackTest, APaletteThatRanWithoutATabFailsAndDropsTheStagedName) {
  const json answer = open({.reads = {Tabs{"a"}}, .endpoint = true, .palette_runs = true}, codex("key-1"));
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["type"], "codex");
  EXPECT_EQ(answer["layout"], nullptr);
  EXPECT_EQ(answer["result"], json({{"ok", false},
                                    {"command", "Codex: New Codex Agent"},
                                    {"matched_row", "Codex: New Codex Agent"},
                                    {"via", "palette"},
                                    {"keybinding_error", kSeedRefused},
                                    {"command_invoked", true},
                                    {"error", "the command ran but no new tab appeared"}}));
  EXPECT_EQ(record_->palette_titles, std::vector<std::string>{"Codex: New Codex Agent"});
  EXPECT_FALSE(staged("key-1")) << "the staged name was dropped";
  EXPECT_EQ(answer["staged"]["dropped"], true);
  EXPECT_EQ(record_->refreshes, 0);
  // before, late look, palette before, 20 looks after the palette.
  EXPECT_EQ(reads_->count(), 23);
  EXPECT_NE(log_text().find("[ai-threads] new codex: staged name/tags dropped (the open failed)"), std::string::npos);
  EXPECT_NE(log_text().find("[ai-threads] new codex: extension command chatgpt.newCodexPanel did not produce a tab, "
                            "falling back to the keybinding"),
            std::string::npos);
}

TEST_F(FallbackTest, ARefusedPaletteIsNotWatchedAndKeepsItsOwnError) {
  const json answer = open({.reads = {Tabs{"a"}}}, codex());
  EXPECT_EQ(answer["result"], json({{"ok", false},
                                    {"error", kPaletteUnavailable},
                                    {"via", "palette"},
                                    {"keybinding_error", kSeedRefused},
                                    {"command_invoked", false}}));
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(reads_->count(), 3);
}

TEST_F(FallbackTest, ThePaletteOpensATabThatIsPlacedAndBoundToTheStagedName) {
  // The chord is pressed twice without a new tab (its look before, 20 looks after each press and
  // one for a blank tab), then the late look and the palette's look before show none either.
  std::vector<std::optional<Tabs>> reads(45, Tabs{"a"});
  reads.push_back(Tabs{"a", "codex-1"});
  NewThreadRequest request = kimi("key-2");
  request.from_default = true;
  request.tags = {"t"};
  const json answer = open({.reads = reads, .endpoint = true, .palette_runs = true}, request);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["from_default"], true);
  EXPECT_EQ(answer["result"]["via"], "palette");
  EXPECT_EQ(answer["result"]["ok"], true);
  EXPECT_EQ(answer["result"]["keybinding_error"], "keybinding sent but no new tab appeared");
  EXPECT_FALSE(answer["result"].contains("error"));
  EXPECT_EQ(record_->palette_titles, std::vector<std::string>{"Kimi Code: Open in New Tab"});
  ASSERT_TRUE(staged("key-2"));
  EXPECT_EQ(staged("key-2")->res, "codex-1");
  EXPECT_EQ(record_->located, std::vector<std::string>{"codex-1"});
  EXPECT_EQ(answer["staged"]["name"], "n");
  EXPECT_EQ(answer["staged"]["tags"], json::array({"t"}));
  EXPECT_TRUE(answer["staged"]["note"].get<std::string>().starts_with("Bound to the tab this call opened"));
}

TEST_F(FallbackTest, TwoNewTabsMoveTheFirstAndDropTheStagedName) {
  // before, the chord's own look before and its first look after, which shows two new tabs.
  const json answer = open({.reads = {Tabs{"a"}, Tabs{"a"}, Tabs{"a", "x", "y"}}, .endpoint = true}, kimi("k"));
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["result"]["via"], "keybinding");
  EXPECT_EQ(record_->located, std::vector<std::string>{"x"});
  EXPECT_FALSE(staged("k")) << "the staged name was dropped";
  EXPECT_EQ(answer["staged"]["dropped"], true);
  EXPECT_NE(log_text().find("staged name/tags dropped (the new tab could not be told apart)"), std::string::npos);
}

TEST_F(FallbackTest, KeepOffLooksUpNoGroupAndPlacesNothing) {
  const json answer = open({.settings = {{"keep_new_threads_in_group", false}},
                            .reads = {Tabs{"a"}, Tabs{"a"}, Tabs{"a", "b"}},
                            .endpoint = true},
                           kimi());
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["layout"], nullptr);
  EXPECT_EQ(record_->active_group_reads, 0);
  EXPECT_TRUE(record_->located.empty());
  // Any other value keeps new tabs home; a new tab that cannot be named says so (the chord saw one
  // more tab, under a name that was there before).
  const json unnamed = open({.settings = {{"keep_new_threads_in_group", "no"}},
                             .reads = {Tabs{"a"}, Tabs{"a"}, Tabs{"a", "a"}},
                             .endpoint = true},
                            kimi());
  EXPECT_EQ(unnamed["ok"], true);
  EXPECT_EQ(record_->active_group_reads, 1);
  EXPECT_EQ(unnamed["layout"], json({{"moved", false}, {"reason", "could not identify the new tab"}}));
}

TEST_F(FallbackTest, AnUnreadableWorkbenchNeverConfirmsLateAndDropsTheName) {
  // Nothing to compare with: the late look cannot count a tab that may have been there before.
  const json answer = open({.reads = {std::nullopt, Tabs{"a", "b"}}}, codex("k"));
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["result"]["via"], "palette");
  EXPECT_FALSE(staged("k")) << "the staged name was dropped";
}

// ---- the chord route -----------------------------------------------------------------------

// What the chord route's editor does in one run: whether Codex's keybinding seed takes in the
// workspace, which presses reach the workbench, what its tab list shows read by read (the tab
// close's own looks included), the census of the last hour and how the resume of a conversation
// answers.
struct ChordScript {
  bool seeded = true;
  // Per press, whether the workbench takes it at its page-debugging endpoint; the last one stays.
  std::vector<bool> delivered = {true};
  // Without any endpoint at all, no press reaches the workbench.
  bool endpoint = true;
  std::vector<std::optional<Tabs>> reads;
  std::optional<json> census = std::nullopt;
  bool closes = true;  // a click on the blank tab's close control finds it
  json resumed = {{"ok", true}};
};

struct ChordRecord {
  int attempts = 0;             // presses tried: each first focuses the editor frame in the shell page
  std::vector<KeyChord> presses;  // the chords the workbench took
  std::vector<std::string> keys;  // the key of every key event it took
  std::vector<std::string> closed;
  std::vector<std::pair<std::string, std::string>> resumed;
  int seeds = 0;
};

// The workbench page on the frame bus as the chord route and the tab close read it: its tab list
// read by read and its tab count (that of the list its next read shows), and the close control of
// the blank tab. Once the workbench took as many chords as the script lets it, the program's
// page-debugging port points at an endpoint whose workbench turns every connection away.
struct ChordWorkbench {
  std::mutex mutex;
  std::string url;
  std::shared_ptr<TabReads> reads;
  bool closes = true;
  std::vector<std::string> closed;
  std::function<void()> on_look;  // before every answer

  std::vector<webview::FrameEval> answer(const std::string& script) {
    std::function<void()> look;
    std::string value;
    {
      std::lock_guard lock(mutex);
      look = on_look;
    }
    if (look) look();
    std::lock_guard lock(mutex);
    if (script == "location.href") {
      value = url;
    } else if (script == tab_resources_script()) {
      value = json(reads->next().value_or(Tabs{})).dump();
    } else if (script == tab_count_script()) {
      value = std::to_string(reads->peek().value_or(Tabs{}).size());
    } else if (script == tab_close_script("new")) {
      closed.push_back("new");
      if (closes) value = "clicked";
    }
    return {{.origin = url.substr(0, url.find("/?")), .url = url, .value = value, .ctx = 1, .ok = true}};
  }
};

// The chord route against the editor where it reaches it: the workbench on the frame bus, the
// chord at a page-debugging endpoint (whose shell page takes the focus script every press begins
// with), Codex's keybinding seed in the workspace's exec, the census cache, and the resume of past
// conversations where entry/services.cpp puts it.
class ChordTest : private TestDirFirst, public test::AppDataTest {
 protected:
  void SetUp() override {
    ports_before_ = base::get_runtime_ports();
    base::PortConfig ports = ports_before_;
    ports.code_server = test::free_port();
    base::set_runtime_ports(ports);
    {
      std::lock_guard lock(workbench_->mutex);
      workbench_->url = fmt::format("http://localhost:{}/?folder=/home/velk/project", ports.code_server);
    }
    reachable_.emplace(std::in_place, endpoint_script(true));
    unreachable_.emplace(std::in_place, endpoint_script(false));
  }
  void TearDown() override {
    {
      std::lock_guard lock(workbench_->mutex);
      workbench_->on_look = nullptr;
    }
    td::test::fresh_thread_cache();
    td::test::fresh_codex_keybinding_seed();
    reachable_.reset();
    unreachable_.reset();
    base::set_runtime_ports(ports_before_);
  }

  // The workbench as a page-debugging endpoint beside the shell page: each answers every command;
  // the unreachable one's workbench turns its connections away.
  json endpoint_script(bool reachable) const {
    const json ack = {{"send", {{"id", "$id"}, {"result", json::object()}}}};
    const json focused = {{"send", {{"id", "$id"}, {"result", {{"result", {{"value", "focused"}}}}}}}};
    std::lock_guard lock(workbench_->mutex);
    return {{"targets",
             json::array({{{"type", "page"},
                           {"url", "http://localhost:1420/"},
                           {"webSocketDebuggerUrl", "{ws}/devtools/page/0"}},
                          {{"type", "page"},
                           {"url", workbench_->url},
                           {"webSocketDebuggerUrl", reachable ? "{ws}/devtools/page/1" : "{ws}/refused/page/1"}}})},
            {"on", {{"Runtime.evaluate", {focused}}, {"*", {ack}}}}};
  }
  static void point_at(const test::DevtoolsEndpoint* endpoint) {
    base::PortConfig ports = base::get_runtime_ports();
    ports.cdp = endpoint ? endpoint->port() : test::free_port();  // none: a port nothing listens on
    ports.hostname = "127.0.0.1";
    base::set_runtime_ports(ports);
  }
  static int focus_scripts(const test::DevtoolsEndpoint& endpoint) {
    const auto commands = endpoint.commands();
    return int(std::ranges::count_if(commands, [](const json& c) { return c["method"] == "Runtime.evaluate"; }));
  }
  static std::vector<json> key_events(const test::DevtoolsEndpoint& endpoint) {
    std::vector<json> events;
    for (const json& command : endpoint.commands()) {
      if (command["method"] == "Input.dispatchKeyEvent") events.push_back(command["params"]);
    }
    return events;
  }
  static std::size_t chords_taken(const test::DevtoolsEndpoint& endpoint) {
    const auto events = key_events(endpoint);
    return std::size_t(std::ranges::count_if(events, [](const json& e) { return e["type"] == "rawKeyDown"; }));
  }

  json press(const std::string& kind, const ChordScript& script) {
    const int focus_before = focus_scripts(*reachable_) + focus_scripts(*unreachable_);
    const std::size_t keys_before = key_events(*reachable_).size();
    const std::size_t chords_before = chords_taken(*reachable_);
    // The chords the workbench took in this run decide where the next press goes.
    auto next_press = [this, delivered = script.delivered, chords_before, endpoint = script.endpoint] {
      if (!endpoint) return point_at(nullptr);
      const std::size_t taken = chords_taken(*reachable_) - chords_before;
      point_at(delivered[std::min(taken, delivered.size() - 1)] ? &*reachable_ : &*unreachable_);
    };
    next_press();
    {
      std::lock_guard lock(workbench_->mutex);
      workbench_->reads = std::make_shared<TabReads>(script.reads);
      workbench_->closes = script.closes;
      workbench_->closed.clear();
      workbench_->on_look = next_press;
    }
    td::test::fresh_thread_cache();
    if (script.census) ai_threads_cache_put(td::ai::process_thread_cache(), *script.census, base::system_clock());
    td::test::fresh_codex_keybinding_seed();
    seeded_->store(script.seeded);
    seeds_->store(0);
    {
      std::lock_guard lock(resumes_->mutex);
      resumes_->answer = script.resumed;
      resumes_->asked.clear();
    }

    const json answer = answer_of(run_on_tasks(ai_threads_new_tab_via_keybinding(threads_, kind)));

    auto record = std::make_shared<ChordRecord>();
    record->attempts = focus_scripts(*reachable_) + focus_scripts(*unreachable_) - focus_before;
    const auto events = key_events(*reachable_);
    for (auto event = events.begin() + std::ptrdiff_t(keys_before); event != events.end(); ++event) {
      record->keys.push_back((*event)["key"]);
      if ((*event)["type"] == "rawKeyDown") {
        record->presses.push_back({(*event)["windowsVirtualKeyCode"].get<std::int64_t>(), (*event)["key"],
                                   (*event)["modifiers"].get<std::int64_t>()});
      }
    }
    {
      std::lock_guard lock(workbench_->mutex);
      workbench_->on_look = nullptr;
      record->closed = workbench_->closed;
    }
    {
      std::lock_guard lock(resumes_->mutex);
      record->resumed = resumes_->asked;
    }
    record->seeds = seeds_->load();
    record_ = record;
    return answer;
  }

  struct Resumes {
    std::mutex mutex;
    json answer;
    std::vector<std::pair<std::string, std::string>> asked;
  };
  base::PortConfig ports_before_;
  std::shared_ptr<ChordRecord> record_;
  std::shared_ptr<ChordWorkbench> workbench_ = std::make_shared<ChordWorkbench>();
  std::optional<test::DevtoolsEndpoint> reachable_;
  std::optional<test::DevtoolsEndpoint> unreachable_;
  std::shared_ptr<std::atomic<bool>> seeded_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<int>> seeds_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Resumes> resumes_ = std::make_shared<Resumes>();
  test::ScriptedFrameBus frames_{[w = workbench_](const std::string& script) { return w->answer(script); }};
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // Codex's keybinding seed runs in the workspace, and takes when the script says so.
  const SessionScriptRunner workspace_{.run = [seeded = seeded_, seeds = seeds_](std::string, std::string,
                                                                                 std::chrono::milliseconds)
                                           -> boost::asio::awaitable<std::optional<workspace::ExecResult>> {
    ++*seeds;
    if (*seeded) co_return workspace::ExecResult(std::string("codex-kb-seeded"));
    co_return workspace::ExecResult(std::unexpected(std::string("no workspace")));
  }};
  // What the roads type through: the fixture's own, on the machine's clock.
  Delivery machine_delivery_{{.clock = base::system_clock(), .frames = test::ScriptedFrameBus::bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = workspace_, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  // The resume the owner is handed: it records what was asked and answers as the case says.
  const ResumeConversation resume_{[r = resumes_](std::string kind,
                                                  std::string sid) -> boost::asio::awaitable<std::expected<json, Refusal>> {
    std::lock_guard lock(r->mutex);
    r->asked.emplace_back(std::move(kind), std::move(sid));
    co_return r->answer;
  }};
  NewThreads threads_{
      {.clock = base::system_clock(), .census = td::test::slot_census_run(), .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = resume_, .mirror = td::ai::process_tabs_mirror(), .refresh = td::test::slot_census_refresh()},
      {.keybinding = KeybindingOptions{.poll = 1ms, .between_chords = 1ms, .reopen = 1ms, .seed = {.settle = 1ms}},
       .close = TabCloseTiming{.click_gap = 1ms}}};
};

json census_with_blank(const std::string& type, const std::string& sid) {
  return {{"ok", true},
          {"groups", json::array({{{"threads", json::array({{{"tid", "g0t0"}, {"res", "a"}, {"type", "claude"}},
                                                             {{"tid", "g0t1"}, {"res", "new"}, {"type", type}, {"sid", sid}}})}}})}};
}

TEST_F(ChordTest, AGrownTabListAnswersWithTheNewResource) {
  const struct {
    const char* name;
    ChordScript script;
    json answer;
    std::size_t presses;
  } cases[] = {
      {"first chord", {.reads = {Tabs{"a"}, Tabs{"a"}, Tabs{"a", "b"}}},
       {{"ok", true}, {"via", "keybinding"}, {"new_resource", "b"}, {"tabs_before", 1}, {"tabs_after", 2}}, 1},
      {"a known name", {.reads = {Tabs{"a"}, Tabs{"a", "a"}}},
       {{"ok", true}, {"via", "keybinding"}, {"new_resource", ""}, {"tabs_before", 1}, {"tabs_after", 2}}, 1},
      {"second chord",
       {.reads = {Tabs{"a"}, Tabs{"a"}, Tabs{"a"}, Tabs{"a"}, Tabs{"a"}, Tabs{"a"}, Tabs{"a"}, Tabs{"a"}, Tabs{"a"},
                  Tabs{"a"}, Tabs{"a"}, Tabs{"a"}, Tabs{"a"}, Tabs{"a"}, Tabs{"a"}, Tabs{"a"}, Tabs{"a"}, Tabs{"a"},
                  Tabs{"a"}, Tabs{"a"}, Tabs{"a"}, Tabs{"c", "a"}}},
       {{"ok", true}, {"via", "keybinding (second chord)"}, {"new_resource", "c"}, {"tabs_before", 1}, {"tabs_after", 2}}, 2},
      {"no tab, no blank tab", {.reads = {Tabs{"a"}}},
       {{"ok", false}, {"via", "keybinding"}, {"error", "keybinding sent but no new tab appeared"}, {"tabs_before", 1}}, 2},
      {"not delivered", {.delivered = {false}, .reads = {Tabs{"a"}}},
       {{"ok", false}, {"error", "could not reach the workbench to send the keybinding"}}, 1},
      {"second chord not delivered", {.delivered = {true, false}, .reads = {Tabs{"a"}}},
       {{"ok", false}, {"error", "could not reach the workbench to send the keybinding"}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(press("kimi", c.script), c.answer);
    EXPECT_EQ(record_->attempts, int(c.presses));
    for (const KeyChord& chord : record_->presses) EXPECT_EQ(chord, (KeyChord{119, "F8", 11}));
    EXPECT_EQ(record_->seeds, 0);
  }
}

TEST_F(ChordTest, CodexIsSeededFirstAndPressesItsOwnChord) {
  EXPECT_EQ(press("codex", {.seeded = false, .reads = {Tabs{"a"}}}),
            json({{"ok", false}, {"error", "could not seed the codex keybinding, falling back to the palette"}}));
  EXPECT_EQ(record_->seeds, 1);
  EXPECT_EQ(record_->attempts, 0);
  EXPECT_EQ(press("codex", {.reads = {Tabs{"a"}, Tabs{"a", "b"}}})["ok"], true);
  EXPECT_EQ(record_->seeds, 1);
  EXPECT_EQ(record_->attempts, 1);
  EXPECT_EQ(record_->presses, std::vector<KeyChord>{(KeyChord{118, "F7", 11})});
}

TEST_F(ChordTest, TheKindsBlankTabIsReusedWhenEmptyAndPromotedWhenItHoldsAConversation) {
  const json reused = {{"ok", true}, {"via", "keybinding"}, {"reused_empty_agent_tab", true},
                       {"new_resource", "new"}, {"tabs_before", 2}, {"tabs_after", 2}};
  // No census of the last hour, or the blank tab's row without a conversation.
  EXPECT_EQ(press("codex", {.reads = {Tabs{"a", "new"}}}), reused);
  EXPECT_EQ(press("codex", {.reads = {Tabs{"a", "new"}}, .census = census_with_blank("codex", "")}), reused);
  // The census row that decides is Codex's, whatever kind asked: a Kimi request with Codex's blank
  // tab open and empty takes it, and a row of another kind is no conversation to move aside.
  EXPECT_EQ(press("kimi", {.reads = {Tabs{"a", "new"}}, .census = census_with_blank("codex", "")}), reused);
  EXPECT_EQ(press("codex", {.reads = {Tabs{"a", "new"}}, .census = census_with_blank("kimi", "k1")}), reused);
  EXPECT_TRUE(record_->closed.empty());

  const std::string sid = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  // The read before the chords, 20 polls for each chord, the blank look and the close's look before
  // its click show the blank tab, its look after the click no longer; then the promotion's
  // before-list and a fresh blank tab.
  std::vector<std::optional<Tabs>> reads(43, Tabs{"a", "new"});
  reads.push_back(Tabs{"a"});
  reads.push_back(Tabs{"a", sid});
  reads.push_back(Tabs{"a", sid, "new"});
  EXPECT_EQ(press("codex", {.reads = reads, .census = census_with_blank("codex", sid)}),
            json({{"ok", true}, {"via", "keybinding (after promoting the occupied agent tab)"}, {"promoted_existing", sid},
                  {"new_resource", "new"}, {"tabs_before", 2}, {"tabs_after", 3}}));
  EXPECT_EQ(record_->closed, std::vector<std::string>{"new"});
  EXPECT_EQ(record_->resumed, (std::vector<std::pair<std::string, std::string>>{{"codex", sid}}));
  EXPECT_EQ(record_->attempts, 3);
  EXPECT_EQ(record_->presses.size(), 3u);
  EXPECT_NE(log_text().find("[ai-threads] new codex: the 'new' tab holds conversation " + sid + ", promoting it"),
            std::string::npos);
}

TEST_F(ChordTest, AKimiRequestPromotesCodexsConversationOutOfTheBlankTab) {
  // Past the chords' 43 looks and the close's look after its click, the promotion's before-list
  // and a fresh blank tab.
  std::vector<std::optional<Tabs>> reads(43, Tabs{"a", "new"});
  reads.push_back(Tabs{"a"});
  reads.push_back(Tabs{"a", "c0de"});
  reads.push_back(Tabs{"a", "c0de", "new"});
  EXPECT_EQ(press("kimi", {.reads = reads, .census = census_with_blank("codex", "c0de")})["via"],
            "keybinding (after promoting the occupied agent tab)");
  EXPECT_EQ(record_->resumed, (std::vector<std::pair<std::string, std::string>>{{"codex", "c0de"}}));
  for (const KeyChord& chord : record_->presses) EXPECT_EQ(chord, (KeyChord{119, "F8", 11}));
  EXPECT_NE(log_text().find("[ai-threads] new codex: the 'new' tab holds conversation c0de, promoting it to free the slot"),
            std::string::npos);
}

TEST_F(ChordTest, APromotionThatCannotMoveOrReopenSaysSo) {
  const auto census = census_with_blank("codex", "s1");
  EXPECT_EQ(press("kimi", {.reads = {Tabs{"new"}}, .census = census, .closes = false}),
            json({{"ok", false}, {"via", "keybinding"},
                  {"error", "the existing agent tab holds a conversation and could not be moved aside; nothing opened"}}));
  EXPECT_EQ(record_->closed, std::vector<std::string>{"new"});
  EXPECT_TRUE(record_->resumed.empty());
  // The blank tab shows until its close: before the chords, 20 polls for each, the blank look and
  // the close's look before its click.
  std::vector<std::optional<Tabs>> reads(43, Tabs{"new"});
  reads.push_back(Tabs{});
  const json unresumed = press("kimi", {.reads = reads, .census = census, .resumed = {{"ok", false}}});
  EXPECT_EQ(unresumed["promoted_existing"], "s1");
  EXPECT_EQ(unresumed["error"],
            "moved the occupied agent tab aside but could not reopen its conversation; reopen it from History, then try "
            "again");
  EXPECT_EQ(record_->resumed, (std::vector<std::pair<std::string, std::string>>{{"codex", "s1"}}));
  const json undelivered = press("kimi", {.delivered = {true, true, false}, .reads = reads, .census = census});
  EXPECT_EQ(undelivered, json({{"ok", false}, {"promoted_existing", "s1"},
                               {"error", "conversation preserved in its own tab, but the second keybinding could not be sent"}}));
  EXPECT_EQ(record_->attempts, 3);
  EXPECT_EQ(record_->presses.size(), 2u);
  const json none = press("kimi", {.reads = reads, .census = census});
  EXPECT_EQ(none["error"], "conversation preserved in its own tab, but no fresh agent tab appeared");
}

TEST_F(ChordTest, WithoutADebuggingEndpointTheChordIsNotDelivered) {
  EXPECT_EQ(press("kimi", {.endpoint = false, .reads = {Tabs{"a"}}}),
            json({{"ok", false}, {"error", "could not reach the workbench to send the keybinding"}}));
  EXPECT_EQ(record_->attempts, 0);
}

TEST_F(ChordTest, AnEndpointReceivesTheKindsChord) {
  EXPECT_EQ(press("kimi", {.reads = {Tabs{"a"}, Tabs{"a", "k"}}})["new_resource"], "k");
  EXPECT_EQ(record_->keys, (std::vector<std::string>{"F8", "F8"}));
}

// ---- the census-proved Claude tab ----------------------------------------------------------

json census_of(std::vector<std::string> tids) {
  json threads = json::array();
  for (auto& tid : tids) threads.push_back({{"tid", tid}});
  return {{"ok", true}, {"groups", json::array({{{"threads", threads}}})}};
}

// The resource of the tab Claude's new conversation opens, in the workbench's first group.
constexpr const char* kClaudeTab = "claude-1";
constexpr const char* kMoveNext = "workbench.action.moveEditorToNextGroup";

struct ClaudeScript {
  std::vector<json> censuses;  // one per census; the last stays
  json settings = json::object();
  // The workbench's active group; the stored census holds no chat thread, so this is home.
  std::int64_t home = 1;
  std::vector<std::optional<Tabs>> reads = {Tabs{"a"}, Tabs{"a", kClaudeTab}};
  // The editor extension's answer to every command (Claude's and the group move).
  std::string command{};
};

struct ClaudeRecord {
  int home_reads = 0;  // the workbench's active-group reads
  std::vector<std::string> commands;  // the commands the extension ran, in order
  int opens = 0;       // Claude's panel-open commands among them
  std::vector<std::string> focused;  // the tabs the extension revealed
  int cached = 0;      // censuses stored since the run began
};

// The workbench page on the frame bus: its tab strip read by read, its active group, and the new
// tab's group, which grows by one with every move-to-next-group command the extension ran.
struct Workbench {
  std::mutex mutex;
  std::string url;
  std::int64_t active = -1;
  std::shared_ptr<TabReads> reads;
  int active_reads = 0;
  const workspace::testing::StandIn* extension = nullptr;
  std::size_t commands_before = 0;  // the extension's commands before this run

  std::size_t moves() const {
    const auto commands = extension->requests_to("/command");
    return std::count_if(commands.begin() + std::ptrdiff_t(std::min(commands_before, commands.size())), commands.end(),
                         [](const json& r) { return r["body"].value("command", "") == kMoveNext; });
  }

  std::vector<webview::FrameEval> answer(const std::string& script) {
    std::lock_guard lock(mutex);
    std::string value;
    if (script == "location.href") {
      value = url;
    } else if (script == active_group_script()) {
      ++active_reads;
      value = std::to_string(active);
    } else if (script == tab_resources_script()) {
      value = json(reads->next().value_or(Tabs{})).dump();
    } else if (script == tab_locate_script(kClaudeTab)) {
      value = fmt::format("{},2", moves());
    } else if (script == group_tab_click_script(kClaudeTab)) {
      value = "clicked";
    } else if (script == group_tab_active_script(kClaudeTab)) {
      value = "yes";
    }
    return {{.origin = url.substr(0, url.find("/?")), .url = url, .value = value, .ctx = 1, .ok = true}};
  }
};

// The editor as the road reaches it: the census where every test scripts it, the workbench's tab
// strip on the frame bus, and Claude's commands, the group move and the tab reveal over real HTTP
// at the stand-in editor extension.
class NewClaudeTest : public workspace::testing::ExtensionClientTest {
 protected:
  void SetUp() override {
    ExtensionClientTest::SetUp();
    ext_ = &start_on(0);
    ext_->behave("/tabs/reveal",
                 {{"status", 200}, {"body", json({{"ok", true}, {"label", "Claude Code"}, {"active", true}}).dump()}});
    std::lock_guard lock(workbench_->mutex);
    workbench_->url = fmt::format("http://localhost:{}/?folder=/home/velk/project", base::get_runtime_ports().code_server);
    workbench_->extension = ext_;
  }

  json open(const ClaudeScript& script) {
    const std::size_t commands = ext_->requests_to("/command").size();
    const std::size_t revealed = ext_->requests_to("/tabs/reveal").size();
    {
      std::lock_guard lock(workbench_->mutex);
      workbench_->active = script.home;
      workbench_->reads = std::make_shared<TabReads>(script.reads);
      workbench_->active_reads = 0;
      workbench_->commands_before = commands;
    }
    {
      std::lock_guard lock(censuses_->mutex);
      censuses_->answers.assign(script.censuses.begin(), script.censuses.end());
    }
    ext_->behave("/command", {{"status", 200}, {"body", script.command}});
    const auto settings = base::dirs_path("ai-threads-settings.json");
    std::filesystem::create_directories(settings.parent_path());
    workspace::testing::write_file(settings, script.settings.dump());
    td::test::fresh_thread_cache();
    ai_threads_cache_put(td::ai::process_thread_cache(), json{{"ok", true}, {"groups", json::array()}}, machine_delivery_.clock());
    const std::uint64_t stored = ai_threads_tree_seq(machine_delivery_.thread_cache());

    const json answer = run_on_tasks(ai_threads_new_claude_impl(threads_));

    auto record = std::make_shared<ClaudeRecord>();
    record->cached = int(ai_threads_tree_seq(machine_delivery_.thread_cache()) - stored);
    {
      std::lock_guard lock(workbench_->mutex);
      record->home_reads = workbench_->active_reads;
    }
    const auto sent = ext_->requests_to("/command");
    for (auto r = sent.begin() + std::ptrdiff_t(commands); r != sent.end(); ++r) {
      record->commands.push_back((*r)["body"].value("command", ""));
    }
    record->opens = int(std::count(record->commands.begin(), record->commands.end(), "claude-vscode.editor.open"));
    const auto reveals = ext_->requests_to("/tabs/reveal");
    for (auto r = reveals.begin() + std::ptrdiff_t(revealed); r != reveals.end(); ++r) {
      record->focused.push_back((*r)["body"].value("tid", ""));
    }
    record_ = record;
    return answer;
  }
  std::string log() const { return workspace::testing::read_file(env_.log_path()); }

  struct Censuses {
    std::mutex mutex;
    std::deque<json> answers;
  };
  std::shared_ptr<ClaudeRecord> record_;
  workspace::testing::StandIn* ext_ = nullptr;
  std::shared_ptr<Censuses> censuses_ = std::make_shared<Censuses>();
  std::shared_ptr<Workbench> workbench_ = std::make_shared<Workbench>();
  test::ScriptedFrameBus frames_{[w = workbench_](const std::string& script) { return w->answer(script); }};
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // The open reads the censuses the case scripts.
  // What the roads type through: the fixture's own, on the machine's clock.
  Delivery machine_delivery_{{.clock = base::system_clock(), .frames = test::ScriptedFrameBus::bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  NewThreads threads_{{.clock = base::system_clock(),
                       .census = {.run = [c = censuses_](CensusContext, CensusLimits) -> boost::asio::awaitable<json> {
                         std::lock_guard lock(c->mutex);
                         json next = c->answers.front();
                         if (c->answers.size() > 1) c->answers.pop_front();
                         co_return next;
                       }}, .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = td::test::slot_census_refresh()},
                      {.new_claude = NewClaudeOptions{.poll = 1ms, .placement = {.active_check = 1ms, .relocate = 1ms}}}};
};

TEST_F(NewClaudeTest, ANewThreadIdIsPlacedHomeFocusedAndCached) {
  const json answer = open({.censuses = {census_of({"g0t0"}), census_of({"g0t0"}), census_of({"g0t0", "g1t0"})}});
  EXPECT_EQ(answer, json({{"ok", true},
                          {"type", "claude"},
                          {"new_tid", "g1t0"},
                          {"focused", true},
                          {"placed",
                           {{"group", 1},
                            {"resource", "claude-1"},
                            {"result",
                             {{"moved", true}, {"from_group", 0}, {"target_group", 1}, {"final_group", 1}, {"groups", 2}}}}},
                          {"created", 1},
                          {"result", {{"ok", true}, {"new_conversation", true}, {"output", ""}}}}));
  EXPECT_EQ(record_->focused, std::vector<std::string>{"g1t0"});
  EXPECT_EQ(record_->cached, 1);
  EXPECT_EQ(record_->opens, 0);
  EXPECT_EQ(record_->commands, (std::vector<std::string>{"claude-vscode.newConversation", kMoveNext}));
  EXPECT_NE(log().find("[ai-threads] new claude (prompt path): placed claude-1 into the human's group 1"),
            std::string::npos);
}

TEST_F(NewClaudeTest, TheWatchDecidesTheFallbackAndThePlacement) {
  // Nothing open before: the first thread that shows is the new one, even after a failed command.
  const json first = open({.censuses = {census_of({}), census_of({"g0t0"})},
                           .command = R"({"ok":false,"error":"x"})"});
  EXPECT_EQ(first["ok"], false);
  EXPECT_EQ(first["new_tid"], "g0t0");
  EXPECT_EQ(first["result"]["error"],
            R"(Failed to start new conversation: velk-vscode refused claude-vscode.newConversation: {"ok":false,"error":"x"})");
  // Grown by a known id only: no panel-open command, nothing focused.
  const json known = open({.censuses = {census_of({"g0t0"}), census_of({"g0t0", "g0t0"})}});
  EXPECT_EQ(known["new_tid"], nullptr);
  EXPECT_EQ(known["created"], 1);
  EXPECT_EQ(record_->opens, 0);
  EXPECT_TRUE(record_->focused.empty());
  // Nothing in the first watch: the panel-open command, then a tab in the second.
  std::vector<json> late(7, census_of({"g0t0"}));
  late.push_back(census_of({"g0t0", "g0t1"}));
  const json second = open({.censuses = late});
  EXPECT_EQ(record_->opens, 1);
  EXPECT_EQ(second["new_tid"], "g0t1");
  // Nothing at all: both watches, then null.
  const json none = open({.censuses = {census_of({"g0t0"})}});
  EXPECT_EQ(none["new_tid"], nullptr);
  EXPECT_EQ(none["focused"], false);
  EXPECT_EQ(none["placed"], nullptr);
  EXPECT_EQ(record_->cached, 0);
  // Keep off: no home group; no home group: no placement; a resource seen before: no placement.
  const json off = open({.censuses = {census_of({}), census_of({"g0t0"})}, .settings = {{"keep_new_threads_in_group", false}}});
  EXPECT_EQ(record_->home_reads, 0);
  EXPECT_EQ(off["placed"], nullptr);
  EXPECT_EQ(off["focused"], true);
  EXPECT_EQ(open({.censuses = {census_of({}), census_of({"g0t0"})}, .home = -1})["placed"], nullptr);
  EXPECT_EQ(open({.censuses = {census_of({}), census_of({"g0t0"})}, .reads = {Tabs{"a"}, Tabs{"a", "a"}}})["placed"], nullptr);
}

}  // namespace
}  // namespace td::ai
