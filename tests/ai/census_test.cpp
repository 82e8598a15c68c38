// The census's record from a tab-strip answer and chat context records, and its entry: refused
// while parked, run under the page-access gate otherwise.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/activation.h"
#include "ai/census/census.h"
#include "ai/pages/census_script.h"
#include "ai/pages/chat_contexts.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "net/loopback_test_support.h"
#include "webview/eval/cdp_gate.h"
#include "support/editor_frames_bus.h"
#include "support/free_port.h"
#include "support/own_process.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;

// The stores a census owner keeps apart from the process's, and the parts that hand them in.
struct OwnCensusStores {
  ThreadCacheStores cache;
  CensusMemory memory;
  base::Guarded<ThreadActivityMap> activity;
  SharedStores shared;
  base::Guarded<KimiSidCache> kimi_sids;
  WikiThreadStores wiki;
  base::Guarded<std::vector<StagedLabel>> staged;
  base::Guarded<base::Taken<ConversationRecords>> disk_sessions;
  base::Guarded<base::Taken<MentionRoster>> roster;
  std::atomic<bool> codex_seeded{false};
  CtxRoutes ctx_routes;
  // Parked until the test turns it on: no earlier run's click is remembered where it looks.
  AiThreadsSwitch power{[] { return test::test_dir() / "own-switch" / "ai-threads-activated.json"; }};

  CensusParts parts(webview::FrameBus frames, SessionScriptRunner scripts, ExtensionClient extension,
                    base::PortConfig ports, std::filesystem::path folder) {
    return {.clock = base::system_clock(),
            .frames = std::move(frames),
            .scripts = std::move(scripts),
            .extension = std::move(extension),
            .cache = cache,
            .memory = memory,
            .ports = ports,
            .files = {std::move(folder)},
            .activity = activity,
            .shared = shared,
            .kimi_sids = kimi_sids,
            .wiki = wiki,
            .staged = staged,
            .disk_sessions = disk_sessions,
            .roster = roster,
            .codex_seeded = codex_seeded,
            .ctx_routes = ctx_routes,
            .power = power};
  }
};

json row(std::string tid, std::string type, json extra = json::object()) {
  json r = {{"tid", tid}, {"label", "L " + tid}, {"type", type}, {"active", false}, {"res", ""}, {"tab_sel", "sel-" + tid}};
  r.update(extra);
  return r;
}

json strip(json groups, json tabs_from = "tab-strip") {
  return {{"ok", true}, {"groups", std::move(groups)}, {"unclassified", json::array()}, {"tabs_from", tabs_from}};
}
// A strip of one focused group that holds only these threads.
json one_group_strip(json threads) {
  return strip({{{"group", 0}, {"focused", true}, {"other_tabs", 0}, {"threads", std::move(threads)}}});
}

TEST(CensusRecord, RowsGetTheirMembersAndTheSummaryCountsThem) {
  const json groups = {
      {{"group", 0},
       {"focused", true},
       {"other_tabs", 1},
       {"threads",
        {row("g0t0", "claude", {{"active", true}, {"res", "webview-panel/claude"}}),
         row("g0t1", "claude", {{"tui", true}, {"active", true}})}}},
      {{"group", 1},
       {"focused", false},
       {"other_tabs", 0},
       {"threads", {row("g1t0", "codex", {{"active", true}, {"res", "webview-codex"}})}}}};
  // Two visible chat views whose titles name no tab: the active tabs take them in order.
  const std::vector<json> contexts = {
      {{"composer", true}, {"visible", true}, {"remote_control", true}, {"webview_id", "W1"}},
      {{"composer", true}, {"visible", true}, {"remote_control", false}, {"webview_id", "W2"}}};
  const json record = census_record(base::system_clock(), strip(groups), contexts);
  EXPECT_TRUE(record.dump().starts_with(R"({"_hint":{"note":")"));
  EXPECT_EQ(record["_hint"]["note"].get<std::string>().size(), 284u);
  const json& claude = record["groups"][0]["threads"][0];
  EXPECT_EQ(claude["foreground"], true);
  EXPECT_EQ(claude["instantiated"], true);
  EXPECT_EQ(claude["remote_control"], true);
  EXPECT_TRUE(claude["session"].is_null());
  EXPECT_EQ(claude["dom"]["webview_id"], "W1");
  EXPECT_EQ(claude["dom"]["via"], "visible-order");
  EXPECT_EQ(claude["tags"], json::array());
  const json& tui = record["groups"][0]["threads"][1];
  EXPECT_EQ(tui["instantiated"], true);
  EXPECT_EQ(tui["working"], json({{"source", "tui"}, {"state", "unknown"}}));
  EXPECT_FALSE(tui.contains("dom") || tui.contains("foreground") || tui.contains("session"));
  EXPECT_EQ(record["groups"][1]["threads"][0]["foreground"], false);  // active in an unfocused group
  EXPECT_EQ(record["groups"][1]["threads"][0]["dom"]["webview_id"], "W2");

  const json& s = record["summary"];
  EXPECT_EQ(s["total_ai_threads"], 3);
  EXPECT_EQ(s["foreground"], 2);  // the command-line row counts here
  EXPECT_EQ(s["instantiated"], 2);
  EXPECT_EQ(s["tab_only"], 1);
  EXPECT_EQ(s["live_composer_contexts"], 2);
  EXPECT_EQ(s["unmatched_live"], 0);
  EXPECT_EQ(s["remote_control_active"], 1);
  EXPECT_EQ(s["running_sessions"], 0);
  EXPECT_EQ(s["by_type"], json({{"claude", 2}, {"codex", 1}}));
  EXPECT_EQ(s["identity"]["typed_from_resource"], 2);
  EXPECT_EQ(s["identity"]["typed_from_label_guess"], 1);
  EXPECT_EQ(s["identity"]["missing_stable_id"], 3);
  // The resource-less row is a suspect; so is a Codex row without a sid; a Claude row is not.
  EXPECT_EQ(s["identity"]["suspect"],
            json::parse(R"([{"has_sid":false,"label":"L g0t1","res":"","type":"claude"},)"
                        R"({"has_sid":false,"label":"L g1t0","res":"webview-codex","type":"codex"}])"));
}

TEST(CensusRecord, AHiddenChatWebViewLeavesInstantiatedUnknown) {
  const json groups = {{{"group", 0}, {"focused", false}, {"threads", {row("g0t0", "claude")}}}};
  const json record = census_record(base::system_clock(), strip(groups), {{{"composer", true}, {"visible", false}}});
  EXPECT_TRUE(record["groups"][0]["threads"][0]["instantiated"].is_null());
}

TEST(CensusRecord, NoRowsAndAnUnparsedStrip) {
  const json record = census_record(base::system_clock(), json::object(), {{{"composer", true}, {"visible", true}}});
  EXPECT_EQ(record["groups"], json::array());
  EXPECT_EQ(record["summary"]["tabs_from"], "tab-strip");
  EXPECT_EQ(record["summary"]["by_type"], json::object());
  EXPECT_EQ(record["summary"]["unmatched_live"], 1);
  EXPECT_EQ(record["summary"]["identity"]["suspect"], json::array());
  const json typeless = census_record(base::system_clock(), strip({{{"group", 0}, {"threads", {{{"tid", "g0t0"}, {"type", 3}}}}}}), {});
  EXPECT_EQ(typeless["summary"]["by_type"], json({{"?", 1}}));
}

TEST(CensusRecord, AnUnchangedSuspectListIsLoggedOnce) {
  test::test_dir();
  const json groups = {{{"group", 0}, {"threads", {row("g0t0", "kimi")}}}};
  const auto count_lines = [] {
    const std::string log = test::log_text();
    std::size_t n = 0;
    for (auto at = log.find("identity check:"); at != std::string::npos; at = log.find("identity check:", at + 1)) ++n;
    return n;
  };
  const std::size_t before = count_lines();
  census_record(base::system_clock(), strip(groups), {});
  census_record(base::system_clock(), strip(groups), {});
  EXPECT_EQ(count_lines(), before + 1);
  census_record(base::system_clock(), strip(json::array()), {});  // the suspects go, silently
  census_record(base::system_clock(), strip(groups), {});         // and come back: logged again
  EXPECT_EQ(count_lines(), before + 2);
}

json run_census(CensusContext context) {
  CensusLimits limits;
  limits.eval.editor_secs = 1;
  return boost::asio::co_spawn(base::task_executor(), td::test::slot_census(context, limits), boost::asio::use_future).get();
}

// The census's gate, its refusals this boot and the tree's sequence are the process's: a case
// that reads them from their start runs in a process of its own.
TEST(CensusEntry, ParkedWithoutIntentIsRefusedAndCounted) {
  if (!td::test::own_process()) return;
  test::test_dir();
  ASSERT_FALSE(ai_threads_activated());
  for (int n = 1; n <= 4; ++n) {
    const json answer = run_census({});
    EXPECT_EQ(answer, json({{"error", kCensusRefused}, {"ok", false}}));
    EXPECT_FALSE(ai_threads_scanning_now(base::system_clock()));
  }
  EXPECT_EQ(ai_threads_census_refusals(), 4u);
  const std::string log = test::log_text();
  EXPECT_NE(log.find("census refused while parked (refusal 3 logs a backtrace, later ones are one line); caller:\n"),
            std::string::npos);
  EXPECT_NE(log.find("[ai-threads] census refused while parked (4 refusals this boot)"), std::string::npos);
}

// The program's control port, which a census's last resort asks, points where nothing listens;
// the ports as they now are.
base::PortConfig control_port_closed() {
  base::PortConfig ports = base::get_runtime_ports();
  ports.control = test::free_port();
  base::set_runtime_ports(ports);
  return ports;
}

// A census an owner makes counts its refusals in the memory it was handed, apart from the
// process's, refuses the same whatever memory it has, and asks the switch it was handed whether
// AI Threads are on.
TEST(CensusEntry, AnOwnersCensusAsksItsSwitchAndCountsItsRefusalsInItsMemory) {
  if (!td::test::own_process()) return;
  test::test_dir();
  ASSERT_FALSE(ai_threads_activated());
  const std::uint32_t process_before = ai_threads_census_refusals();
  OwnCensusStores own;
  CensusMemory& memory = own.memory;
  const ExtensionClient extension = process_extension_client();
  for (int n = 1; n <= 2; ++n) {
    const json answer =
        boost::asio::co_spawn(base::task_executor(),
                              program_census(own.parts(webview::FrameBus{}, SessionScriptRunner{}, extension,
                                                       base::get_runtime_ports(), test::test_dir() / "census-stores"),
                                             CensusContext{}),
                              boost::asio::use_future)
            .get();
    EXPECT_EQ(answer, json({{"error", kCensusRefused}, {"ok", false}}));
  }
  EXPECT_EQ(memory.refusals.load(), 2u);
  EXPECT_EQ(ai_threads_census_refusals(), process_before);

  // Its switch turned on, the census runs (and finds no workbench on an empty bus) and shows its
  // scan there; the program's switch stays parked and saw no scan.
  ASSERT_TRUE(own.power.activate());
  const json ran = boost::asio::co_spawn(base::task_executor(),
                                         program_census(own.parts(webview::FrameBus{}, SessionScriptRunner{}, extension,
                                                                  control_port_closed(), test::test_dir() / "census-stores"),
                                                        CensusContext{}),
                                         boost::asio::use_future)
                       .get();
  EXPECT_EQ(ran, json({{"error", kWorkbenchNotRendered}, {"ok", false}}));
  EXPECT_EQ(memory.refusals.load(), 2u);
  EXPECT_TRUE(own.power.scanning_at(base::system_clock().unix_ms()));
  EXPECT_FALSE(ai_threads_activated());
  EXPECT_FALSE(ai_threads_scanning_now(base::system_clock()));
}

TEST(CensusEntry, WithIntentTheCensusRunsUnderTheGateAndEndsTheScan) {
  if (!td::test::own_process()) return;
  test::test_dir();
  // Nothing answers: no frame bus, and the control API's /iframe-eval is a closed port.
  control_port_closed();
  const json answer = run_census({.intent = true});
  EXPECT_EQ(answer, json({{"error", kWorkbenchNotRendered}, {"ok", false}}));
  EXPECT_TRUE(ai_threads_scanning_now(base::system_clock()));  // within two seconds of the scan's end
  EXPECT_TRUE(webview::cdp_gate_permit_free());
  // A caller that holds the gate keeps it; one whose gate is taken elsewhere runs anyway.
  auto held = webview::GatePermit::try_take();
  ASSERT_TRUE(held.taken());
  EXPECT_EQ(run_census({.intent = true, .gate = {true}})["error"], kWorkbenchNotRendered);
  EXPECT_EQ(run_census({.intent = true})["error"], kWorkbenchNotRendered);
  EXPECT_FALSE(webview::cdp_gate_permit_free());
  EXPECT_EQ(ai_threads_census_refusals(), 0u);
}

TEST(CensusEntry, ACallersTimeLimitEndsTheCensusAndFreesTheScanAndTheGate) {
  test::test_dir();
  // The last resort of the tab-strip search asks a control port that takes connections and never
  // answers, so the census is still running when the caller gives up.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t len = sizeof address;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &len);
  base::PortConfig ports = base::get_runtime_ports();
  ports.control = ntohs(address.sin_port);
  base::set_runtime_ports(ports);

  auto bounded = [&]() -> boost::asio::awaitable<bool> {
    auto census = td::test::slot_census({.intent = true});
    co_return (co_await base::within(std::chrono::milliseconds(300), std::move(census))).has_value();
  };
  const bool finished = boost::asio::co_spawn(base::task_executor(), bounded(), boost::asio::use_future).get();
  EXPECT_FALSE(finished);
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_FALSE(ai_threads_scanning_at(now + 2500));  // the scan ended with the caller's limit
  EXPECT_TRUE(webview::cdp_gate_permit_free());
  ::close(silent);
}

// The pipeline reads what is kept about each thread from the stores its parts hand it: the names,
// drafts and tags of its own folder, its activity words, resume pins, Kimi lookups, wiki notes and
// staged labels (a decided one written to its folder), none of them the process's.
TEST(CensusEntry, ThePipelineReadsThreadsStoresFromItsParts) {
  if (!td::test::own_process()) return;
  test::test_dir();
  // The follow-up tasks' last resort asks a closed control port.
  const base::PortConfig ports = control_port_closed();
  const json tab_strip = one_group_strip({row("g0t0", "claude", {{"res", "webview-panel/claude-a"}, {"res_sid", "s1"}}),
                                          row("g0t1", "claude", {{"res", "webview-panel/claude-b"}}),
                                          row("g0t2", "kimi", {{"label", "Kimi tab"}})});
  test::EditorFramesBus frames([&](const std::string& script) {
    return script == census_tabs_script() ? std::vector<json>{tab_strip} : std::vector<json>{};
  });

  const std::filesystem::path folder = test::test_dir() / "census-stores";
  std::filesystem::create_directories(folder);
  const auto put = [&](const char* name, const json& value) { std::ofstream(folder / name) << value.dump(); };
  put("ai-threads-names.json", {{"claude:s1", "Named in the store"}, {"kimi:k0", "Another Kimi"}});
  put("ai-thread-drafts.json", {{"claude:s1", {{"text", "half typed"}, {"saved_ms", 5}}}});
  put("ai-threads-tags.json", {{"claude:s1", {"kept"}}});
  OwnCensusStores own;
  auto& activity = own.activity;
  activity.value.order.push_back("s1");
  activity.value.entries.emplace("s1", ThreadActivityMap::Entry{{"attention", 1}, activity.value.order.begin()});
  own.shared.resumed_tabs.value["webview-panel/claude-b"] = ResumePin{"claude", "s2"};
  own.kimi_sids.value["kimi tab"] = {"k1", base::system_clock().now()};
  own.wiki.issue_queue.value["claude:s1"] = {json{{"n", 1}}};
  // A name staged for the pinned tab, written to the folder's names once its conversation is known.
  auto& staged = own.staged;
  staged.value.push_back({.key = "staged-1",
                          .ai = "claude",
                          .name = "Staged name",
                          .tags = {},
                          .res = "webview-panel/claude-b",
                          .created_ms = base::system_clock().unix_ms()});

  // No extension answers (its tab list falls back to the strip's own) and no workspace runs a script.
  const ExtensionClient extension{.port = [] { return std::uint16_t{0}; },
                                  .peers = [] { return std::make_shared<const workspace::ExtensionPeers>(); }};
  SessionScriptRunner scripts;
  scripts.run = [](std::string, std::string, std::chrono::milliseconds)
      -> boost::asio::awaitable<std::optional<workspace::ExecResult>> { co_return std::nullopt; };
  const CensusParts parts = own.parts(test::EditorFramesBus::bus(), scripts, extension, ports, folder);
  CensusLimits limits;
  limits.eval.editor_secs = 1;
  const auto record =
      boost::asio::co_spawn(base::task_executor(), ai_threads_census_inner(parts, limits), boost::asio::use_future).get();
  ASSERT_TRUE(record) << record.error().answer().dump();
  const json& threads = (*record)["groups"][0]["threads"];
  ASSERT_EQ(threads.size(), 3u) << record->dump();
  EXPECT_EQ(threads[0]["label"], "Named in the store");
  EXPECT_EQ(threads[0]["custom_name"], "Named in the store");
  EXPECT_EQ(threads[0]["draft"]["text"], "half typed");
  EXPECT_EQ(threads[0]["working"]["state"], "attention");
  EXPECT_EQ(threads[0]["tags"], json({"kept"}));
  EXPECT_EQ(threads[0]["issues_queued"], 1);
  EXPECT_EQ(threads[1]["sid"], "s2");
  EXPECT_EQ(threads[1]["sid_source"], "resume-pin");
  EXPECT_EQ(threads[2]["sid"], "k1");
  EXPECT_EQ(threads[2]["sid_source"], "kimi session matched on disk");
  EXPECT_TRUE(staged.value.empty());
  EXPECT_EQ(ai_threads_names({folder}).value("claude:s2", ""), "Staged name");
  // The process's own stores hold none of it.
  EXPECT_FALSE(ai_threads_names().contains("claude:s1"));
  EXPECT_TRUE(ai_threads_activity().empty());
  EXPECT_TRUE(ai_threads_resumed_tabs(process_shared_stores()).empty());
  EXPECT_TRUE(process_kimi_sids().value.empty());
  EXPECT_FALSE(ai_threads_names().contains("claude:s2"));
  // The listeners' and the keybinding's follow-up tasks end before the frames go.
  EXPECT_TRUE(base::wait_for_spawned_tasks(std::chrono::seconds(60)));
}

// The chat boxes a census finds are recorded in the store its parts hand it alone: another
// owner's store keeps only what it knew, and neither learns the other's frames.
TEST(CensusEntry, TheChatBoxesItFindsGoToTheRoutesOfItsOwnParts) {
  if (!td::test::own_process()) return;
  test::test_dir();
  const base::PortConfig ports = control_port_closed();
  const json tab_strip = one_group_strip({row("g0t0", "codex", {{"active", true}, {"res", "webview-codex"}})});
  // The second frame holds the chat box; the first carries the same id in its address but no box.
  test::EditorFramesBus frames([&](const std::string& script) {
    if (script == census_tabs_script()) return std::vector<json>{tab_strip};
    if (script == chat_context_script()) {
      return std::vector<json>{{{"webview_id", "wv-found"}, {"composer", false}},
                               {{"webview_id", "wv-found"}, {"composer", true}, {"ai", "codex"}}};
    }
    return std::vector<json>{};
  });
  const std::filesystem::path folder = test::test_dir() / "census-routes";
  std::filesystem::create_directories(folder);
  const ExtensionClient extension{.port = [] { return std::uint16_t{0}; },
                                  .peers = [] { return std::make_shared<const workspace::ExtensionPeers>(); }};
  SessionScriptRunner scripts;
  scripts.run = [](std::string, std::string, std::chrono::milliseconds)
      -> boost::asio::awaitable<std::optional<workspace::ExecResult>> { co_return std::nullopt; };
  OwnCensusStores own;
  OwnCensusStores other;
  other.ctx_routes.record("wv-other", {"framebus", 9});
  CensusLimits limits;
  limits.eval.editor_secs = 1;
  const auto record = boost::asio::co_spawn(
      base::task_executor(), ai_threads_census_inner(own.parts(test::EditorFramesBus::bus(), scripts, extension, ports, folder), limits),
      boost::asio::use_future).get();
  ASSERT_TRUE(record) << record.error().answer().dump();

  const std::optional<CtxRoute> found = own.ctx_routes.find("wv-found");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->context, 2);
  EXPECT_FALSE(own.ctx_routes.find("wv-other"));
  EXPECT_FALSE(ai_threads_webview_frame_known(other.ctx_routes, "wv-found"));
  EXPECT_EQ(other.ctx_routes.find("wv-other")->context, 9);
  EXPECT_TRUE(base::wait_for_spawned_tasks(std::chrono::seconds(60)));
}

}  // namespace
}  // namespace td::ai

namespace td::ai {
namespace {

TEST(EditorOrigin, OnlyTheEditorsOwnOriginsCount) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://localhost:7380", true},
      {"http://127.0.0.1:7380", true},
      {"http://[::1]:7380", true},
      {"vscode-webview://0a1b2c3d", true},
      {"http://localhost:7381", false},
      {"http://192.168.1.5:7380", false},
      {"https://evil.example", false},
      {"https://vscode-webview.evil.example", false},
      {"https://evil.example:7380", false},
      {"null", false},
      {"", false},
  };
  for (const auto& [origin, expected] : cases) EXPECT_EQ(is_editor_origin(origin, 7380), expected) << origin;
}

}  // namespace
}  // namespace td::ai
