// Closing a tab through the editor extension, against the stand-in extension over loopback: the
// exact Codex close (one tab carries the resource, or nothing is closed; an answer without a tab
// list is unknown, never "no tabs"), the close through VS Code's API and its choice of the one
// row, and the steps of a terminal's close (its id, the dispose command run for real).

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/tabs/tab_close.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "base/host_shim.h"
#include "base/text.h"
#include "net/loopback_test_support.h"
#include "support/run_on_tasks.h"
#include "workspace/extension_standin.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using workspace::testing::ExtensionClientTest;
using workspace::testing::StandIn;
using namespace std::chrono_literals;

using td::test::run_on_tasks;

constexpr const char* kCodex = "openai-codex://route/local/0199a0b2-0c3d-7e4f-8a9b-0c1d2e3f4a5c";

// Both indexes count from 0 as in tab ids, while the group in a close request counts from 1: a row
// with groupIndex 1 is closed with "group": 2.
json tab(int group, int index, std::string label, std::string kind, std::string resource) {
  return {{"groupIndex", group}, {"tabIndex", index}, {"label", label}, {"kind", kind}, {"resource", resource}};
}

TEST(TabCloseReading, CountsOfTheExactResourceInAnExtensionList) {
  using Counts = std::optional<std::pair<std::size_t, std::size_t>>;
  struct Case {
    json list;
    // The first number counts resources equal to the wanted one, the second those that contain it.
    // An equal resource counts in both, so the second is never below the first: r next to r + "1"
    // gives {1, 2}. Rows whose resource is missing or not a string are passed over without
    // spoiling the count.
    Counts counts;
  };
  const std::string r = kCodex;
  const std::vector<Case> cases{
      {{{"tabs", {{{"resource", r}}, {{"resource", "file:///a"}}}}}, std::pair<std::size_t, std::size_t>{1, 1}},
      {{{"tabs", {{{"resource", r}}, {{"resource", r}}}}}, std::pair<std::size_t, std::size_t>{2, 2}},
      // Another tab's resource that contains this one (this one is a prefix of it).
      {{{"tabs", {{{"resource", r}}, {{"resource", r + "1"}}}}}, std::pair<std::size_t, std::size_t>{1, 2}},
      {{{"tabs", {{{"resource", 1}}, json::object(), {{"resource", r}}}}}, std::pair<std::size_t, std::size_t>{1, 1}},
      {{{"tabs", json::array()}}, std::pair<std::size_t, std::size_t>{0, 0}},
      // No tab list at all: unknown, not zero.
      {json::object(), std::nullopt},
      {{{"tabs", json::object()}}, std::nullopt},
      {json::parse("<html>", nullptr, false), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(codex_resource_counts(c.list, r), c.counts) << c.list.dump();
}

TEST(TabCloseReading, TheOneRowThatVsCodesApiMayClose) {
  const std::string uuid = "0199a0b2-0c3d-7e4f-8a9b-0c1d2e3f4a5c";
  const std::string not_uuid = "0199a0b2-0c3d-7e4f-8a9b+0c1d2e3f4a5c";  // 36 bytes, three "-"
  // Keeps the length equal to a real UUID's, so the case that uses it fails on its dashes and not
  // on its size.
  ASSERT_EQ(not_uuid.size(), 36u);
  struct Case {
    std::string name;
    json tabs;
    std::string kind, label, tid, resource;
    // Empty when no row qualifies, when several do, or when the one row has no usable group index.
    std::optional<json> body;
  };
  // Same kind and label in both rows, so only the group in the tab id can tell them apart.
  const json two_groups = {tab(0, 0, "Codex", "codex", "a"), tab(1, 0, "Codex", "codex", "b")};
  // Same kind, label and group in both rows, so only a UUID found in the resource can tell them
  // apart.
  const json one_group = {tab(0, 0, "Codex", "codex", "openai-codex://route/" + uuid),
                          tab(0, 1, "Codex", "codex", "openai-codex://route/other")};
  // Only the group part of a tab id is used. "g+1t4" picks the row of group 1 although that group
  // has no tab 4, and "g0t1" with the UUID picks the row at tab 0, because that is where the UUID
  // is. In the last two cases "t0" sets no group filter, so kind and label match a single row, and
  // it is the bad groupIndex alone that prevents a body.
  const std::vector<Case> cases{
      {"the tid's group picks one of two", two_groups, "codex", "Codex", "g1t0", "", json{{"group", 2}, {"kind", "codex"}, {"label", "Codex"}}},
      {"a leading + in the group", two_groups, "codex", "Codex", "g+1t4", "", json{{"group", 2}, {"kind", "codex"}, {"label", "Codex"}}},
      {"the first group is group 1", two_groups, "codex", "Codex", "g0", "", json{{"group", 1}, {"kind", "codex"}, {"label", "Codex"}}},
      {"no group filter without a leading g", two_groups, "codex", "Codex", "t3", "", std::nullopt},
      {"a UUID only one row contains", one_group, "codex", "Codex", "g0t1", uuid,
       json{{"group", 1}, {"kind", "codex"}, {"label", "Codex"}, {"resource_contains", uuid}}},
      {"three dashes are no UUID", one_group, "codex", "Codex", "g0t1", not_uuid, std::nullopt},
      {"same label, kind and group without a UUID", one_group, "codex", "Codex", "g0t0", "", std::nullopt},
      {"the label is compared exactly", two_groups, "codex", "codex", "g0t0", "", std::nullopt},
      {"another kind", two_groups, "claude", "Codex", "g0t0", "", std::nullopt},
      {"a group index that is no integer", json{{{"kind", "codex"}, {"label", "Codex"}, {"groupIndex", "0"}}}, "codex",
       "Codex", "t0", "", std::nullopt},
      {"a negative group index", json{{{"kind", "codex"}, {"label", "Codex"}, {"groupIndex", -1}}}, "codex", "Codex",
       "t0", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extension_close_body({{"tabs", c.tabs}}, c.kind, c.label, c.tid, c.resource), c.body) << c.name;
  }
  EXPECT_EQ(extension_close_body(json::object(), "codex", "Codex", "g0t0", ""), std::nullopt);
}

TEST(TabCloseReading, TabCountsGroupFiltersAndTerminalIds) {
  // Whitespace around the number is accepted. -1 stands for "no count", which keeps a missing or
  // malformed answer apart from a real 0.
  for (const auto& [answer, count] : std::vector<std::pair<std::optional<std::string>, std::int64_t>>{
           {"3", 3}, {" 12\n", 12}, {"0", 0}, {"", -1}, {std::nullopt, -1}, {"x", -1}, {"1.5", -1}}) {
    EXPECT_EQ(read_tab_count(answer), count) << answer.value_or("<none>");
  }
  // The number between "g" and an optional "t" is the group: "g7" gives 7 without any tab part. A
  // leading plus is accepted, but a minus, a capital G, no digits, or a value too large for 64
  // bits gives no filter at all, not group 0.
  for (const auto& [tid, group] : std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
           {"g2t3", 2}, {"g+0t1", 0}, {"g7", 7}, {"gt1", std::nullopt}, {"g-1t0", std::nullopt}, {"t3", std::nullopt},
           {"G1t0", std::nullopt}, {"g99999999999999999999999t0", std::nullopt}}) {
    EXPECT_EQ(tid_group_filter(tid), group) << tid;
  }
  // Valid ids have 1 to 128 bytes, as the two long runs of x show on either side of the limit.
  // Spaces, quotes, shell characters, newlines and non-ASCII bytes are refused.
  for (const auto& [id, valid] : std::vector<std::pair<std::string, bool>>{
           {"term-1", true}, {"a:b.c_D-9", true}, {std::string(128, 'x'), true}, {std::string(129, 'x'), false},
           {"", false}, {"a b", false}, {"a'b", false}, {"1;rm -rf /", false}, {"$(id)", false}, {"caf\xc3\xa9", false},
           {"a\nb", false}}) {
    EXPECT_EQ(terminal_id_valid(id), valid) << id;
  }
}

TEST(TabCloseReading, TheTerminalOfALabelInTheListOutput) {
  // The JSON sits on a line of its own after other terminal output, so the reader has to find it
  // there instead of parsing the whole text.
  const std::string list =
      "motd noise\n"
      R"({"ok":true,"terminals":[{"id":"term-1","name":"bash"},{"id":"term-2","name":"claude"},)"
      R"({"id":"term-3","name":"claude"},{"id":"x y","name":"codex"},{"id":7,"name":"kimi"}]})"
      "\n";
  // Two terminals are named "claude"; the first in the list, term-2, is taken and not term-3.
  EXPECT_EQ(terminal_id_for(list, "claude"), "term-2");
  EXPECT_EQ(terminal_id_for(list, "Claude"), std::nullopt);
  // An id that could change the dispose command is never used.
  EXPECT_EQ(terminal_id_for(list, "codex"), std::nullopt);
  // This terminal's id is the number 7, and a number is not turned into text to serve as an id.
  EXPECT_EQ(terminal_id_for(list, "kimi"), std::nullopt);
  EXPECT_EQ(terminal_id_for("curl: (7) Failed to connect", "claude"), std::nullopt);
  // Only a JSON true counts as disposed; the string "true" in the next check does not.
  EXPECT_TRUE(terminal_disposed("x\n{\"ok\":true,\"disposed\":true}\n"));
  EXPECT_FALSE(terminal_disposed(R"({"disposed":"true"})"));
  EXPECT_FALSE(terminal_disposed(""));
}

// The dispose command run by bash with a curl that records what it was given: the body arrives
// on its standard input, and nothing of it is on its command line.
TEST(TabCloseReading, TheDisposeBodyReachesCurlOnItsStandardInput) {
  const std::filesystem::path dir = test::test_dir() / "fake-curl";
  std::filesystem::create_directories(dir);
  {
    std::ofstream curl(dir / "curl");
    // The fake curl saves its standard input and its arguments, one per line, in separate files,
    // then prints a successful answer so that the reply can be checked too.
    curl << "#!/bin/sh\ncat > \"$TD_CURL_DIR/stdin\"\nprintf '%s\\n' \"$@\" > \"$TD_CURL_DIR/args\"\n"
            "echo '{\"ok\":true,\"disposed\":true}'\n";
  }
  // The shell runs a program found on PATH only if it is executable, and a newly written file is
  // not.
  std::filesystem::permissions(dir / "curl", std::filesystem::perms::owner_all);
  const std::string command = terminal_dispose_command(8823, "term-4");
  // Putting the fake's directory first on PATH makes bash find it before a real curl, while the
  // rest of PATH still supplies bash and cat. The command is quoted as a whole so that it reaches
  // bash -c as one argument, untouched by the outer shell that std::system starts.
  const std::string line = "TD_CURL_DIR=" + base::shell_quote(dir.string()) + " PATH=" +
                           base::shell_quote(dir.string() + ":" + std::getenv("PATH")) + " bash -c " +
                           base::shell_quote(command) + " > " + base::shell_quote((dir / "out").string());
  ASSERT_EQ(std::system(line.c_str()), 0) << command;
  EXPECT_EQ(json::parse(test::read_file(dir / "stdin")), json({{"id", "term-4"}}));
  const std::string args = test::read_file(dir / "args");
  EXPECT_EQ(args.find("term-4"), std::string::npos) << args;
  EXPECT_NE(args.find("http://127.0.0.1:8823/terminal/tui/dispose"), std::string::npos) << args;
  // "@-" is curl's way of saying that the request body is read from standard input.
  EXPECT_NE(args.find("@-"), std::string::npos) << args;
  EXPECT_TRUE(terminal_disposed(test::read_file(dir / "out")));
  // The id is not even readable in the command text itself, though the body that reached standard
  // input holds it.
  EXPECT_EQ(command.find("term-4"), std::string::npos) << command;
}

class TabCloseExtensionTest : public ExtensionClientTest {
 protected:
  void SetUp() override {
    ExtensionClientTest::SetUp();
  }
  void TearDown() override { ExtensionClientTest::TearDown(); }
  // Runs on the system clock, so the gaps between checks pass in real time; kTiming keeps them at
  // 10 ms.
  json close_exact(std::string resource) {
    return answer_of(run_on_tasks(close_codex_tab_exact(process_extension_client(), std::move(resource), kTiming, base::system_clock())));
  }
  // An empty result means that no close was confirmed, whether or not a request was sent.
  std::optional<json> close_via_extension(std::string kind, std::string label, std::string tid, std::string res) {
    return run_on_tasks(ai_threads_close_via_extension(process_extension_client(), std::move(kind), std::move(label), std::move(tid),
                                                       std::move(res), kTiming));
  }
  // The stand-in's tab list; `then` is what GET /tabs answers once a close was asked for.
  static void set_tabs(StandIn& ext, json tabs, bool keep = false, std::optional<std::string> then = std::nullopt) {
    json body{{"tabs", std::move(tabs)}, {"keep", keep}};
    if (then) body["then"] = *then;
    workspace::ExtensionExchange x{.method = "POST",
                                   .port = ext.port(),
                                   .path = "/__standin/tabs",
                                   .json_body = body.dump(),
                                   .total_limit = 5000ms};
    const auto peers = workspace::testing::TestMachine::shared().peers();
    const auto answer = workspace::extension_exchange(*peers, x);
    // A failure here leaves only this helper; the calling test is marked failed but runs on.
    ASSERT_TRUE(answer && answer->status == 200);
  }
  // Short real gaps, and limits a stand-in meets.
  static constexpr TabCloseTiming kTiming{.click_polls = 3,
                                          .click_gap = 10ms,
                                          .exact_checks = 3,
                                          .exact_gap = 10ms,
                                          .exact_limit_ms = 3000,
                                          .extension_limit_ms = 3000};
};

TEST_F(TabCloseExtensionTest, AnExactCodexResourceIsClosedAndWatchedUntilGone) {
  auto& ext = start_on(0);
  set_tabs(ext, {tab(0, 0, "Codex", "codex", kCodex), tab(0, 1, "notes.md", "file", "file:///notes.md")});
  EXPECT_EQ(close_exact(kCodex),
            json({{"ok", true}, {"resource", kCodex}, {"via", "velk-vscode tabs/close (exact resource)"}}));
  const auto closes = ext.requests_to("/tabs/close");
  ASSERT_EQ(closes.size(), 1u);
  // The request can only ask for a resource that contains the text, not for an equal one. That is
  // why the close first requires exactly one equal and one containing tab: otherwise this body
  // could match a different tab.
  EXPECT_EQ(closes[0]["body"], json({{"kind", "codex"}, {"resource_contains", kCodex}}));
}

TEST_F(TabCloseExtensionTest, AnythingButOneExactTabClosesNothing) {
  auto& ext = start_on(0);
  const std::string r = kCodex;
  struct Case {
    json tabs;
    std::string error;
  };
  // In the second case one tab is an exact match, but the longer resource contains it as well, so
  // a close by containment would fit both tabs. The error carries both counts, which shows which
  // condition failed.
  const std::vector<Case> cases{
      {{tab(0, 0, "Codex", "codex", r), tab(1, 0, "Codex", "codex", r)},
       "2 tabs have this exact resource and 2 contain it, so none was closed"},
      {{tab(0, 0, "Codex", "codex", r), tab(0, 1, "Codex", "codex", r + "0")},
       "1 tabs have this exact resource and 2 contain it, so none was closed"},
      {json::array(), "0 tabs have this exact resource and 0 contain it, so none was closed"},
  };
  for (const Case& c : cases) {
    set_tabs(ext, c.tabs);
    EXPECT_EQ(close_exact(r), json({{"ok", false}, {"resource", r}, {"error", c.error}})) << c.tabs.dump();
  }
  // A list without `tabs` says nothing about the tab.
  ext.behave("/tabs", {{"status", 200}, {"body", R"({"ok":true})"}});
  // The wording differs from the empty list's "0 tabs": here the number of tabs is unknown.
  EXPECT_EQ(close_exact(r),
            json({{"ok", false},
                  {"resource", r},
                  {"error", "velk-vscode /tabs: the answer holds no tab list, so none was closed"}}));
  // Covers all the cases above together: each was refused before any close request went out.
  EXPECT_TRUE(ext.requests_to("/tabs/close").empty());
}

TEST_F(TabCloseExtensionTest, ACloseIsOnlyReportedWhenTheListShowsTheTabGone) {
  auto& ext = start_on(0);
  // The extension takes the close but the tab stays.
  set_tabs(ext, {tab(0, 0, "Codex", "codex", kCodex)}, true);
  // The extension's own success answer is not enough. The list is read again up to three times,
  // and since the tab stays in it, the close is reported as failed.
  EXPECT_EQ(close_exact(kCodex),
            json({{"ok", false}, {"resource", kCodex}, {"error", "the tab was still open after the close"}}));
  // After the close the list answers without `tabs`: unknown, so not closed.
  set_tabs(ext, {tab(0, 0, "Codex", "codex", kCodex)}, true, R"({"ok":true})");
  // The list read before the close is still the normal one, so the request goes out; only the
  // later reads lack `tabs`. Counting those as zero tabs would wrongly report success.
  EXPECT_EQ(close_exact(kCodex)["error"], "the tab was still open after the close");
  ext.stop();
  const json unreachable = close_exact(kCodex);
  EXPECT_EQ(unreachable["ok"], false);
  // The text after the prefix depends on how the connection failed, so only the prefix is
  // compared.
  EXPECT_TRUE(unreachable["error"].get<std::string>().starts_with("velk-vscode /tabs: ")) << unreachable.dump();
}

TEST_F(TabCloseExtensionTest, VsCodesApiClosesTheOneMatchingRow) {
  auto& ext = start_on(0);
  const std::string uuid = "0199a0b2-0c3d-7e4f-8a9b-0c1d2e3f4a5c";
  set_tabs(ext, {tab(0, 0, "Codex", "codex", "openai-codex://route/" + uuid), tab(0, 1, "Codex", "codex", "openai-codex://route/x"),
                 tab(1, 0, "Claude Code", "claude", "")});
  // Two Codex rows share group 0 and only the UUID separates them. Tab id g0t0 becomes "group": 1
  // in the request, and the UUID is sent along so that the extension can pick the same row.
  EXPECT_EQ(close_via_extension("codex", "Codex", "g0t0", uuid),
            json({{"closed", 1}, {"ok", true}, {"via", "velk-vscode /tabs/close"}}));
  EXPECT_EQ(ext.requests_to("/tabs/close").back()["body"],
            json({{"group", 1}, {"kind", "codex"}, {"label", "Codex"}, {"resource_contains", uuid}}));
  EXPECT_NE(env_.log().find(
                "[ai-threads] close: 'Codex' (codex) closed through VS Code's API (velk-vscode /tabs/close)"),
            std::string::npos)
      << env_.log();
  // No resource is needed here, because kind, label and group already leave a single row.
  EXPECT_EQ(close_via_extension("claude", "Claude Code", "g1t0", ""),
            json({{"closed", 1}, {"ok", true}, {"via", "velk-vscode /tabs/close"}}));

  // Only a confirmed close of exactly one tab counts.
  set_tabs(ext, {tab(0, 0, "Codex", "codex", "r")});
  // One row matches each time, so the answer alone decides. 1.0 and "true" must be refused by
  // their JSON type: nlohmann's comparison treats 1.0 and 1 as equal, so a plain == 1 would let
  // the float through.
  for (const json& answer : {json{{"ok", true}, {"closed", 0}}, json{{"ok", true}, {"closed", 2}},
                             json{{"ok", true}, {"closed", 1.0}}, json{{"ok", "true"}, {"closed", 1}}}) {
    ext.behave("/tabs/close", {{"status", 200}, {"body", answer.dump()}});
    EXPECT_EQ(close_via_extension("codex", "Codex", "g0t0", "r"), std::nullopt) << answer.dump();
  }
  ext.behave("/tabs/close");
  ext.behave("/tabs", {{"status", 200}, {"body", "<html>"}});
  // An unreadable tab list offers no row to choose, so the result is empty even though the kind
  // and label are ones that matched before.
  EXPECT_EQ(close_via_extension("codex", "Codex", "g0t0", "r"), std::nullopt);
  // No kind: nothing is asked of the extension.
  const std::size_t asked = ext.requests().size();
  EXPECT_EQ(close_via_extension("", "Codex", "g0t0", "r"), std::nullopt);
  EXPECT_EQ(ext.requests().size(), asked);
}

}  // namespace
}  // namespace td::ai
