// The editor-page jobs over a fake workbench and extension: how often they ask, when they end and
// what they log.

#include <deque>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/mirror/mirror_page_scripts.h"
#include "ai/mirror/page_jobs.h"
#include "ai/mirror/page_jobs_seams.h"
#include "ai/mirror/scripts.h"
#include "net/loopback_test_support.h"

namespace td::ai {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Answer = std::expected<json, std::string>;

struct Fakes {
  Clock::time_point now = Clock::time_point{} + 1000h;
  std::vector<std::string> evals;  // "storage", "guard" or "probe"
  std::function<Answer(const std::string& which)> page = [](const std::string&) { return Answer(json("")); };
  std::vector<std::string> posts;
  std::function<Answer(const std::string& path)> extension = [](const std::string&) { return Answer(json{{"ok", true}}); };
  std::vector<std::string> notes;
};

class PageJobsTest : public ::testing::Test {
 protected:
  PageJobsTest() { log_mark_ = test::log_text().size(); }

  PageJobsSeams fake() {
    auto f = fakes_;
    PageJobsSeams seams;
    seams.now = [f] { return f->now; };
    seams.sleep = [f](std::chrono::milliseconds span) -> boost::asio::awaitable<void> {
      f->now += span;
      co_return;
    };
    seams.eval = [f](std::string script, bool await_promise) -> boost::asio::awaitable<Answer> {
      std::string which = "probe";
      if (script == editor_storage_persist_script_source()) which = "storage";
      if (script == explorer_guard_script_source()) which = "guard";
      EXPECT_EQ(await_promise, which == "storage");
      f->evals.push_back(which);
      co_return f->page(which);
    };
    seams.post = [f](std::string path, json body, std::uint64_t limit) -> boost::asio::awaitable<Answer> {
      f->posts.push_back(fmt::format("{} {} {}", path, body.dump(), limit));
      co_return f->extension(path);
    };
    seams.note = [f](std::string_view topic, std::string_view message) {
      f->notes.push_back(fmt::format("{}: {}", topic, message));
    };
    return seams;
  }
  void run(boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    done.get();
  }
  std::string log() const { return test::log_text().substr(log_mark_); }
  std::size_t count(const std::string& which) const {
    return static_cast<std::size_t>(std::count(fakes_->evals.begin(), fakes_->evals.end(), which));
  }

  std::size_t log_mark_ = 0;
  std::shared_ptr<Fakes> fakes_ = std::make_shared<Fakes>();
  base::ScopedInstall<PageJobsSeams> seams_{page_jobs_seams(), fake()};
};

TEST_F(PageJobsTest, PersistentStorage) {
  fakes_->page = [](const std::string&) { return Answer(json("already")); };
  run(request_persistent_storage());
  EXPECT_EQ(fakes_->evals.size(), 1u);
  EXPECT_EQ(log().find("[editor] persistent storage"), std::string::npos);

  fakes_->page = [](const std::string&) { return Answer(json("unsupported")); };
  run(request_persistent_storage());
  EXPECT_NE(log().find("[editor] persistent storage for the editor: unsupported\n"), std::string::npos);

  fakes_->evals.clear();
  int tries = 0;
  fakes_->page = [&tries](const std::string&) { return Answer(std::unexpected(fmt::format("no workbench ({})", ++tries))); };
  const auto started = fakes_->now;
  run(request_persistent_storage());
  EXPECT_EQ(fakes_->evals.size(), 12u);
  EXPECT_EQ(fakes_->now - started, 55s);
  EXPECT_NE(log().find("[editor] persistent storage request failed after 12 tries: no workbench (12)"),
            std::string::npos);
}

TEST_F(PageJobsTest, ExplorerGuardClosesWhatTheEditorReopenedForTwentyFiveSeconds) {
  int probes = 0;
  fakes_->page = [&probes](const std::string& which) -> Answer {
    if (which == "guard") return json("installed");
    ++probes;
    if (probes == 1) return std::unexpected("not yet");
    return json(probes <= 3 ? "shown:explorer" : probes == 4 ? "user:explorer" : "hidden");
  };
  const auto started = fakes_->now;
  run(explorer_guard());
  EXPECT_EQ(count("guard"), 1u);
  // The first answer came at 6 s; the guard ends at the first probe more than 24 s after it.
  EXPECT_EQ(fakes_->now - started, 6s + 27s);
  EXPECT_EQ(fakes_->posts, (std::vector<std::string>(
                               2, R"(/command {"command":"workbench.action.closeSidebar","nowait":true} 5)")));
  EXPECT_NE(log().find("[layout] Explorer guard installed in the editor page"), std::string::npos);
  EXPECT_NE(log().find("[layout] the editor (re)loaded with the Explorer open: closed it (2x in the first 25 s it "
                       "was up, 33 s after attach)"),
            std::string::npos);
}

TEST_F(PageJobsTest, ExplorerGuardWithoutAPageEndsAfterThreeMinutesQuietly) {
  fakes_->page = [](const std::string& which) -> Answer {
    if (which == "guard") return json("already");
    return std::unexpected("no workbench");
  };
  const auto started = fakes_->now;
  run(explorer_guard());
  EXPECT_EQ(fakes_->now - started, 180s);
  EXPECT_EQ(count("guard"), 1u);
  EXPECT_EQ(count("probe"), 60u);
  EXPECT_TRUE(fakes_->posts.empty());
  EXPECT_EQ(log().find("[layout]"), std::string::npos);
}

TEST_F(PageJobsTest, CodexWarmUp) {
  fakes_->extension = [](const std::string&) { return Answer(json{{"ok", true}, {"warmed", std::string(300, 'w')}}); };
  run(codex_warm_up_request());
  EXPECT_EQ(fakes_->posts, (std::vector<std::string>{"/codex/warm {} 120"}));
  const std::string answer = json{{"ok", true}, {"warmed", std::string(300, 'w')}}.dump().substr(0, 160);
  EXPECT_NE(log().find("[ai-tabs] codex warm-up asked after the host restart: " + answer + "\n"), std::string::npos);

  fakes_->extension = [](const std::string&) { return Answer(std::unexpected("/codex/warm unreachable: " + std::string(200, 'e'))); };
  run(codex_warm_up_request());
  EXPECT_EQ(fakes_->posts.size(), 2u);
  EXPECT_EQ(fakes_->notes, (std::vector<std::string>{"codex: codex warm-up could not be asked for: " +
                                                      ("/codex/warm unreachable: " + std::string(200, 'e')).substr(0, 120)}));
}

}  // namespace
}  // namespace td::ai
