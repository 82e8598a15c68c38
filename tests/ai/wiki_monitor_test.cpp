// The wiki notification monitor and the issue delivery against the wiki stand-in over real
// loopback HTTPS, with a fixed clock, a recording delivery and the scan's script run locally.

#include <sys/time.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/job_state/job_table.h"
#include "ai/sessions/workspace_scripts.h"
#include "core/ai/thread_cache.h"
#include "ai/wiki/engine_reach.h"
#include "ai/wiki/issue_delivery.h"
#include "ai/wiki/issue_monitor.h"
#include "ai/wiki/wiki_access.h"
#include "ai/wiki/wiki_delivered.h"
#include "core/ai/wiki_thread_stores.h"
#include "base/appdata_fixture.h"
#include "base/child_process.h"
#include "base/tasks.h"
#include "support/run_on_tasks.h"
#include "support/test_clock.h"
#include "workspace/wiki_standin.h"
#include "support/fresh_stores.h"

namespace td::ai {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using td::test::run_on_tasks;

// In milliseconds, the unit the monitor's statistics and suggestions are written in, so the
// expectations can compare with it directly.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// The arguments of one injector call, in the order the injector receives them. They are filled by
// position, so swapping the two flags here would compile and silently exchange them.
struct InjectCall {
  std::optional<std::string> tid;
  std::string label, text;
  bool submit = false, allow_focus = false;
};

class WikiMonitor : public td::test::AppDataTest {
 protected:
  WikiMonitor() : wiki_(root_ / "wiki"), ca_("TD_TEST_CA_BUNDLE", wiki_.ca_file().string()) {
    fs::create_directories(config());
    td::test::spit(config() / "wiki.json", json{{"base", wiki_.base_url()}}.dump());
    reset_stores();
    wiki_.put("/api/me/notifications/read", R"({"ok":true})");
  }
  ~WikiMonitor() override { reset_stores(); }
  // Both stores live outside the fixture, so one test's queues and suggestions would otherwise
  // reach the next.
  static void reset_stores() {
    td::test::fresh_wiki_thread_stores();
    td::test::fresh_thread_cache();
  }
  // What a restart of the program leaves: the files, nothing in memory (a new monitor remembers
  // no notification or delivery until it reads its file).
  void restart() {
    reset_stores();
    // emplace destroys the old monitor before it builds the new one, so nothing it remembered is
    // carried over.
    monitor_.emplace(boundaries());
  }
  // The monitor's reach: the test's wiki access and a repository scan that answers scan_output_.
  WikiIssueMonitor::Boundaries boundaries(std::optional<SessionScriptRunner> scripts = std::nullopt) {
    // With no runner given, the scan is counted and answered from scan_output_, which is read when
    // the scan runs and not when the monitor is built.
    return {.clock = monitor_clock_,
            .wiki = wiki_access_,
            .cache = cache_,
            .scripts = scripts ? std::move(*scripts) : SessionScriptRunner{.exec = [this](const std::string&) {
              ++scans_;
              return workspace::ExecResult(scan_output_);
            }}};
  }

  void links(const json& value) const { td::test::spit(config() / "ai-threads-repo-links.json", value.dump()); }
  void settings(const json& value) const { td::test::spit(config() / "ai-threads-settings.json", value.dump()); }
  // Served beside /api/me/notifications/read, so from the folder's index.
  void notifications(const json& list) const {
    wiki_.put("/api/me/notifications/index.json", json{{"notifications", list}}.dump());
  }
  void poll() { run_on_tasks(monitor_->poll()); }
  // Without an id the item at the front of the queue is taken.
  json deliver(const std::string& key, std::optional<std::int64_t> notif_id = std::nullopt) {
    return answer_of(run_on_tasks(monitor_->deliver(key, notif_id)));
  }
  json queue(const std::string& key) const { return json(ai_threads_issue_queue_for(key)); }
  std::vector<json> requests() const {
    std::vector<json> out;
    for (const auto& line : workspace::testing::lines(wiki_.requests())) out.push_back(json::parse(line));
    return out;
  }
  std::vector<std::string> request_paths() const {
    std::vector<std::string> out;
    for (const auto& request : requests()) out.push_back(request["method"].get<std::string>() + " " +
                                                         request["path"].get<std::string>());
    return out;
  }
  // Returns a copy made under the lock, since the injector appends from the coroutine's side.
  std::vector<InjectCall> injected() {
    std::lock_guard guard(lock_);
    return injected_;
  }

  workspace::testing::WikiStandIn wiki_;
  td::test::ScopedEnv ca_;
  // The workspace's key, read by the access the monitor is handed (a restart keeps it).
  WikiAccess wiki_access_{{.key_source = {.exec = [](const std::string&) { return workspace::ExecResult("k3y\n"); }}}};
  std::atomic<int> scans_{0};
  std::string scan_output_ = "[]\n";
  std::atomic<int> refreshes_{0};
  base::ScopedInstall<CensusRefresher> refresh_{census_refresher(),
                                                CensusRefresher{.refresh = [this]() -> boost::asio::awaitable<void> {
                                                  ++refreshes_;
                                                  co_return;
                                                }}};
  // Guards the open tabs and the recorded calls inside the resolver and injector coroutines. The
  // tests change open_ and inject_answer_ only between polls and deliveries.
  std::mutex lock_;
  std::map<std::string, std::string> open_;  // sid -> tid of the open tabs
  json inject_answer_ = {{"ok", true}};
  std::vector<InjectCall> injected_;
  // The polls are made one by one by the test; the monitor's own waits never run. Its records
  // read the time from it, moved by the test.
  td::test::TestClock monitor_clock_{td::test::TestClock::Mode::skip,
                                     base::WallTime(std::chrono::milliseconds(kNow))};
  // The thread cache the monitor shows its suggestions in, the test's own.
  ThreadCacheStores cache_;
  // Optional so that restart() and the script test can replace it. boundaries() uses the clock,
  // the access and the cache, so all three are declared above.
  std::optional<WikiIssueMonitor> monitor_{std::in_place, boundaries()};
  base::ScopedInstall<SidResolver> resolve_{
      sid_resolver(),
      SidResolver{.resolve = [this](std::string sid)
                      -> boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> {
        // The coroutine has no co_await, so the lock is not held across a suspension.
        std::lock_guard guard(lock_);
        const auto found = open_.find(sid);
        if (found == open_.end()) co_return std::nullopt;
        co_return std::pair{found->second, std::string("title")};
      }}};
  base::ScopedInstall<TargetedInjector> inject_{
      targeted_injector(),
      TargetedInjector{.inject = [this](std::optional<std::string> tid, std::string label, std::string text,
                                        bool submit, bool allow_focus)
                                        -> boost::asio::awaitable<std::expected<json, Refusal>> {
        std::lock_guard guard(lock_);
        // The call is recorded whatever the answer will be, so failed deliveries are counted too.
        injected_.push_back({std::move(tid), std::move(label), std::move(text), submit, allow_focus});
        co_return inject_answer_;
      }}};
};

TEST_F(WikiMonitor, TheSwitchAndTheLinksDecideWhatIsAsked) {
  links({{"claude:a", "o/r"}});
  notifications(json::array());

  // Switched off, a poll does nothing at all: neither the scan nor a request.
  settings({{"wiki_issues_monitor", false}});
  poll();
  EXPECT_EQ(scans_.load(), 0);
  EXPECT_TRUE(requests().empty());

  settings(json::object());  // absent: on
  poll();
  EXPECT_EQ(scans_.load(), 1);
  EXPECT_EQ(request_paths(), (std::vector<std::string>{"GET /api/me/notifications?unread=1&limit=50",
                                                       "GET /api/pages/o/r/discussions"}));

  links(json::object());  // no link: only the scan
  poll();
  // The scan looks for new associations and so runs without a link, while the request count stays
  // at 2.
  EXPECT_EQ(scans_.load(), 2);
  EXPECT_EQ(requests().size(), 2u);

  // Notifications that do not answer end the poll before any discussion or statistic.
  links({{"claude:a", "o/r"}});
  wiki_.put("/api/me/notifications/index.json.status", "503");
  poll();
  // Only the notifications were asked for, raising the count from 2 to 3. The statistics still
  // show the one complete poll.
  EXPECT_EQ(requests().size(), 3u);
  EXPECT_EQ(ai_threads_watch_stats_for("claude:a").value()["checks"], 1);
}

TEST_F(WikiMonitor, RoutesIssueEventsToTheLinkedThreads) {
  // Two threads share a repository, one repository name contains "#", one link is a number, and
  // one would climb out of the path it is put into.
  links({{"claude:a", "o/r"}, {"claude:b", "o/r"}, {"codex:c", "x#y"}, {"kimi:d", 5}, {"claude:e", "../etc"}});
  const json first = {{"id", 1}, {"type", "issue_opened"}, {"ref", "o/r#12"}, {"title", "T1"}, {"actor", "ann"},
                      {"created_at", "2026-01-01"}};
  // Of this list only ids 1 and 4 are queued. The rest have a type that is not routed, an ordinal
  // that is not a number, an unlinked repository or an id that is not an integer, and the last
  // element repeats the first. The ref is split at its last "#", so "x#y#7" is issue 7 of "x#y".
  notifications({first,
                 {{"id", 2}, {"type", "issue_closed"}, {"ref", "o/r#13"}},
                 {{"id", 3}, {"type", "pr_opened"}, {"ref", "o/r#14"}},
                 {{"id", 4}, {"type", "issue_commented"}, {"ref", "x#y#7"}},
                 {{"id", 5}, {"type", "issue_opened"}, {"ref", "o/r#x"}},
                 {{"id", 6}, {"type", "issue_opened"}, {"ref", "other/repo#1"}},
                 {{"id", 1.5}, {"type", "issue_opened"}, {"ref", "o/r#1"}},
                 {{"id", "7"}, {"type", "issue_opened"}, {"ref", "o/r#1"}},
                 first});
  // The closed entry is skipped. A number is preferred to an ordinal, so the last entry becomes
  // issue 5 and not 9; the third has only an ordinal and becomes 9. Number 0 is not used as it
  // stands: that entry comes out as issue 1.
  wiki_.put("/api/pages/o/r/discussions",
            json{{"discussions",
                  {{{"status", "open"}, {"id", 1}, {"number", 0}, {"title", "D"}, {"author_name", "zed"}},
                   {{"status", "closed"}, {"id", 2}, {"number", 2}},
                   {{"status", "open"}, {"id", 3}, {"ordinal", 9}},
                   {{"status", "open"}, {"id", 4}, {"number", 5}, {"ordinal", 9}}}}}
                .dump());
  poll();

  const json notification = {{"actor", "ann"}, {"created_at", "2026-01-01"}, {"notif_id", 1}, {"ordinal", 12},
                             {"ref", "o/r#12"}, {"repo", "o/r"}, {"title", "T1"}, {"type", "issue_opened"}};
  const json discussion = {{"actor", "zed"}, {"created_at", nullptr}, {"notif_id", nullptr}, {"ordinal", 1},
                           {"ref", "o/r#1"}, {"repo", "o/r"}, {"title", "D"}, {"type", "issue_opened"}};
  const json queued_a = queue("claude:a");
  // One notification and three open discussions.
  ASSERT_EQ(queued_a.size(), 4u) << queued_a.dump();
  EXPECT_EQ(queued_a[0], notification);
  EXPECT_EQ(queued_a[1], discussion);  // id 1 as a discussion is apart from notification 1
  EXPECT_EQ(queued_a[2]["ref"], "o/r#9");
  EXPECT_EQ(queued_a[3]["ref"], "o/r#5");
  // The repository is asked about once for each of its two links, but by the second time its
  // discussions are already known, so claude:b gets the notification alone.
  EXPECT_EQ(queue("claude:b"), json::array({notification}));  // discussions go to the first link only
  EXPECT_EQ(queue("codex:c"), json::parse(R"([{"actor":null,"created_at":null,"notif_id":4,"ordinal":7,"ref":"x#y#7",
                                               "repo":"x#y","title":null,"type":"issue_commented"}])"));

  // Names that could not go into a path are never asked for.
  EXPECT_EQ(request_paths(), (std::vector<std::string>{"GET /api/me/notifications?unread=1&limit=50",
                                                       "GET /api/pages/o/r/discussions",
                                                       "GET /api/pages/o/r/discussions"}));
  EXPECT_EQ(ai_threads_watch_stats_for("claude:a"),
            json({{"checks", 1}, {"last_check_ms", kNow}, {"last_routed_ms", kNow}, {"routed_total", 4}}));
  // A link that cannot be used is still counted as checked; with nothing routed, last_routed_ms is
  // absent.
  EXPECT_EQ(ai_threads_watch_stats_for("kimi:d"), json({{"checks", 1}, {"last_check_ms", kNow}, {"routed_total", 0}}));
  // Six counts each item per thread: notification 1 for two threads, notification 4 for one, and
  // the three discussions for claude:a.
  EXPECT_NE(log_text().find("[ai-threads] wiki issues: routed 6 notification(s) into [\"claude:a\", \"claude:b\", "
                            "\"codex:c\", \"claude:a\", \"claude:a\", \"claude:a\"]"),
            std::string::npos)
      << log_text();
  // One refresh for the whole poll, not one for each of the six items.
  EXPECT_EQ(refreshes_.load(), 1);
  EXPECT_TRUE(injected().empty());  // auto-inject is off by default

  // The next poll finds nothing new, also for an element whose type changed since.
  notifications({first, {{"id", 2}, {"type", "issue_opened"}, {"ref", "o/r#13"}}});
  // Moves the time on so that the new check can be told from the old one: last_check_ms follows by
  // 60000 while last_routed_ms stays.
  monitor_clock_.advance(std::chrono::milliseconds(60'000));
  poll();
  // Id 2 was remembered on the first poll although its type was not routed then, so it is not
  // queued under its new type either.
  EXPECT_EQ(queue("claude:a").size(), 4u);
  EXPECT_EQ(ai_threads_watch_stats_for("claude:a"),
            json({{"checks", 2}, {"last_check_ms", kNow + 60'000}, {"last_routed_ms", kNow}, {"routed_total", 4}}));
  EXPECT_EQ(refreshes_.load(), 1);
}

TEST_F(WikiMonitor, KeysFromTheLinksFileAreEscapedInTheLog) {
  // The key holds a quote and a line break followed by text shaped like a log line of its own.
  links({{"claude:a\"\n00:00:00.000 [control] forged", "o/r"}});
  notifications({{{"id", 1}, {"type", "issue_opened"}, {"ref", "o/r#1"}}});
  poll();
  // In this raw string \" and \n are the escaped characters themselves, as the log must show them.
  EXPECT_NE(log_text().find(R"(routed 1 notification(s) into ["claude:a\"\n00:00:00.000 [control] forged"])"),
            std::string::npos)
      << log_text();
  // Here \n is a real line break; finding it would mean the key had started a new log line.
  EXPECT_EQ(log_text().find("\n00:00:00.000 [control] forged"), std::string::npos);
}

TEST_F(WikiMonitor, AutoInjectDrainsOpenThreadsAndARestartDeliversNothingTwice) {
  settings({{"wiki_issues_auto_inject", true}});
  links({{"claude:a", "o/r"}, {"claude:b", "p/q"}});
  // Only claude:a has an open tab, so the item for claude:b has nowhere to go.
  open_["a"] = "g0t1";
  notifications({{{"id", 10}, {"type", "issue_opened"}, {"ref", "o/r#12"}, {"title", "queued title"}},
                 {{"id", 11}, {"type", "issue_opened"}, {"ref", "p/q#2"}}});
  wiki_.put("/api/pages/o/r/discussions", json{{"discussions", {{{"status", "open"}, {"id", 20}, {"number", 3}}}}}.dump());
  wiki_.put("/api/pages/p/q/discussions", R"({"issues":[]})");
  // Text is served for issue 12 only. Discussion 3 has none, which is the case checked in the
  // second call.
  wiki_.put("/api/pages/o/r/issues/12", json{{"discussion", {{"title", "Crash"}, {"body", "Steps"}}}}.dump());
  poll();

  auto calls = injected();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].tid, "g0t1");
  EXPECT_EQ(calls[0].label, "g0t1");
  EXPECT_TRUE(calls[0].submit && calls[0].allow_focus);
  // The notification names no actor, so the prompt says "someone".
  EXPECT_NE(calls[0].text.find("(issue #12, by someone)"), std::string::npos);
  EXPECT_NE(calls[0].text.find("--- issue text ---\nCrash\n\nSteps\n--- end issue text ---"), std::string::npos);
  // Title and body are both empty, leaving just the line breaks around them: one after the
  // heading, two between title and body, one before the end.
  EXPECT_NE(calls[1].text.find("--- issue text ---\n\n\n\n--- end issue text ---"), std::string::npos);
  EXPECT_TRUE(queue("claude:a").empty());
  // The key itself is gone, not just left with an empty list.
  EXPECT_EQ(ai_threads_issue_queue_lengths().count("claude:a"), 0u);
  EXPECT_EQ(queue("claude:b").size(), 1u);  // not open: it waits

  std::vector<json> posts;
  for (const auto& request : requests()) {
    if (request["method"] == "POST") posts.push_back(request);
  }
  ASSERT_EQ(posts.size(), 1u);  // the discussion has no notification to mark
  EXPECT_EQ(posts[0]["path"], "/api/me/notifications/read");
  EXPECT_EQ(json::parse(posts[0]["body"].get<std::string>()), json({{"ids", {10}}}));
  // A notification is remembered by its id, a discussion by its ref because it has no notification
  // id.
  EXPECT_EQ(json::parse(td::test::slurp(config() / kWikiDeliveredFile)),
            json({{"discussions", {"o/r#3"}}, {"notifications", {10}}}));

  // The wiki still lists the notification as unread and the discussion as open: after a restart
  // neither comes back, while the undelivered one is queued again.
  restart();
  poll();
  // Still the two calls made before the restart: the delivered file was enough to recognise both
  // items.
  EXPECT_EQ(injected().size(), 2u);
  EXPECT_TRUE(queue("claude:a").empty());
  EXPECT_EQ(queue("claude:b").size(), 1u);
  EXPECT_EQ(queue("claude:b")[0]["notif_id"], 11);
}

TEST_F(WikiMonitor, DeliveryTakesTheChosenItemAndPutsFailuresBackInFront) {
  // An item without an id gets a null notif_id, the form in which a discussion is queued.
  const auto item = [](std::optional<int> id, int ordinal) {
    return json{{"notif_id", id ? json(*id) : json()}, {"ordinal", ordinal}, {"ref", fmt::format("o/r#{}", ordinal)},
                {"repo", "o/r"}, {"title", fmt::format("t{}", ordinal)}, {"type", "issue_opened"}};
  };
  EXPECT_EQ(deliver("claude:s"), json({{"error", "no queued issues for this thread"}, {"ok", false}}));

  // Not open: the item is first again.
  ai_threads_issue_queue_append("claude:s", item(std::nullopt, 1));
  ai_threads_issue_queue_append("claude:s", item(std::nullopt, 2));
  EXPECT_EQ(deliver("claude:s")["error"],
            "thread is not open; reopen it from History first (resume + issue-inject compose)");
  // The item was taken out for the attempt and put back before ordinal 2, so a failure does not
  // cost it its turn.
  EXPECT_EQ(queue("claude:s")[0]["ordinal"], 1);

  // Oldest first, then the key is gone.
  open_["s"] = "g1t0";
  const json answer = deliver("claude:s");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["issue"], "o/r#1");
  EXPECT_EQ(answer["key"], "claude:s");
  EXPECT_EQ(answer["repo"], "o/r");
  EXPECT_EQ(answer["inject"], json({{"ok", true}}));
  EXPECT_EQ(deliver("claude:s")["issue"], "o/r#2");
  EXPECT_EQ(deliver("claude:s")["error"], "no queued issues for this thread");
  EXPECT_EQ(ai_threads_issue_queue_lengths().count("claude:s"), 0u);

  // By notification id; an id nobody carries; a failed delivery of the newest moves it in front.
  for (int id : {31, 32, 33}) ai_threads_issue_queue_append("claude:s", item(id, id));
  // The refusal takes nothing out, so all three items are still there for the next lines.
  EXPECT_EQ(deliver("claude:s", 99), json({{"error", "that notification is no longer queued"}, {"ok", false}}));
  EXPECT_EQ(deliver("claude:s", 32)["issue"], "o/r#32");
  inject_answer_ = {{"error", "the tab shows another conversation"}, {"ok", false}};
  // With 32 delivered, the queue is 31, 33. Taking 33 and failing puts it back at the front,
  // giving 33, 31.
  const json failed = deliver("claude:s", 33);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["inject"], inject_answer_);
  EXPECT_EQ(queue("claude:s")[0]["notif_id"], 33);
  EXPECT_EQ(queue("claude:s")[1]["notif_id"], 31);
  inject_answer_ = {{"delivered", "maybe"}};  // no `ok`: not delivered
  // Without an id this tries 33 again, and an answer that does not say "ok" puts it back as well.
  EXPECT_EQ(deliver("claude:s")["ok"], false);
  EXPECT_EQ(queue("claude:s").size(), 2u);
}

TEST_F(WikiMonitor, ACommentPromptCarriesTheIssuesOwnText) {
  open_["s"] = "g0t0";
  wiki_.put("/api/pages/o/r/issues/4", json{{"discussion", {{"title", "Own title"}, {"body", "Own body"}}}}.dump());
  // The queued title differs from the wiki's, so the prompt shows which of the two was used.
  ai_threads_issue_queue_append("claude:s", {{"actor", "ann"}, {"notif_id", 5}, {"ordinal", 4}, {"repo", "o/r"},
                                             {"title", "queued"}, {"type", "issue_commented"}});
  EXPECT_EQ(deliver("claude:s")["ok"], true);
  ASSERT_EQ(injected().size(), 1u);
  // The opening sentence follows the item's type and names the actor, the ordinal and the
  // repository.
  EXPECT_TRUE(injected()[0].text.starts_with("A new comment was posted by ann on issue #4 of wiki repo o/r.\n"));
  EXPECT_NE(injected()[0].text.find("\nOwn title\n\nOwn body\n"), std::string::npos);
}

TEST_F(WikiMonitor, WithoutTheEngineNothingIsTypedAndTheItemStays) {
  // The fixture puts its own back afterwards.
  sid_resolver().reset();
  // Both must go: the resolver decides whether the thread is open, the injector types the text,
  // and each has its own failure below.
  targeted_injector().reset();
  ai_threads_issue_queue_append("claude:s", {{"notif_id", 5}, {"ordinal", 4}, {"repo", "o/r"}});
  // With no resolver the thread counts as not open, the same answer as for a closed tab.
  EXPECT_EQ(deliver("claude:s")["error"],
            "thread is not open; reopen it from History first (resume + issue-inject compose)");

  // Now the thread is found, so the delivery gets as far as the absent injector and reports that
  // instead.
  sid_resolver().install(SidResolver{
      .resolve = [](std::string) -> boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> {
        co_return std::pair{std::string("g0t0"), std::string("t")};
      }});
  const json answer = deliver("claude:s");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["inject"], json({{"error", "not available in this build"}, {"ok", false}}));
  EXPECT_EQ(queue("claude:s").size(), 1u);
  // Two failed attempts must leave no record; one would keep the item from being queued after a
  // restart.
  EXPECT_FALSE(fs::exists(config() / kWikiDeliveredFile));
}

TEST_F(WikiMonitor, ACreatedRepositoryIsSuggestedOnce) {
  // The scan's own script, run on this computer against a home folder of transcripts.
  const fs::path home = root_ / "home";
  // Sets the file time after the text is written, since writing would move it to the present. The
  // temporary stream is closed at the end of its own statement, before utimes runs.
  const auto transcript = [&](const std::string& sid, const std::string& text, time_t mtime) {
    // The file name without its suffix is the thread id, so "fresh" is reported as "claude:fresh".
    const fs::path path = home / ".claude" / "projects" / "-home-velk-p" / (sid + ".jsonl");
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    const struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimes(path.c_str(), times);
  };
  // The real time, not the monitor's fixed clock, because the script runs as a process of its own
  // and compares file times with the computer's clock.
  const time_t now = ::time(nullptr);
  // Two creations in one transcript, one by "repo create" and one by "page create". The later one,
  // own/proj.x, is the one suggested.
  transcript("fresh", R"({"cmd":"velk-wiki repo create own/first"} {"cmd":"velk-wiki page create own/proj.x"})", now);
  // An hour old, too long ago to be suggested.
  transcript("old", R"({"cmd":"velk-wiki repo create own/old"})", now - 3600);
  transcript("none", R"({"cmd":"ls"})", now);
  // Recent enough, but own/linked is already linked to another thread, so it must not be
  // suggested.
  transcript("linked", R"({"cmd":"velk-wiki repo create own/linked"})", now);
  // A monitor whose scan runs the real script over these transcripts.
  monitor_.emplace(boundaries(SessionScriptRunner{.exec = [home](const std::string& command) {
    auto r = base::run({.argv = {"bash", "-c", command}, .env = {{"HOME", home.string()}}});
    // A script that ends with an error is passed on as a failed run, not as an empty scan result.
    if (!r || r->exit_code != 0) return workspace::ExecResult(std::unexpected(std::string("failed")));
    return workspace::ExecResult(r->out);
  }}));
  links({{"claude:other", "own/linked"}});
  notifications(json::array());
  // Puts a tree into the cache before the poll, so that there is one for the suggestion to be
  // added to.
  ai_threads_cache_put(cache_, json{{"ok", true}}, monitor_clock_);

  poll();
  EXPECT_EQ(ai_threads_repo_suggestion_for("claude:fresh"), "own/proj.x");
  EXPECT_EQ(ai_threads_repo_suggestion_for("claude:old"), std::nullopt);
  EXPECT_EQ(ai_threads_repo_suggestion_for("claude:linked"), std::nullopt);
  // The clock has not moved since the tree was stored, so it is well within the hour allowed.
  const auto tree = ai_threads_cache_get(cache_, std::chrono::hours(1), monitor_clock_);
  ASSERT_TRUE(tree);
  EXPECT_EQ((*tree)["repo_suggested"], json({{"key", "claude:fresh"}, {"repo", "own/proj.x"}, {"ts", kNow}}));

  poll();
  const std::string line = "thread claude:fresh recently created repo own/proj.x, suggesting the association";
  const std::string log = log_text();
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // The first and last occurrence are the same one, so the second poll, which finds the same
  // transcript again, logged nothing more.
  EXPECT_EQ(log.find(line), log.rfind(line));
}

}  // namespace
}  // namespace td::ai
