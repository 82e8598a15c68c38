// The wiki routes through the control dispatcher: the issue queue, the delivery of a queued issue
// and the repository search against the wiki stand-in over real loopback HTTPS.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/thread_stores.h"
#include "ai/wiki/engine_reach.h"
#include "ai/wiki/issue_delivery.h"
#include "ai/wiki/issue_monitor.h"
#include "ai/wiki/wiki_access.h"
#include "ai/wiki/wiki_delivered.h"
#include "ai/wiki/wiki_issue_routes.h"
#include "core/ai/wiki_thread_stores.h"
#include "base/appdata_fixture.h"
#include "base/dirs.h"
#include "control/dispatch_harness.h"
#include "support/test_clock.h"
#include "workspace/wiki_standin.h"
#include "support/fresh_stores.h"

namespace td::ai {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The harness's private APPDATA holds the files.
class WikiIssueRoutes : public ::testing::Test {
 protected:
  // scratch_, wiki_ and ca_ are built in that order, each from the one before it. The delivered
  // list is a file that a new monitor reads back, so it is removed along with the in-memory stores
  // to start each case with no remembered delivery.
  WikiIssueRoutes() : wiki_(scratch_ / "wiki"), ca_("TD_TEST_CA_BUNDLE", wiki_.ca_file().string()) {
    fs::create_directories(base::dirs_path("wiki.json").parent_path());
    td::test::spit(base::dirs_path("wiki.json"), json{{"base", wiki_.base_url()}}.dump());
    fs::remove(base::dirs_path(kWikiDeliveredFile));
    td::test::fresh_wiki_thread_stores();
    install_wiki_issue_routes(monitor_);
  }
  // The thread stores are reached through free functions and belong to no fixture, so they are
  // reset at the end as well as at the start.
  ~WikiIssueRoutes() override {
    fs::remove(base::dirs_path("wiki.json"));
    fs::remove_all(scratch_);
    td::test::fresh_wiki_thread_stores();
  }
  // Refusals also come with status 200; the cases read "ok" and "error" in the body to tell them
  // from successes.
  json get(std::string_view target) {
    const test::Reply reply = harness_.get(target);
    EXPECT_EQ(reply.status, 200);
    return reply.json();
  }
  json post(std::string_view target, const json& body) {
    const test::Reply reply = harness_.post(target, body.dump());
    EXPECT_EQ(reply.status, 200);
    return reply.json();
  }
  // Paths include the query string and keep the order of arrival, which lets a case check the
  // encoding and the sequence together.
  std::vector<std::string> request_paths() const {
    std::vector<std::string> out;
    for (const auto& line : workspace::testing::lines(wiki_.requests())) out.push_back(json::parse(line)["path"]);
    return out;
  }

  // First member, so it is built before and destroyed after the others; the private folder that
  // base::dirs_path() points into has to exist while they work.
  test::DispatchHarness harness_;
  // Its own waits never run here: the routes only deliver through it.
  test::TestClock clock_;
  // The workspace's key, read by the access the monitor is handed.
  WikiAccess wiki_access_{{.key_source = {.exec = [](const std::string&) { return workspace::ExecResult("k3y\n"); }}}};
  // Like clock_ and wiki_access_, it must stand above monitor_, which is built from all three.
  ThreadCacheStores cache_;
  WikiIssueMonitor monitor_{{.clock = clock_, .wiki = wiki_access_, .cache = cache_}};
  fs::path scratch_ = td::test::make_temp_dir();
  workspace::testing::WikiStandIn wiki_;
  td::test::ScopedEnv ca_;
  // Raised by the refresher coroutine while the test thread polls it, hence atomic.
  std::atomic<int> refreshes_{0};
  base::ScopedInstall<CensusRefresher> refresh_{census_refresher(),
                                                CensusRefresher{.refresh = [this]() -> boost::asio::awaitable<void> {
                                                  ++refreshes_;
                                                  co_return;
                                                }}};
  // Stands for the open tabs: the thread id "open" resolves to tab "g0t2", and another id counts
  // as not open.
  base::ScopedInstall<SidResolver> resolve_{
      sid_resolver(),
      SidResolver{.resolve = [](std::string sid)
                      -> boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> {
        if (sid != "open") co_return std::nullopt;
        co_return std::pair{std::string("g0t2"), std::string("t")};
      }}};
  // Puts the tab it was given into its answer, so a case can see that the resolver's tab reached
  // the injector.
  base::ScopedInstall<TargetedInjector> inject_{
      targeted_injector(),
      TargetedInjector{.inject = [](std::optional<std::string> tid, std::string, std::string, bool,
                                    bool) -> boost::asio::awaitable<std::expected<json, Refusal>> {
        co_return json{{"ok", true}, {"tid", tid.value_or("")}};
      }}};
};

TEST_F(WikiIssueRoutes, TheQueueIsListedWholeOrByDecodedKey) {
  ai_threads_issue_queue_append("claude:s 1", {{"ref", "o/r#1"}});
  // The query is form-decoded: "%3A" gives ":" and "+" gives a space, so this asks for "claude:s
  // 1".
  EXPECT_EQ(get("/ai-threads/issue-queue?key=claude%3As+1"),
            json({{"items", {{{"ref", "o/r#1"}}}}, {"key", "claude:s 1"}, {"ok", true}}));
  // An unknown key is answered with an empty list, not an error.
  EXPECT_EQ(get("/ai-threads/issue-queue?key=codex:none"), json({{"items", json::array()}, {"key", "codex:none"}, {"ok", true}}));
  EXPECT_EQ(get("/ai-threads/issue-queue"),
            json({{"links", json::object()},
                  {"ok", true},
                  {"queued", {{"claude:s 1", {{{"ref", "o/r#1"}}}}}},
                  {"queues", {{"claude:s 1", {{{"ref", "o/r#1"}}}}}},
                  {"watch", json::object()}}));
  // The whole listing also shows which thread watches which repository and how its polls went.
  ASSERT_TRUE(ai_threads_repo_link_set("claude:s 1", std::string("o/r")).written);
  ai_threads_watch_stats_set("claude:s 1", {{"checks", 3}, {"routed_total", 1}});
  const json whole = get("/ai-threads/issue-queue");
  EXPECT_EQ(whole["links"], json({{"claude:s 1", "o/r"}}));
  EXPECT_EQ(whole["watch"], json({{"claude:s 1", {{"checks", 3}, {"routed_total", 1}}}}));
  // The same queues are listed under both names.
  EXPECT_EQ(whole["queued"], whole["queues"]);
  ASSERT_TRUE(ai_threads_repo_link_set("claude:s 1", std::nullopt).written);
}

TEST_F(WikiIssueRoutes, InjectTakesAKeyOrAiAndSid) {
  const json refusal = {{"error", "pass key (\"<ai>:<sid>\") or ai + sid"}, {"ok", false}};
  EXPECT_EQ(post("/ai-threads/issue-inject", json::object()), refusal);
  EXPECT_EQ(post("/ai-threads/issue-inject", {{"ai", "claude"}}), refusal);
  // A key that is not a string does not count, and a sid without its ai is not enough.
  EXPECT_EQ(post("/ai-threads/issue-inject", {{"key", 5}, {"sid", "x"}}), refusal);
  // Goes past post(), which could only send a valid JSON body. Unparsable text gets the same
  // refusal as an empty object.
  EXPECT_EQ(harness_.post("/ai-threads/issue-inject", "not json").json(), refusal);

  // The ai and sid are joined to "claude:open"; nothing is queued under it yet.
  EXPECT_EQ(post("/ai-threads/issue-inject", {{"ai", "claude"}, {"sid", "open"}}),
            json({{"error", "no queued issues for this thread"}, {"ok", false}}));
  ai_threads_issue_queue_append("claude:open", {{"notif_id", 4}, {"ordinal", 2}, {"repo", "o/r"}});
  ai_threads_issue_queue_append("claude:open", {{"notif_id", 5}, {"ordinal", 3}, {"repo", "o/r"}});
  // Picks the second item by its notification id although an older one is waiting. The issue name
  // is made of repo and ordinal, so id 5 with ordinal 3 gives "o/r#3".
  const json answer = post("/ai-threads/issue-inject", {{"ai", "claude"}, {"sid", "open"}, {"notif_id", 5}});
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["issue"], "o/r#3");
  EXPECT_EQ(answer["inject"], json({{"ok", true}, {"tid", "g0t2"}}));
  EXPECT_EQ(ai_threads_issue_queue_for("claude:open").size(), 1u);
  // The refresh may come after the answer, so it is waited for, at most 200 times 5 ms, or about
  // one second.
  for (int i = 0; i < 200 && refreshes_.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(refreshes_.load(), 1);

  ai_threads_issue_queue_append("claude:closed", {{"ordinal", 1}, {"repo", "o/r"}});
  // "closed" is not known to the resolver, so the delivery stops before the injector and the
  // refresh count below stays at 1.
  EXPECT_EQ(post("/ai-threads/issue-inject", {{"key", "claude:closed"}})["error"],
            "thread is not open; reopen it from History first (resume + issue-inject compose)");
  EXPECT_EQ(refreshes_.load(), 1);
}

TEST_F(WikiIssueRoutes, RepositorySearchEncodesTheQueryWhole) {
  // The second result has a number as its slug and is left out. The third lacks title and type,
  // and both come back as null.
  wiki_.put("/api/v1/search", json{{"results",
                                    {{{"owner", "own"}, {"slug", "proj"}, {"title", "Project"}, {"type", "repo"}},
                                     {{"owner", "own"}, {"slug", 3}},
                                     {{"owner", "x"}, {"slug", "y"}}}}}
                                  .dump());
  wiki_.put("/api/v1/pages", json{{"pages", {{{"owner", "a"}, {"slug", "b"}, {"type", "page"}}}}}.dump());

  // After decoding, the "&limit=99" belongs to the search words. It must be encoded again on the
  // way to the wiki, or it would become a second limit parameter.
  EXPECT_EQ(get("/ai-threads/wiki-repos?q=two%20words%26limit%3D99"),
            json::parse(R"({"ok":true,"q":"two words&limit=99","repos":[
              {"repo":"own/proj","title":"Project","type":"repo"},{"repo":"x/y","title":null,"type":null}]})"));
  // A blank query is no search: the recent pages are listed instead, as they are when q is
  // missing.
  EXPECT_EQ(get("/ai-threads/wiki-repos?q=%20")["repos"],
            json::parse(R"([{"repo":"a/b","title":null,"type":"page"}])"));
  EXPECT_EQ(get("/ai-threads/wiki-repos")["q"], "");
  EXPECT_EQ(request_paths(), (std::vector<std::string>{"/api/v1/search?q=two%20words%26limit%3D99&limit=10",
                                                       "/api/v1/pages?limit=20&sort=recent",
                                                       "/api/v1/pages?limit=20&sort=recent"}));

  wiki_.put("/api/v1/pages.status", "503");
  // A wiki that fails gives an empty list with "ok" still true.
  EXPECT_EQ(get("/ai-threads/wiki-repos"), json({{"ok", true}, {"q", ""}, {"repos", json::array()}}));
}

}  // namespace
}  // namespace td::ai
