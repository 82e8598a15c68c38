// The log check for Codex's renderer time-outs on a fixture home: the newest three logs only, the
// three markers, the window in seconds, and a workspace without a log or with unreadable stamps.

#include <chrono>
#include <ctime>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/codex/codex_boot_repair.h"
#include "base/appdata_fixture.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "fixture_home.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using namespace std::chrono_literals;

class CodexTimeoutScript : public td::test::AppDataTest {
 protected:
  // The script's clock stands where the test puts it: "date +%s" answers from a file.
  CodexTimeoutScript() {
    home.tool("date", "if [ \"$#\" = 1 ] && [ \"$1\" = +%s ]; then cat \"$HOME/now\"; else exec /bin/date \"$@\"; fi\n");
    home.put("now", std::to_string(now));
  }
  // A log line stamped `ago` seconds before the script's clock, in local time as Codex writes it.
  std::string line(std::int64_t ago, const std::string& text) const {
    const std::time_t at = now - ago;
    std::tm local{};
    ::localtime_r(&at, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(stamp) + ".456 [error] " + text + "\n";
  }
  // Codex.log of an editor start; a later start's log is newer.
  void log(int start, const std::string& text) {
    const std::string path =
        fmt::format("home/.local/share/code-server/logs/20261218T10{:02}00/exthost1/openai.chatgpt/Codex.log", start);
    home.put(path.substr(5), text);
    const auto full = home.home() / path.substr(5);
    const auto stamp = std::filesystem::file_time_type::clock::now() - std::chrono::hours(10) + std::chrono::minutes(start);
    std::filesystem::last_write_time(full, stamp);
  }

  // The check as the boot repair runs it, in the fixture workspace.
  bool recent(std::int64_t seconds) const {
    RecoverySwitches switches;
    CodexRepair repair({.clock = base::system_clock(), .cache = td::ai::process_thread_cache(), .backend = {}, .switches = switches, .scripts = home.runner(), .census = td::test::slot_census_run(), .extension = process_extension_client()});
    return boost::asio::co_spawn(base::task_executor(), repair.timeout_recent(seconds), boost::asio::use_future).get();
  }

  testing::FixtureHome home;
  const std::int64_t now = std::time(nullptr) - 7200;
};

TEST_F(CodexTimeoutScript, AMarkerWithinTheWindowIsRecent) {
  EXPECT_FALSE(recent(300));  // no log at all
  log(1, line(299, "Webview renderer_ready_timeout for tab 3"));
  EXPECT_TRUE(recent(300));
  EXPECT_FALSE(recent(299));
  EXPECT_TRUE(recent(60 + 299));
  for (const char* marker : {"backend 1 is alive but unavailable", "Codex updated while a turn is running"}) {
    log(1, line(10, marker));
    EXPECT_TRUE(recent(300)) << marker;
  }
  // Only the last marker line of a log is read.
  log(1, line(10, "renderer_ready_timeout") + line(400, "renderer_ready_timeout"));
  EXPECT_FALSE(recent(300));
  log(1, line(10, "nothing of note") + "garbage renderer_ready_timeout\n");
  EXPECT_FALSE(recent(300));
}

TEST_F(CodexTimeoutScript, OnlyTheNewestThreeLogsAreRead) {
  log(1, line(5, "renderer_ready_timeout"));
  for (int start : {2, 3, 4}) log(start, line(5, "all quiet"));
  EXPECT_FALSE(recent(300));
  log(3, line(5, "renderer_ready_timeout"));
  EXPECT_TRUE(recent(300));
}

TEST_F(CodexTimeoutScript, AFailedRunIsNotRecent) {
  log(1, line(5, "renderer_ready_timeout"));
  home.fail_with("exec refused");
  EXPECT_FALSE(recent(300));
}

}  // namespace
}  // namespace td::ai
