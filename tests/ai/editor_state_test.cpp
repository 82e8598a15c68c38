// The editor state machine and the settings reflection: the pure rules as tables (bar wishes,
// `since=`, the phase, the frame-row fold), and the four routes over real HTTP against this
// build's control server with stand-ins for the probes, the frames and the editor's commands.

#include <deque>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/editor/editor_state.h"
#include "ai/editor/editor_state_routes.h"
#include "core/ai/setting_changes.h"
#include "base/slot.h"
#include "control/dispatch_harness.h"
#include "shell/recording_app_shell.h"
#include "support/test_clock.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using webview::CollectedAnswer;

CollectedAnswer row(std::int64_t ctx, json value, std::string origin = "http://localhost:1") {
  return {"framebus", ctx, std::move(origin), value.is_string() ? value.get<std::string>() : value.dump()};
}

json layout(int groups, int empty, json bars) {
  json l{{"groups", groups}, {"empty_groups", empty}, {"detail", json::array()}};
  if (!bars.is_null()) l["bars"] = std::move(bars);
  return l;
}

TEST(EditorStateRulesTest, BarWishesReadOnlyTheirWords) {
  const struct {
    const char* body;
    BarWish wish;
  } cases[] = {
      {R"({"primary": "open"})", BarWish::open},    {R"({"primary": true})", BarWish::open},
      {R"({"primary": "close"})", BarWish::closed}, {R"({"primary": "closed"})", BarWish::closed},
      {R"({"primary": false})", BarWish::closed},   {R"({"primary": "Open"})", BarWish::none},
      {R"({"primary": 1})", BarWish::none},         {R"({"primary": null})", BarWish::none},
      {R"({"secondary": "open"})", BarWish::none},  {R"(["primary"])", BarWish::none},
      {"null", BarWish::none},
  };
  for (const auto& c : cases) EXPECT_EQ(bar_wish(json::parse(c.body), "primary"), c.wish) << c.body;
}

TEST(EditorStateRulesTest, SinceIsTheFirstSincePairAsAPlainNumber) {
  const struct {
    const char* query;
    std::uint64_t since;
  } cases[] = {
      {"since=7", 7},         {"a=1&since=+12&since=3", 12}, {"since=abc", 0},
      {"since=", 0},          {"since=-1", 0},               {"since=1x", 0},
      {"xsince=5", 0},        {"", 0},                       {"since=18446744073709551615", 18446744073709551615u},
      {"since=18446744073709551616", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(since_from_query(c.query), c.since) << c.query;
}

TEST(EditorStateRulesTest, PhaseNeedsCodeServerFirst) {
  EXPECT_EQ(lifecycle_phase(true, true), "ready");
  EXPECT_EQ(lifecycle_phase(true, false), "editor-up");
  EXPECT_EQ(lifecycle_phase(false, true), "starting");
  EXPECT_EQ(lifecycle_phase(false, false), "starting");
}

TEST(EditorStateRulesTest, FoldAddsCensusRowsAndKeepsTheFirstLayoutWithGroups) {
  const json bars{{"activity", true}, {"primary", true}, {"secondary", false}, {"panel", false}};
  const std::vector<CollectedAnswer> rows{
      row(1, ""),                                                      // no answer
      row(2, json("{not json")),                                       // garbled
      row(3, {{"c", nullptr}, {"l", layout(0, 0, bars)}}),             // a layout without groups is kept...
      row(4, {{"c", {{"inputs", 1}, {"buttons", 2}}}, {"l", nullptr}}, "http://localhost:9"),
      row(5, {{"c", nullptr}, {"l", layout(2, 1, bars)}}),             // ...until one with groups comes
      row(6, {{"c", nullptr}, {"l", layout(3, 0, nullptr)}}),          // later layouts are ignored
      row(7, {{"c", {{"inputs", "2"}, {"buttons", 1.5}}}, {"l", nullptr}}),  // not integers: 0
  };
  const SweepFold fold = fold_sweep(rows);
  EXPECT_EQ(fold.inputs, 1);
  EXPECT_EQ(fold.buttons, 2);
  EXPECT_EQ(fold.per_context,
            json({{{"ctx", 4}, {"origin", "http://localhost:9"}, {"inputs", 1}, {"buttons", 2}},
                  {{"ctx", 7}, {"origin", "http://localhost:1"}, {"inputs", 0}, {"buttons", 0}}}));
  EXPECT_EQ(fold.layout, layout(2, 1, bars));
  EXPECT_EQ(bars_from_rows(rows), bars);

  const SweepFold none = fold_sweep({});
  EXPECT_EQ(none.layout, json({{"groups", 0}, {"empty_groups", 0}, {"detail", json::array()}}));
  EXPECT_TRUE(bars_from_rows({row(1, {{"c", {{"inputs", 1}}}, {"l", nullptr}})}).is_null());
  EXPECT_TRUE(bars_from_rows({row(1, {{"l", layout(1, 0, nullptr)}})}).is_null());
}

// An editor made of stand-ins: its bars (null: no workbench frame answers), the census rows of
// its chat frames, and what the probes answer. The toggle commands flip the bars they name.
struct FakeEditor {
  std::mutex mutex;
  json bars = {{"activity", true}, {"primary", true}, {"secondary", false}, {"panel", false}};
  int empty_groups = 0;
  std::vector<json> censuses;
  bool toggles_work = true;
  std::optional<long> code_server = 200;
  std::optional<long> cdp;
  workspace::ExecResult extension = std::string("{\"ok\":true,\"port\":8821}");
  std::deque<workspace::ExecResult> programs;
  std::vector<std::string> commands;
  std::vector<std::string> urls;
  json conversations = {{"ok", true}, {"conversations", {{{"title", "Untitled"}}}}};
  bool control_answers = true;
  std::vector<std::pair<std::string, std::string>> posts;

  std::vector<CollectedAnswer> rows() {
    std::lock_guard lock(mutex);
    std::vector<CollectedAnswer> out;
    std::int64_t ctx = 1;
    if (!bars.is_null()) out.push_back(row(ctx++, {{"c", nullptr}, {"l", layout(2, empty_groups, bars)}}));
    for (const json& c : censuses) out.push_back(row(ctx++, {{"c", c}, {"l", nullptr}}));
    return out;
  }
};

EditorStateSources sources_of(std::shared_ptr<FakeEditor> editor) {
  EditorStateSources s;
  s.http_status = [editor](const std::string& url, std::chrono::milliseconds) -> std::optional<long> {
    std::lock_guard lock(editor->mutex);
    editor->urls.push_back(url);
    return url.ends_with("/healthz") ? editor->code_server : editor->cdp;
  };
  s.editor_run = [editor](const std::string& command, std::uint64_t limit) -> workspace::ExecResult {
    std::lock_guard lock(editor->mutex);
    editor->commands.push_back(command + " @" + std::to_string(limit));
    return editor->extension;
  };
  s.velk_run = [editor](const std::string& command) -> workspace::ExecResult {
    std::lock_guard lock(editor->mutex);
    editor->commands.push_back(command.substr(0, 9));
    if (editor->programs.empty()) return std::unexpected(std::string("no workspace"));
    auto next = editor->programs.front();
    editor->programs.pop_front();
    return next;
  };
  s.sweep = [editor](std::string) -> boost::asio::awaitable<std::vector<CollectedAnswer>> { co_return editor->rows(); };
  s.conversations = [editor]() -> boost::asio::awaitable<json> { co_return editor->conversations; };
  s.vscode_command = [editor](const std::string& command) {
    std::lock_guard lock(editor->mutex);
    editor->commands.push_back(command);
    if (!editor->toggles_work || editor->bars.is_null()) return;
    const char* key = command == "workbench.action.toggleSidebarVisibility" ? "primary" : "secondary";
    editor->bars[key] = !editor->bars[key].get<bool>();
  };
  s.close_empty_groups = []() -> boost::asio::awaitable<json> {
    co_return json{{"closed_empty_groups", 1}, {"remaining_groups", 2}};
  };
  s.post_json = [editor](const std::string& url, const std::string& body) {
    std::lock_guard lock(editor->mutex);
    editor->posts.emplace_back(url, body);
    return editor->control_answers;
  };
  return s;
}

class EditorStateRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_editor_state_routes(state_);
  }
  json post(const char* path, std::optional<std::string> body) {
    const test::Reply reply = harness_.send("POST", path, std::move(body));
    EXPECT_EQ(reply.status, 200);
    return reply.json();
  }
  json get(const std::string& target) {
    const test::Reply reply = harness_.get(target);
    EXPECT_EQ(reply.status, 200);
    return reply.json();
  }

  std::shared_ptr<FakeEditor> editor_ = std::make_shared<FakeEditor>();
  td::test::TestClock clock_;  // the settle passes at once
  EditorState state_{{.sources = sources_of(editor_), .clock = clock_}};
  std::shared_ptr<shell::RecordingAppShell> app_ = std::make_shared<shell::RecordingAppShell>();
  test::DispatchHarness harness_{app_};
};

constexpr const char* kBarsNote =
    "Deterministic set (read \u2192 toggle-on-mismatch \u2192 verify), not a blind toggle. bars.activity/panel are "
    "report-only here; layout.bars in GET /editor/state carries the same live read.";

TEST_F(EditorStateRoutesTest, BarsWithoutAWishAreRefusedUntouched) {
  const json refusal{{"ok", false}, {"error", "pass primary and/or secondary as \"open\"|\"close\" (or true/false)"}};
  for (const char* body : {R"({"secondary": "Open"})", R"({"primary": 1})", R"({"activity": true, "panel": false})",
                           "{not json", "", R"({"primary": null})"}) {
    EXPECT_EQ(post("/editor/bars", body), refusal) << body;
  }
  EXPECT_TRUE(editor_->commands.empty());
}

TEST_F(EditorStateRoutesTest, BarsToggleOnlyWhatDiffersAndVerify) {
  const json shown{{"activity", true}, {"primary", true}, {"secondary", false}, {"panel", false}};
  const json hidden{{"activity", true}, {"primary", false}, {"secondary", false}, {"panel", false}};
  const json both_open{{"activity", true}, {"primary", true}, {"secondary", true}, {"panel", false}};
  struct Case {
    const char* name;
    json start;
    bool toggles_work;
    const char* body;
    bool ok;
    json actions;
    json after;
  };
  const Case cases[] = {
      {"close a shown primary", shown, true, R"({"primary": "close"})", true, {"primary -> closed"}, hidden},
      {"already hidden: nothing to do", hidden, true, R"({"primary": false})", true, json::array(), hidden},
      {"both, primary first", both_open, true, R"({"primary": "closed", "secondary": "close"})", true,
       {"primary -> closed", "secondary -> closed"}, hidden},
      {"an unrecognised value is no wish", hidden, true, R"({"primary": "open", "secondary": 1})", true,
       {"primary -> open"}, shown},
      {"a failing toggle is still listed", shown, false, R"({"primary": "close"})", false, {"primary -> closed"},
       shown},
      {"no workbench: each wish toggles once", nullptr, true, R"({"primary": true, "secondary": "close"})", false,
       {"primary -> open", "secondary -> closed"}, nullptr},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(editor_->mutex);
      editor_->bars = c.start;
      editor_->toggles_work = c.toggles_work;
      editor_->commands.clear();
    }
    const json answer = post("/editor/bars", c.body);
    EXPECT_EQ(answer["ok"], c.ok) << c.name << ": " << answer.dump();
    EXPECT_EQ(answer["actions"], c.actions) << c.name;
    EXPECT_EQ(answer["before"], c.start) << c.name;
    EXPECT_EQ(answer["after"], c.after) << c.name;
    EXPECT_EQ(editor_->commands.size(), c.actions.size()) << c.name;
    EXPECT_EQ(answer["related"], json({"/editor/state", "/editor/normalize"}));
    EXPECT_EQ(answer["_hints"], json({{"note", kBarsNote}}));
  }
  EXPECT_EQ(editor_->commands,
            (std::vector<std::string>{"workbench.action.toggleSidebarVisibility", "workbench.action.toggleAuxiliaryBar"}));
}

TEST_F(EditorStateRoutesTest, StateGathersEachLayerFromItsOwnSource) {
  editor_->empty_groups = 1;
  editor_->censuses = {{{"inputs", 1}, {"buttons", 1}}};
  editor_->programs = {std::string(R"({"found": true, "version": "2.0.1", "commands": ["claude.open"],
                                      "fingerprint": "0123456789abcdef"})"),
                       std::string(R"([{"session": "s1", "turns": 2}])")};
  const json full = get("/editor/state");
  EXPECT_EQ(full["ok"], true);
  EXPECT_EQ(full["lifecycle"], json({{"phase", "ready"}, {"code_server_up", true}, {"extension_activated", true},
                                     {"cdp_attached", false}}));
  EXPECT_EQ(full["census"], json({{"visible_inputs_all_contexts", 1}, {"submit_buttons_all_contexts", 1},
                                  {"per_context", {{{"ctx", 2}, {"origin", "http://localhost:1"}, {"inputs", 1},
                                                    {"buttons", 1}}}},
                                  {"safe_to_type", true}}));
  EXPECT_EQ(full["layout"]["empty_groups"], 1);
  EXPECT_EQ(full["normalize_needed"], true);
  EXPECT_EQ(full["extension"]["fingerprint"], "0123456789abcdef");
  EXPECT_EQ(full["conversations_disk"], json({{{"session", "s1"}, {"turns", 2}}}));
  EXPECT_EQ(full["conversations"], json({{{"title", "Untitled"}}}));
  EXPECT_EQ(full["fast"], false);
  EXPECT_TRUE(full["timings_ms"]["cdp_sweep"].is_number_integer());
  EXPECT_TRUE(full["timings_ms"]["distro_reads"].is_number_integer());
  EXPECT_EQ(full["related"],
            json({"/editor/normalize", "/editor/audit-prompt", "/claude/conversations", "/claude/tabs/activate"}));
  EXPECT_EQ(editor_->commands[0], "curl -s -m 2 http://127.0.0.1:8821/health @4");
  // The probes go to the configured ports.
  const base::PortConfig ports = base::get_runtime_ports();
  EXPECT_EQ(editor_->urls, (std::vector<std::string>{
                               fmt::format("http://{}:{}/healthz", ports.hostname, ports.code_server),
                               fmt::format("http://{}:{}/json", ports.hostname, ports.cdp)}));

  // Fast mode (a plain substring test) skips both workspace programs.
  editor_->commands.clear();
  const json fast = get("/editor/state?fast=10");
  EXPECT_EQ(fast["fast"], true);
  EXPECT_EQ(fast["extension"], json({{"skipped", true}}));
  EXPECT_EQ(fast["conversations_disk"], json::array());
  EXPECT_EQ(editor_->commands.size(), 1u);  // the extension's health alone
}

TEST_F(EditorStateRoutesTest, StateDegradesSourceBySourceNeverFailing) {
  struct Case {
    const char* name;
    std::optional<long> code_server;
    workspace::ExecResult extension;
    std::optional<long> cdp;
    std::string phase;
  };
  const Case cases[] = {
      {"code-server 503", 503, std::string("{\"ok\":true}"), 404, "starting"},
      {"extension not ok", 302, std::string("{\"ok\":false}"), std::nullopt, "editor-up"},
      {"extension route failed", 200, std::unexpected(std::string("timed out")), std::nullopt, "editor-up"},
      {"nothing answers", std::nullopt, std::unexpected(std::string("refused")), std::nullopt, "starting"},
  };
  editor_->bars = nullptr;  // the workbench is not rendered
  editor_->conversations = {{"ok", true}};
  for (const Case& c : cases) {
    editor_->code_server = c.code_server;
    editor_->extension = c.extension;
    editor_->cdp = c.cdp;
    // Two boxes (a conversation in the secondary bar), then garbled workspace output.
    editor_->censuses = {{{"inputs", 1}, {"buttons", 0}}, {{"inputs", 1}, {"buttons", 1}}};
    editor_->programs = {std::string("Traceback (most recent call last)"), std::string("{oops")};
    const json answer = get("/editor/state");
    EXPECT_EQ(answer["lifecycle"]["phase"], c.phase) << c.name;
    EXPECT_EQ(answer["lifecycle"]["cdp_attached"], c.cdp.has_value()) << c.name;
    EXPECT_EQ(answer["census"]["visible_inputs_all_contexts"], 2) << c.name;
    EXPECT_EQ(answer["census"]["safe_to_type"], false) << c.name;
    EXPECT_EQ(answer["layout"], json({{"groups", 0}, {"empty_groups", 0}, {"detail", json::array()}})) << c.name;
    EXPECT_EQ(answer["normalize_needed"], false) << c.name;
    EXPECT_EQ(answer["extension"], json({{"found", false}})) << c.name;
    EXPECT_EQ(answer["conversations_disk"], json::array()) << c.name;
    EXPECT_EQ(answer["conversations"], json::array()) << c.name;
  }
  // No compose box anywhere.
  editor_->censuses.clear();
  const json empty = get("/editor/state?fast=1");
  EXPECT_EQ(empty["census"]["per_context"], json::array());
  EXPECT_EQ(empty["census"]["safe_to_type"], false);
}

TEST_F(EditorStateRoutesTest, NormalizeCleansThenAsksForTheTabByOrdinal) {
  const json hints{{"note",
                    "Closed empty editor groups only (2-group layouts with content are preserved). Re-read GET "
                    "/editor/state to confirm layout."},
                   {"related", {"/editor/state"}}};
  const json cleaned{{"closed_empty_groups", 1}, {"remaining_groups", 2}};
  const base::PortConfig ports = base::get_runtime_ports();
  const std::string activate = fmt::format("http://{}:{}/claude/tabs/activate", ports.hostname, ports.control);
  struct Case {
    const char* body;
    bool answers;
    json activated;
    std::optional<std::string> posted;
  };
  const Case cases[] = {
      {"", true, nullptr, std::nullopt},
      {R"({"activate_ordinal": "2"})", true, nullptr, std::nullopt},
      {R"({"activate_ordinal": 1.5})", true, nullptr, std::nullopt},
      {R"({"activate_ordinal": 9223372036854775808})", true, nullptr, std::nullopt},
      {R"({"activate_ordinal": 2})", true, 2, R"({"index":2})"},
      {R"({"activate_ordinal": -1})", true, -1, R"({"index":-1})"},
      {R"({"activate_ordinal": 3})", false, nullptr, R"({"index":3})"},
  };
  for (const Case& c : cases) {
    editor_->posts.clear();
    editor_->control_answers = c.answers;
    EXPECT_EQ(post("/editor/normalize", c.body),
              json({{"ok", true}, {"cleaned", cleaned}, {"activated_ordinal", c.activated}, {"_hints", hints}}))
        << c.body;
    if (c.posted) {
      EXPECT_EQ(editor_->posts, (std::vector<std::pair<std::string, std::string>>{{activate, *c.posted}})) << c.body;
    } else {
      EXPECT_TRUE(editor_->posts.empty()) << c.body;
    }
  }
}

TEST_F(EditorStateRoutesTest, RebroadcastRecordsAndEmitsForThePoller) {
  EXPECT_EQ(get("/settings/external-changes?since=0"),
            json({{"ok", true}, {"seq", 0}, {"changes", json::array()},
                  {"_hints",
                   {{"note",
                     "Surface-originated setting changes since ?since=<seq>. The settings window polls this while open "
                     "and reconciles its store so its controls stay live."},
                    {"related", {"/settings/rebroadcast"}}}}}));
  const json done = post("/settings/rebroadcast", R"({"key":"zoom","value":1.25})");
  EXPECT_EQ(done["ok"], true);
  EXPECT_FALSE(done.contains("seq"));
  EXPECT_EQ(done["_hints"]["related"], json({"/settings/external-changes", "/ui/invoke"}));
  const json polled = get("/settings/external-changes?since=0");
  EXPECT_EQ(polled["seq"], 1);
  EXPECT_EQ(polled["changes"], json({{{"seq", 1}, {"key", "zoom"}, {"value", 1.25}}}));

  const auto calls = app_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "emit");
  EXPECT_EQ(calls[0].event, "td-setting-external");
  EXPECT_EQ(calls[0].payload, json({{"key", "zoom"}, {"value", 1.25}}));

  // A missing key records and emits nothing; a missing value is null.
  for (const char* body : {R"({"key":""})", R"({"key":5,"value":1})", R"({"value":1})", "{not json", ""}) {
    EXPECT_EQ(post("/settings/rebroadcast", body), json({{"ok", false}, {"error", "missing 'key'"}})) << body;
  }
  EXPECT_EQ(app_->calls().size(), 1u);
  post("/settings/rebroadcast", R"({"key":"theme"})");
  EXPECT_EQ(get("/settings/external-changes?since=1")["changes"],
            json({{{"seq", 2}, {"key", "theme"}, {"value", nullptr}}}));
  EXPECT_EQ(get("/settings/external-changes?since=2")["changes"], json::array());
}

TEST_F(EditorStateRoutesTest, OnlyTheNewestFiftyChangesAreKept) {
  for (int i = 1; i <= 60; ++i) state_.setting_changes().record("k" + std::to_string(i), i);
  const json all = get("/settings/external-changes?since=abc");
  EXPECT_EQ(all["seq"], 60);
  ASSERT_EQ(all["changes"].size(), 50u);
  EXPECT_EQ(all["changes"][0], json({{"seq", 11}, {"key", "k11"}, {"value", 11}}));
  EXPECT_EQ(all["changes"][49]["seq"], 60);
  EXPECT_EQ(get("/settings/external-changes?x=1&since=58")["changes"].size(), 2u);
}

}  // namespace
}  // namespace td::ai
