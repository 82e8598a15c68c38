// Names, tags and repository links over real HTTP against this build's control server, with no
// workspace: keys given outright or found through the cached census by tab id, Codex's tabs as
// the stand-in editor extension lists them.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_title.h"
#include "ai/labels/label_routes.h"
#include "ai/sessions/kimi_sessions.h"
#include "ai/sessions/workspace_scripts.h"
#include "core/ai/staged_labels.h"
#include "core/ai/thread_cache.h"
#include "core/ai/thread_stores.h"
#include "core/ai/wiki_thread_stores.h"
#include "ai/wiki/wiki_access.h"
#include "base/dirs.h"
#include "codex_names_fake.h"
#include "control/dispatch_harness.h"
#include "support/test_clock.h"
#include "workspace/extension_standin.h"
#include "workspace/wiki_standin.h"
#include "support/own_process.h"
#include "support/fresh_stores.h"
#include "support/installed_frame_bus.h"
#include "support/slot_census.h"
#include "ai/installed_session_scripts.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;

class LabelRoutesTest : public workspace::testing::ExtensionClientTest {
 protected:
  void SetUp() override {
    ExtensionClientTest::SetUp();
    install_label_routes(routes_);
    for (const char* name : {"ai-threads-names.json", "ai-threads-tags.json", "ai-threads-repo-links.json"}) {
      std::filesystem::remove_all(base::dirs_path(name));
      std::filesystem::remove_all(base::dirs_path(std::string(name) + ".bad"));
    }
    td::test::fresh_staged_labels();
    td::test::fresh_thread_cache();
  }
  void TearDown() override {
    td::test::fresh_staged_labels();
    td::test::fresh_thread_cache();
    ExtensionClientTest::TearDown();
  }
  // What the stand-in editor extension's GET /tabs lists from now on.
  static void list_tabs(workspace::testing::StandIn& ext, const json& tabs) {
    const auto peers = workspace::testing::TestMachine::shared().peers();
    const auto answer = workspace::extension_exchange(*peers, workspace::ExtensionExchange{
        .method = "POST", .port = ext.port(), .path = "/__standin/tabs", .json_body = json{{"tabs", tabs}}.dump(),
        .total_limit = std::chrono::milliseconds(5000)});
    ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : answer.error().text);
  }
  static json codex_tab(int g, int t, const std::string& resource, const std::string& label) {
    return {{"groupIndex", g}, {"tabIndex", t}, {"kind", "codex"}, {"resource", resource}, {"label", label}};
  }
  json post(std::string_view path, const json& body) {
    const test::Reply reply = harness_.post(path, body.dump());
    EXPECT_EQ(reply.status, 200);
    return reply.json();
  }
  // A census as the cache holds it: one group with these rows.
  void census_rows(json rows) {
    ai_threads_cache_put(td::ai::process_thread_cache(), {{"ok", true}, {"groups", json::array({{{"threads", std::move(rows)}}})}}, clock_);
  }

  test::DispatchHarness harness_;
  // No workspace and no editor: every workspace command fails and no Kimi session is known.
  base::ScopedInstall<SessionScriptRunner> no_workspace_{td::ai::testing::session_script_slot(), [](SessionScriptRunner& runner) {
    runner.exec = [](const std::string&) { return workspace::ExecResult(std::unexpected(std::string("no workspace"))); };
  }};
  // The workspace's key file as the wiki access reads it: without one, no workspace to read it in.
  std::optional<std::string> wiki_key_;
  WikiAccess wiki_access_{{.key_source = {.exec = [this](const std::string&) -> workspace::ExecResult {
    if (wiki_key_) return *wiki_key_;
    return std::unexpected(std::string("no workspace"));
  }}}};
  // The rename's settles and rereads pass at once.
  td::test::TestClock clock_;
  // The routes a case makes with a Kimi lookup of its own; these know no Kimi session.
  LabelRoutes routes_{{.clock = clock_,
                       .wiki = wiki_access_,
                       .frames = test::installed_frame_bus(),
                       .extension = process_extension_client(),
                       .census = td::test::slot_census_run(),
                       .refresh = td::test::slot_census_refresh(),
                       .scripts = td::ai::testing::installed_session_scripts(),
                       .kimi = KimiSidLookup{.lookup = [](std::string, KimiLookupLimits)
                                                 -> boost::asio::awaitable<std::optional<KimiSid>> { co_return std::nullopt; }}}};
};

TEST_F(LabelRoutesTest, TagsAreAddedOnceAndListedWithTheStagedCounts) {
  EXPECT_EQ(post("/ai-threads/tag", {{"key", "claude:S1"}, {"add", {" ui ", "ui", "UI"}}}),
            json({{"key", "claude:S1"}, {"ok", true}, {"tags", {"ui", "UI"}}}));
  EXPECT_EQ(harness_.get("/ai-threads/tags").json(),
            json({{"ok", true}, {"staged", 0}, {"staged_names", 0}, {"tags", {{"claude:S1", {"ui", "UI"}}}}}));
  // ai + sid of any kind form the key; add and remove that are no arrays count as empty.
  EXPECT_EQ(post("/ai-threads/tag", {{"ai", "antigravity"}, {"sid", "A1"}, {"add", "x"}, {"remove", 3}})["tags"],
            json::array());
  staged_label_stage({"k1", "claude", "Fix", {"ui"}, std::nullopt, 1});
  staged_label_stage({"k2", "claude", "", {"ui"}, std::nullopt, 1});
  const json tags = harness_.get("/ai-threads/tags").json();
  EXPECT_EQ(tags["staged"], 2);
  EXPECT_EQ(tags["staged_names"], 1);
}

TEST_F(LabelRoutesTest, ADamagedTagsFileEndsAsideAndAFailedWriteIsNotOk) {
  std::ofstream(base::dirs_path("ai-threads-tags.json")) << "{\"claude:S0\":";
  EXPECT_EQ(post("/ai-threads/tag", {{"key", "claude:S1"}, {"add", {"ui"}}})["ok"], true);
  EXPECT_TRUE(std::filesystem::exists(base::dirs_path("ai-threads-tags.json.bad")));

  std::filesystem::remove(base::dirs_path("ai-threads-tags.json"));
  std::filesystem::create_directories(base::dirs_path("ai-threads-tags.json"));
  const json failed = post("/ai-threads/tag", {{"key", "claude:S1"}, {"add", {"ui"}}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["key"], "claude:S1");
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("the tags could not be saved: ")) << failed;
}

TEST_F(LabelRoutesTest, TagByTabIdNeedsAConversation) {
  census_rows({{{"tid", "g0t0"}, {"type", "claude"}, {"sid", "S7"}}, {{"tid", "g0t1"}, {"type", "claude"}, {"sid", ""}}});
  EXPECT_EQ(post("/ai-threads/tag", {{"tid", "g0t0"}, {"add", {"a"}}})["key"], "claude:S7");
  for (const json& body : {json{{"tid", "g0t1"}}, json{{"tid", "g9t9"}}, json::object()}) {
    const json refused = post("/ai-threads/tag", body);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"],
              "no stable id to tag: pass key (\"<ai>:<sid>\"), ai + sid, or the tid of a thread that has a conversation");
    EXPECT_TRUE(refused["_hints"]["note"].get<std::string>().starts_with("A thread gets its stable id"));
  }
}

TEST_F(LabelRoutesTest, RenameStoresTheTrimmedNameAndCodexRefusesWithoutItsConfirmation) {
  const json codex = post("/ai-threads/rename", {{"key", "codex:C9"}, {"name", "x"}});
  EXPECT_EQ(codex["ok"], false);
  EXPECT_EQ(codex["error"],
            "Codex did not confirm its saved name; no Tessaren label was changed. Requires velk/codex 0.1.40 or later.");
  EXPECT_EQ(codex["codex_title"], json({{"error", "no workspace"}, {"ok", false}}));
  EXPECT_EQ(harness_.get("/ai-threads/names").json(), json({{"names", json::object()}, {"ok", true}}));

  const json named = post("/ai-threads/rename", {{"key", "claude:S1"}, {"name", " A "}});
  EXPECT_EQ(named["ok"], true);
  EXPECT_TRUE(named["claude_title"].is_null());  // "S1" is no Claude session id: nothing is written
  EXPECT_EQ(named["name"], "A");
  EXPECT_EQ(named["basis"], "stable id");
  EXPECT_EQ(named["count"], 1);
  EXPECT_EQ(harness_.get("/ai-threads/names").json()["names"], json({{"claude:S1", "A"}}));
  // Clearing a Codex alias stores nothing in Codex and is answered as such.
  const json cleared = post("/ai-threads/rename", {{"ai", "codex"}, {"sid", "C9"}, {"name", " "}});
  EXPECT_EQ(cleared["ok"], true);
  EXPECT_EQ(cleared["codex_title"], json({{"cleared_alias_only", true}}));
  EXPECT_TRUE(cleared["name"].is_null());
}

// A terminal tab is brought to the front through the workbench, which goes to the shell's main
// window once an earlier case has opened the shell in this process (it stays open), and waits there
// for a loop nobody turns: the case runs in a process of its own, as the terminal's refusal needs.
TEST_F(LabelRoutesTest, RenameByTabIdDecidesByTheRow) {
  if (!td::test::own_process()) return;
  census_rows({{{"tid", "g0t0"}, {"type", "claude"}, {"sid", "S7"}},
               {{"tid", "g0t1"}, {"type", "claude"}, {"sid", ""}},
               {{"tid", "g0t2"}, {"type", "kimi"}, {"sid", ""}},
               {{"tid", "g0t3"}, {"type", "claude"}, {"sid", "S8"}, {"tui", true}}});
  const std::pair<json, std::string> refusals[] = {
      {{{"name", "n"}}, "pass tid (preferred) or an explicit key"},
      {{{"ai", "antigravity"}, {"sid", "A1"}, {"name", "n"}}, "pass tid (preferred) or an explicit key"},
      {{{"tid", "g9t9"}, {"name", "n"}}, "no AI thread tab matching 'g9t9'"},
      {{{"tid", "g0t1"}, {"name", "n"}}, "this thread has no stable id yet, so a name could not be mapped back to it later"},
      {{{"tid", "g0t2"}, {"name", "n"}}, "this Kimi thread cannot be identified yet, so a name would not survive a restart"},
      {{{"tid", "g0t3"}, {"name", "n"}},
       "could not bring this terminal tab to the front, so the rename was not sent (it would have renamed whichever "
       "terminal was active)"},
  };
  for (const auto& [body, error] : refusals) {
    const json answer = post("/ai-threads/rename", body);
    EXPECT_EQ(answer["ok"], false) << body;
    EXPECT_EQ(answer["error"], error) << body;
  }
  EXPECT_EQ(harness_.get("/ai-threads/names").json()["names"], json::object());
  // No editor to show the name on the tab: saved, but not confirmed.
  const json named = post("/ai-threads/rename", {{"tid", "g0t0"}, {"name", "Fix login"}});
  EXPECT_EQ(named["key"], "claude:S7");
  EXPECT_EQ(named["ok"], false);
  EXPECT_EQ(named["saved"], true);
  EXPECT_EQ(named["error"], "the name was saved for Tessaren's panel, but the tab still reads \"\"");
  EXPECT_EQ(harness_.get("/ai-threads/names").json()["names"], json({{"claude:S7", "Fix login"}}));
}

TEST_F(LabelRoutesTest, RenameAsksTheAgentsAndStoresOnlyWhatCodexConfirmed) {
  const std::string bound_panel = "openai-codex://route/extension/panel/new?velk=1";
  const std::string other_panel = "openai-codex://route/extension/panel/new?velk=2";
  std::vector<json> calls;
  testing_fakes::CodexNamesFake codex{[&](const json& request) {
    calls.push_back({{"codex", request}});
    if (request.value("resolve_only", false)) {
      const bool bound = request.value("resource", "") == bound_panel;
      return json{{"ok", bound}, {"id", bound ? "C-BOUND" : ""}};
    }
    return json{{"ok", request.value("name", "") == "take"}};
  }};
  // Routes whose Claude title write records the names and whose Kimi lookup knows one session.
  LabelRoutes recording{{.clock = clock_,
                         .wiki = wiki_access_,
                         .frames = test::installed_frame_bus(),
                         .extension = process_extension_client(),
                         .census = td::test::slot_census_run(),
                         .refresh = td::test::slot_census_refresh(),
                         .claude_title = {.write = [&](base::Clock&, std::string sid, std::string name, std::string,
                                                       bool reopen) -> boost::asio::awaitable<json> {
                           calls.push_back({{"claude", sid}, {"name", name}, {"reopen", reopen}});
                           co_return json{{"ok", true}};
                         }},
                         .scripts = td::ai::testing::installed_session_scripts(),
                         .kimi = KimiSidLookup{.lookup = [&](std::string title, KimiLookupLimits)
                                                   -> boost::asio::awaitable<std::optional<KimiSid>> {
                           calls.push_back({{"kimi", title}});
                           if (title != "Known") co_return std::nullopt;
                           co_return KimiSid{"K1", std::string(kKimiFromPanel)};
                         }}}};
  install_label_routes(recording);
  // The census's resources are older than the tabs: the editor's tab list decides.
  census_rows({{{"tid", "g0t0"}, {"type", "codex"}, {"sid", "C0"}, {"res", "stale"}},
               {{"tid", "g0t1"}, {"type", "codex"}, {"sid", "C1"}, {"res", "stale"}},
               {{"tid", "g0t2"}, {"type", "kimi"}, {"sid", ""}, {"label", "Known"}}});
  list_tabs(start_on(0), json::array({codex_tab(0, 0, bound_panel, "take"), codex_tab(0, 1, other_panel, "Codex")}));

  const json bound = post("/ai-threads/rename", {{"tid", "g0t0"}, {"name", "take"}});
  EXPECT_EQ(bound["key"], "codex:C-BOUND");
  EXPECT_EQ(bound["basis"], "codex conversation id (verified panel binding)");
  // The conversation's tab, found by its panel's binding, shows the name.
  EXPECT_EQ(bound["codex_title"], json({{"ok", true}, {"tab_label", "take"}, {"tab_verified", true}}));
  const json refused = post("/ai-threads/rename", {{"tid", "g0t1"}, {"name", "nope"}});
  EXPECT_EQ(refused["key"], "codex:C1");
  EXPECT_EQ(refused["codex_title"], json({{"ok", false}}));
  const json kimi = post("/ai-threads/rename", {{"tid", "g0t2"}, {"name", "K"}});
  EXPECT_EQ(kimi["key"], "kimi:K1");
  const json claude = post("/ai-threads/rename", {{"key", "claude:S1"}, {"name", "C"}, {"reopen", false}});
  EXPECT_EQ(claude["claude_title"], json({{"ok", true}}));
  EXPECT_EQ(harness_.get("/ai-threads/names").json()["names"],
            json({{"claude:S1", "C"}, {"codex:C-BOUND", "take"}, {"kimi:K1", "K"}}));
  EXPECT_EQ(calls.back(), json({{"claude", "S1"}, {"name", "C"}, {"reopen", false}}));
  const json resolve_bound = {{"codex", {{"resource", bound_panel}, {"resolve_only", true}}}};
  EXPECT_EQ(calls.at(0), resolve_bound);
  EXPECT_EQ(calls.at(1), json({{"codex", {{"id", "C-BOUND"}, {"name", "take"}}}}));
  EXPECT_EQ(calls.at(2), resolve_bound) << "the tab lookup after the rename";
  EXPECT_EQ(calls.at(3), json({{"codex", {{"resource", other_panel}, {"resolve_only", true}}}}));
  EXPECT_EQ(calls.at(4), json({{"codex", {{"id", "C1"}, {"name", "nope"}}}}));
}

// After Codex took the name, its tab is read until it shows it: at once, on a later read, never,
// or not open at all.
TEST_F(LabelRoutesTest, ACodexRenameReportsWhetherTheConversationsTabShowsTheName) {
  const std::string sid = "0b6e1f1a-8c1d-4d8e-9a55-3a4b2c1d0e9f";
  testing_fakes::CodexNamesFake codex{[&](const json& request) {
    if (request.value("resolve_only", false)) return json{{"ok", false}};
    return json{{"ok", true}, {"id", sid}};
  }};
  auto& ext = start_on(0);
  const std::string saved = "openai-codex://route/local/" + sid;
  auto tabs_body = [&](const std::string& label) {
    return json{{"ok", true}, {"tabs", json::array({codex_tab(1, 2, saved, label)})}}.dump();
  };
  const json body = {{"key", "codex:" + sid}, {"name", "Fix login"}};

  // Renamed on the third read: the lookup, then two reads of the old label.
  ext.behave("/tabs", {{"turns", json::array({{{"body", tabs_body("Codex")}}, {{"body", tabs_body("Codex")}},
                                              {{"body", tabs_body("  Codex ")}}, {{"body", tabs_body(" Fix login ")}}})}});
  json answer = post("/ai-threads/rename", body);
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["codex_title"], json({{"id", sid}, {"ok", true}, {"tab_label", "Fix login"}, {"tab_verified", true}}));
  EXPECT_EQ(ext.requests_to("/tabs").size(), 4u);

  // Never shown: the first read and six more, the last label reported.
  list_tabs(ext, json::array({codex_tab(1, 2, saved, "Codex")}));
  ext.behave("/tabs");
  answer = post("/ai-threads/rename", body);
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["codex_title"]["tab_label"], "Codex");
  EXPECT_EQ(answer["codex_title"]["tab_verified"], false);
  EXPECT_EQ(ext.requests_to("/tabs").size(), 4u + 1 + 7);

  // No tab shows the conversation.
  list_tabs(ext, json::array({codex_tab(0, 0, "openai-codex://route/local/another", "Fix login")}));
  answer = post("/ai-threads/rename", body);
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["codex_title"], json({{"id", sid}, {"ok", true}, {"tab", "not open"}, {"tab_verified", false}}));
  EXPECT_EQ(ai_threads_names()["codex:" + sid], "Fix login");
}

TEST_F(LabelRoutesTest, RepoLinkChecksTheShapeAndTheWiki) {
  for (const char* repo : {"a", "a/", "/b", "a/b/c", "./b", "a/.."}) {
    EXPECT_EQ(post("/ai-threads/repo-link", {{"key", "claude:S1"}, {"repo", repo}})["error"],
              fmt::format("repo must be owner/slug, got '{}'", repo));
  }
  const json missing = post("/ai-threads/repo-link", {{"key", "claude:S1"}, {"repo", " a/b "}});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["error"], "wiki page 'a/b' not found (or the wiki key is missing); nothing associated");
  census_rows({{{"tid", "g0t0"}, {"type", "claude"}, {"sid", ""}}});
  EXPECT_EQ(post("/ai-threads/repo-link", {{"tid", "g0t0"}, {"repo", "a/b"}})["error"],
            "no stable id: pass key (\"<ai>:<sid>\"), ai + sid, or the tid of a thread with a conversation");
  // Clearing needs no wiki.
  const json cleared = post("/ai-threads/repo-link", {{"key", "claude:S1"}, {"repo", ""}});
  EXPECT_EQ(cleared, json({{"key", "claude:S1"}, {"links", json::object()}, {"ok", true}, {"repo", nullptr},
                           {"replaced", nullptr}}));
  EXPECT_EQ(harness_.get("/ai-threads/repo-links").json(),
            json({{"links", json::object()}, {"ok", true}, {"queued", json::object()}, {"watch", json::object()}}));
  // The issue queue and the watch figures as the wiki side left them; an empty queue still counts.
  ai_threads_issue_queue_set("claude:S1", {json{{"issue", 1}}, json{{"issue", 2}}});
  ai_threads_issue_queue_set("codex:C1", {});
  ai_threads_watch_stats_set("claude:S1", {{"open", 3}});
  const json waiting = harness_.get("/ai-threads/repo-links").json();
  td::test::fresh_wiki_thread_stores();
  EXPECT_EQ(waiting["queued"], json({{"claude:S1", 2}, {"codex:C1", 0}}));
  EXPECT_EQ(waiting["watch"], json({{"claude:S1", {{"open", 3}}}}));
}

// The HTTPS wiki stand-in named in wiki.json and a workspace key, for links that the wiki confirms.
class LabelRoutesWikiTest : public LabelRoutesTest {
 protected:
  LabelRoutesWikiTest() : wiki_(test::test_dir() / fmt::format("wiki-{}", test::free_port())),
                          ca_("TD_TEST_CA_BUNDLE", wiki_.ca_file().string()) {
    wiki_key_ = "k3y\n";
    std::filesystem::create_directories(base::config_dir());
    std::ofstream(base::config_dir() / "wiki.json", std::ios::trunc) << json{{"base", wiki_.base_url()}}.dump();
  }
  ~LabelRoutesWikiTest() override { std::filesystem::remove(base::config_dir() / "wiki.json"); }

  workspace::testing::WikiStandIn wiki_;
  workspace::testing::ScopedEnv ca_;
};

TEST_F(LabelRoutesWikiTest, ALinkTheWikiKnowsIsStoredTrimmedAndMovesBetweenThreads) {
  wiki_.put("/api/pages/o/r", R"({"name":"r"})");
  const json first = post("/ai-threads/repo-link", {{"key", "claude:S1"}, {"repo", " o/r "}});
  EXPECT_EQ(first, json({{"key", "claude:S1"}, {"links", {{"claude:S1", "o/r"}}}, {"ok", true}, {"repo", "o/r"},
                         {"replaced", nullptr}}));
  const json moved = post("/ai-threads/repo-link", {{"ai", "codex"}, {"sid", "C1"}, {"repo", "o/r"}});
  EXPECT_EQ(moved["replaced"], "claude:S1");
  EXPECT_EQ(harness_.get("/ai-threads/repo-links").json()["links"], json({{"codex:C1", "o/r"}}));
  // An unknown page stores nothing; the owner and slug reach the wiki escaped.
  EXPECT_EQ(post("/ai-threads/repo-link", {{"key", "claude:S2"}, {"repo", "o w/r?x"}})["error"],
            "wiki page 'o w/r?x' not found (or the wiki key is missing); nothing associated");
  EXPECT_NE(wiki_.requests().find(R"("path": "/api/pages/o%20w/r%3Fx")"), std::string::npos) << wiki_.requests();
  EXPECT_EQ(ai_threads_repo_links(), json({{"codex:C1", "o/r"}}));
}

TEST(RepoWikiPagePath, EncodesEachPart) {
  EXPECT_EQ(repo_wiki_page_path("velk/td-app"), "/api/pages/velk/td-app");
  EXPECT_EQ(repo_wiki_page_path("o w/a?b#c"), "/api/pages/o%20w/a%3Fb%23c");
  EXPECT_EQ(repo_wiki_page_path("%2e%2e/x"), "/api/pages/%252e%252e/x");
  EXPECT_FALSE(repo_wiki_page_path(".."));
  EXPECT_FALSE(repo_wiki_page_path("../x"));
}

}  // namespace
}  // namespace td::ai
