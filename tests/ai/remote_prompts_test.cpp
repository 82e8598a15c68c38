/*
 * Checks how RemotePromptRefresher fetches a published prompt list, decides whether it may replace
 * the cached copy, and spaces its attempts. Most tests use a fixture that points wiki.json at a
 * loopback responder: a test scripts one reply, calls refresh, then compares the outcome, the
 * cache file, the log and the recorded requests. One test stands apart and goes over HTTPS with
 * its own folder and environment. The last drives the same refresher through the installed,
 * process-wide hook instead of calling it directly.
 */
#include "ai/wiki/remote_prompts.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/sample_prompts.h"
#include "base/appdata_fixture.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "support/loopback_responder.h"
#include "workspace/wiki_standin.h"

namespace td::ai {
namespace {

using nlohmann::json;
using Outcome = RemotePromptList;

// The folder segment has to match the prompt_folder written to wiki.json; changing one without the
// other makes the HTTPS test ask for a path that holds no list.
constexpr const char* kListPath = "/api/pages/velk/tessaren/files/demo-prompts/prompts.json";

// Wall-clock milliseconds since the epoch, the unit last_check_ms is given in, so a test can place
// the last attempt in the past.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A plain-http wiki stand-in on loopback (allowed by TD_TEST_WIKI_HTTP) that answers one scripted
// reply and keeps the requests.
class RemotePrompts : public td::test::AppDataTest {
 protected:
  // Members are built before this body runs, so the responder already has its port when the
  // address is written down.
  RemotePrompts() {
    std::filesystem::create_directories(config());
    td::test::spit(config() / "wiki.json",
                   json{{"base", fmt::format("http://127.0.0.1:{}", wiki_.port())}, {"prompt_folder", "demo-prompts"}}
                       .dump());
  }
  // The write-refusal test leaves the folder at 0500; the owner's rights come back here even when
  // an assertion ended that test early.
  ~RemotePrompts() override { ::chmod(config().c_str(), 0700); }

  // The reply stays in place for every later request until the next call replaces it.
  // Content-Length is taken from the body, so oversized and malformed bodies still travel as
  // well-formed HTTP.
  void answer(int status, std::string reason, std::string body) {
    std::lock_guard lock(mutex_);
    reply_ = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
                         "close\r\n\r\n{}",
                         status, reason, body.size(), body);
  }
  void list(std::string body) { answer(200, "OK", std::move(body)); }
  // Returns a copy made under the lock, because the responder's callback appends to the same
  // vector.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Runs the coroutine on the task executor and blocks the calling thread until it ends; get()
  // also rethrows whatever it threw. The interval of 0 keeps an earlier attempt from holding this
  // one back.
  static Outcome refresh_through_seam() {
    return boost::asio::co_spawn(base::task_executor(), refresh_remote_sample_prompts(0), boost::asio::use_future).get();
  }
  std::string cache() const { return td::test::slurp(config() / kRemotePromptsFile); }
  void put_cache(const std::string& text) const { td::test::spit(config() / kRemotePromptsFile, text); }

  // Built before the constructor body writes wiki.json, so the address has to be looked up at
  // refresh time.
  RemotePromptRefresher refresher_{{.clock = base::system_clock()}};
  std::mutex mutex_;
  std::string reply_;
  std::vector<std::string> requests_;
  td::test::ScopedEnv http_{"TD_TEST_WIKI_HTTP", "1"};
  // Declared last, hence destroyed first: the mutex, reply and request list its callback uses
  // outlive it.
  td::test::LoopbackResponder wiki_{[this](const std::string& request) -> std::optional<std::string> {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    return reply_;
  }};
};

// The published list over HTTPS from the wiki stand-in, as the program fetches it.
TEST(RemotePromptsOverHttps, ANewListReplacesTheCacheAndASecondCallWithin900SecondsSendsNothing) {
  const auto root = td::test::make_temp_dir();
  td::test::ScopedEnv appdata("APPDATA", root.string());
  td::test::ScopedEnv log("TD_LOG_PATH", (root / "test.log").string());
  // Takes away the plain-http allowance, so this fetch has to succeed over HTTPS.
  td::test::ScopedEnv plain("TD_TEST_WIKI_HTTP", std::nullopt);
  workspace::testing::WikiStandIn wiki(root / "wiki");
  td::test::ScopedEnv ca("TD_TEST_CA_BUNDLE", wiki.ca_file().string());
  const auto config = root / "tessaren-desktop";
  std::filesystem::create_directories(config);
  td::test::spit(config / "wiki.json", json{{"base", wiki.base_url()}, {"prompt_folder", "demo-prompts"}}.dump());
  const std::string body = R"([{"id":"x","prompt":"y"}])";
  wiki.put(kListPath, body);
  RemotePromptRefresher refresher({.clock = base::system_clock()});

  EXPECT_EQ(refresher.refresh(900), Outcome::changed);
  EXPECT_EQ(td::test::slurp(config / kRemotePromptsFile), body);
  EXPECT_NE(td::test::slurp(root / "test.log").find("[samples] remote prompt list updated (1 entries)"),
            std::string::npos);
  // The new list passes through this temporary file, which must not stay behind after a successful
  // update.
  EXPECT_FALSE(std::filesystem::exists(config / "sample-prompts-remote.json.new"));
  const auto sent = workspace::testing::lines(wiki.requests());
  ASSERT_EQ(sent.size(), 1u);
  const json request = json::parse(sent[0]);
  EXPECT_EQ(request["path"], kListPath);
  EXPECT_EQ(request["user_agent"], "Mozilla/5.0 TessarenDesktop");
  EXPECT_EQ(request["authorization"], "");

  // The first call moved the stamp, so this one ends before any request; the request count below
  // tells that apart from a failed fetch.
  EXPECT_EQ(refresher.refresh(900), Outcome::unreachable);
  EXPECT_EQ(workspace::testing::lines(wiki.requests()).size(), 1u);
  EXPECT_EQ(sample_prompt_body("x"), "y");
  std::filesystem::remove_all(root);
}

TEST_F(RemotePrompts, TheIntervalCountsFromTheLastAttempt) {
  list("[]");
  // The last attempt ten minutes ago.
  RemotePromptRefresher refresher({.clock = base::system_clock()}, {.last_check_ms = now_ms() - 600'000});
  // 600,000 ms have passed and 900 s is 900,000 ms, so the call is held back; an interval of 0
  // then lets it through.
  EXPECT_EQ(refresher.refresh(900), Outcome::unreachable);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(refresher.refresh(0), Outcome::changed);
  EXPECT_EQ(requests().size(), 1u);
  // An interval whose milliseconds overflow is never reached.
  RemotePromptRefresher never_checked({.clock = base::system_clock()});
  EXPECT_EQ(never_checked.refresh(UINT64_MAX / 10), Outcome::unreachable);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(RemotePrompts, WhatAnAnswerDoesToTheCache) {
  const std::string kept = R"([{"id":"old","prompt":"kept"}])";
  // A body is kept whole or not at all: "one valid of two" logs 1 entry, yet the cache receives
  // both as sent. The oversized body is the limit plus two brackets, and would otherwise pass as
  // an empty list.
  const struct {
    std::string name;
    int status;
    std::string body;
    Outcome outcome;
    std::string logged;  // "" : no line at all
    bool written;
  } cases[] = {
      {"404", 404, "{}", Outcome::unchanged, "[samples] remote prompt list fetch: HTTP 404 Not Found", false},
      {"not JSON", 200, "<html>", Outcome::unchanged, "[samples] remote prompt list is not valid JSON (", false},
      {"blank ids", 200, R"([{"id":"  "}])", Outcome::unchanged,
       "[samples] remote prompt list has no valid entries, keeping cache", false},
      {"an object", 200, R"({"id":"x"})", Outcome::unchanged,
       "[samples] remote prompt list has no valid entries, keeping cache", false},
      {"over 1 MiB", 200, "[" + std::string(kRemotePromptListLimit, ' ') + "]", Outcome::unchanged, ", keeping cache",
       false},
      {"whitespace-equal", 200, "\n  " + kept + " \n", Outcome::unchanged, "", false},
      {"empty list", 200, "[]", Outcome::changed, "[samples] remote prompt list updated (0 entries)", true},
      {"one valid of two", 200, R"([{"id":" a "},{"id":""}])", Outcome::changed,
       "[samples] remote prompt list updated (1 entries)", true},
  };
  // Cache and log are reset for each case, since a line left by an earlier one could satisfy the
  // search. The refresher is shared, so its stamp has already moved and the interval must be 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_cache(kept);
    clear_log();
    answer(c.status, c.status == 200 ? "OK" : "Not Found", c.body);
    EXPECT_EQ(refresher_.refresh(0), c.outcome);
    EXPECT_EQ(cache(), c.written ? c.body : kept);
    // Searching for an empty string always succeeds, so silence needs its own check.
    if (c.logged.empty()) {
      EXPECT_EQ(log_text().find("[samples]"), std::string::npos) << log_text();
    } else {
      EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
    }
  }
}

TEST_F(RemotePrompts, AFailedFetchStillMovesTheStamp) {
  const std::string kept = R"([{"id":"old"}])";
  put_cache(kept);
  td::test::spit(config() / "wiki.json", json{{"base", "http://127.0.0.1:1"}}.dump());  // nothing listens there
  EXPECT_EQ(refresher_.refresh(0), Outcome::unreachable);
  EXPECT_GT(refresher_.last_check_ms(), 0u);
  // Held back and failed fetches both report unreachable, so the stamp checked above is what shows
  // that the failed attempt counted.
  EXPECT_EQ(refresher_.refresh(900), Outcome::unreachable);
  EXPECT_EQ(cache(), kept);
  EXPECT_EQ(log_text().find("[samples]"), std::string::npos);
}

TEST_F(RemotePrompts, AFolderThatRefusesTheWriteKeepsTheCache) {
  const std::string kept = R"([{"id":"old"}])";
  put_cache(kept);
  // Read-only for everyone but root; a directory where the temporary file goes refuses root too.
  std::filesystem::create_directory(config() / "sample-prompts-remote.json.new");
  // Comes after the cache and the blocking directory are made, as neither could be created once
  // the folder is read-only.
  ASSERT_EQ(::chmod(config().c_str(), 0500), 0);
  list(R"([{"id":"new"}])");
  // The fetch itself worked, so the outcome is unchanged, not unreachable.
  EXPECT_EQ(refresher_.refresh(0), Outcome::unchanged);
  EXPECT_EQ(cache(), kept);
  EXPECT_NE(log_text().find("[samples] remote prompt list: cache write failed"), std::string::npos);
}

TEST_F(RemotePrompts, TheSeamRunsTheInstalledRefreshOffTheAsyncThreads) {
  // With no refresh function installed, the seam answers unreachable and sends nothing.
  base::ScopedInstall<RemotePromptRefresh> unavailable{remote_prompt_refresh(), RemotePromptRefresh{}};
  EXPECT_EQ(refresh_through_seam(), Outcome::unreachable);
  EXPECT_TRUE(requests().empty());

  // Replaces the empty hook while both installs are in scope; they end in reverse order, this one
  // first.
  base::ScopedInstall<RemotePromptRefresh> wiki{remote_prompt_refresh(),
                                                 RemotePromptRefresh{.refresh = [this](std::uint64_t secs) {
                                                   return refresher_.refresh(secs);
                                                 }}};
  list(R"([{"id":"x"}])");
  EXPECT_EQ(refresh_through_seam(), Outcome::changed);
  EXPECT_EQ(requests().size(), 1u);
}

}  // namespace
}  // namespace td::ai
