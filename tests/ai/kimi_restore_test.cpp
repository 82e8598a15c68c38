// The Kimi restore's run against the editor where it reaches it: the titles at the stand-in editor
// extension over loopback HTTP, the census run, the workbench that clicks each tab forward (the
// stand-in has no reveal) and the Kimi web views on the frame bus, on a clock that moves only when
// the run pauses on it: which tab gets which title, when it retries, what it logs, and that a newer
// connection's run replaces an older.

#include <deque>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "ai/mirror/kimi_restore.h"
#include "ai/mirror/mirror_page_scripts.h"
#include "ai/mirror/scripts.h"
#include "base/clock.h"
#include "claude_tab_editor.h"
#include "net/loopback_test_support.h"
#include "support/scripted_frame_bus.h"
#include "tab_clicks.h"
#include "workspace/extension_standin.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Fakes {
  Clock::time_point now = Clock::time_point{} + 1000h;
  // What GET /ai/kimi-restore answers, request by request (nothing: it fails), then the last again.
  std::deque<std::optional<json>> titles;
  std::optional<std::optional<json>> serving;  // what the extension answers now
  json census;
  bool census_intent = false;
  std::vector<std::string> focused;
  std::string visible = "ids:";
  // The picker's answer for (title, ids); nothing: no Kimi web view answered.
  std::function<std::optional<std::string>(const std::string& script)> picker = [](const std::string&) {
    return std::optional<std::string>("ok");
  };
  std::vector<std::string> picks;  // the pick scripts run
  std::function<void()> on_focus;
};

json kimi(std::string tid, bool tui = false) { return {{"tid", tid}, {"type", "kimi"}, {"tui", tui}}; }

class KimiRestoreTest : public workspace::testing::ExtensionClientTest {
 protected:
  void SetUp() override {
    ExtensionClientTest::SetUp();
    ext_ = &start_on(0);
    // When no web view answers, the frame search asks the control API last: nothing listens there.
    base::PortConfig ports = base::get_runtime_ports();
    ports.control = workspace::testing::free_port();
    base::set_runtime_ports(ports);
  }

  // Before each request for the titles the run pauses: the extension's next answer is set then.
  void serve_next_titles() {
    if (fakes_->titles.empty()) return;
    const std::optional<json> next = fakes_->titles.front();
    if (fakes_->titles.size() > 1) fakes_->titles.pop_front();
    if (fakes_->serving && *fakes_->serving == next) return;
    fakes_->serving = next;
    if (next) {
      ext_->behave("/ai/kimi-restore", {{"status", 200}, {"body", next->dump()}});
    } else {
      ext_->behave("/ai/kimi-restore", {{"status", 503}, {"body", R"({"ok":false})"}});
    }
  }
  std::size_t title_requests() const { return ext_->requests_to("/ai/kimi-restore").size(); }

  void run_once() {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, restore_.after_connect(ext_->port()), boost::asio::use_future);
    io.run();
    done.get();
  }
  std::string log() const { return env_.log(); }

  workspace::testing::StandIn* ext_ = nullptr;
  std::shared_ptr<Fakes> fakes_ = std::make_shared<Fakes>();
  // The fakes' clock: the restore's waits move it on, and the one before each titles request
  // hands the extension its next answer.
  class FakesClock final : public base::Clock {
   public:
    explicit FakesClock(KimiRestoreTest& test) : test_(test) {}
    base::TimePoint now() const override { return test_.fakes_->now; }
    base::WallTime wall_now() const override { return std::chrono::system_clock::now(); }
    boost::asio::awaitable<void> sleep_for(base::Duration span) override {
      test_.fakes_->now += span;
      if (span == 3s) test_.serve_next_titles();
      // A wait lets the other runs of the same loop go on, as a timer would.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    bool block_for(base::Duration span, std::stop_token) override {
      test_.fakes_->now += span;
      return true;
    }

   private:
    KimiRestoreTest& test_;
  };
  FakesClock clock_{*this};
  KimiRestore restore_{
      {.clock = clock_,
       .frames = test::ScriptedFrameBus::bus(),
       .extension = process_extension_client(),
       .census = CensusRun{.run = [f = fakes_](CensusContext context, CensusLimits) -> boost::asio::awaitable<json> {
         f->census_intent = context.intent;
         co_return f->census;
       }}}};
  // The workbench clicks each tab forward. The Kimi web view on screen lists the ids of the shown
  // web views and runs the picker; one that has nothing to pick answers with an empty text, as the
  // picker's script does.
  test::ScriptedFrameBus frames_{[f = fakes_](const std::string& script) -> std::vector<webview::FrameEval> {
    if (const auto click = testing::tab_click_of(script)) {
      EXPECT_EQ(click->want, "");
      f->focused.push_back(click->tid());
      if (f->on_focus) f->on_focus();
      return {testing::ClaudeEditorFrames::at_code_server().workbench(R"({"ok":true})")};
    }
    const auto kimi_view = [](std::string value) {
      return webview::FrameEval{.origin = "vscode-webview://kimi-1", .url = "vscode-webview://kimi-1/index.html",
                                .value = std::move(value), .ctx = 2, .ok = true};
    };
    if (script == kimi_visible_ids_script_source()) return {kimi_view(f->visible)};
    f->picks.push_back(script);
    return {kimi_view(f->picker(script).value_or(""))};
  }};
};

TEST(KimiRestoreHelpers, TitlesTidsAndTheScript) {
  EXPECT_EQ(kimi_restore_titles(json{{"titles", {"A", 3, nullptr, "B"}}}), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(kimi_restore_titles(json{{"titles", "A"}}).empty());
  const json census = {{"groups", json::array({{{"threads", {kimi("g0t0"), {{"tid", "g0t1"}, {"type", "codex"}},
                                                             kimi("g0t2", true)}}},
                                               {{"threads", {kimi("g1t0")}}}})}};
  EXPECT_EQ(kimi_thread_ids(census), (std::vector<std::string>{"g0t0", "g1t0"}));
  // The title travels as a JSON literal, so nothing in it reaches the page as code.
  const std::string script = kimi_history_pick_script("a\"); alert(1); (\" __IDS__", {"1234"});
  EXPECT_NE(script.find(R"(var title = "a\"); alert(1); (\" __IDS__";)"), std::string::npos);
  EXPECT_NE(script.find(R"(var ids = ["1234"];)"), std::string::npos);
  EXPECT_NE(kimi_history_pick_script("t", {}).find("var ids = [];"), std::string::npos);
}

TEST_F(KimiRestoreTest, PairsTabsWithTitlesInOrder) {
  fakes_->titles = {std::nullopt, json{{"titles", json::array()}}, json{{"titles", {"Alpha", "Beta"}}}};
  fakes_->census = {{"groups", json::array({{{"threads", {kimi("g0t0"), kimi("g0t1", true), kimi("g1t0"),
                                                          kimi("g1t1")}}}})}};
  fakes_->visible = "ids:aaaaaaaa-0000-0000-0000-000000000000,";
  run_once();
  EXPECT_EQ(title_requests(), 3u);
  EXPECT_TRUE(fakes_->census_intent);
  EXPECT_NE(log().find(R"([kimi-restore] 3 Kimi tab(s), 2 conversation(s) to pick: ["Alpha", "Beta"])"),
            std::string::npos);
  EXPECT_EQ(fakes_->focused, (std::vector<std::string>{"g0t0", "g1t0"}));
  ASSERT_EQ(fakes_->picks.size(), 2u);
  EXPECT_NE(fakes_->picks[0].find(R"(var title = "Alpha";)"), std::string::npos);
  EXPECT_NE(fakes_->picks[0].find(R"(var ids = ["aaaaaaaa-0000-0000-0000-000000000000"];)"), std::string::npos);
  EXPECT_NE(log().find(R"([kimi-restore] tab g0t0 <- "Alpha": ok)"), std::string::npos);
  EXPECT_NE(log().find(R"([kimi-restore] tab g1t0 <- "Beta": ok)"), std::string::npos);
}

TEST_F(KimiRestoreTest, OneTabPicksWithoutAFilterAndRetriesUntilTheDeadline) {
  fakes_->titles = {json{{"titles", {"Gone"}}}};
  fakes_->census = {{"groups", json::array({{{"threads", {kimi("g0t0")}}}})}};
  fakes_->visible = "ids:should-not-be-asked";
  fakes_->picker = [](const std::string&) { return std::optional<std::string>("err: \"Gone\" not in History"); };
  const auto started = fakes_->now;
  run_once();
  for (const auto& script : fakes_->picks) EXPECT_NE(script.find("var ids = [];"), std::string::npos);
  // Retries 5.8 s apart from the first answer until 180 s have passed.
  EXPECT_EQ(fakes_->picks.size(), 1u + 32u);
  EXPECT_LE(fakes_->now - started, 3s + 1s + 1800ms + 180s + 5800ms);
  EXPECT_EQ(test::count_of(log(), R"([kimi-restore] tab g0t0 <- "Gone": retry: err: "Gone" not in History)"), 32u);
  EXPECT_NE(log().find(R"([kimi-restore] tab g0t0 <- "Gone": err: "Gone" not in History)" "\n"), std::string::npos);
}

TEST_F(KimiRestoreTest, FallsBackToAnyShownKimiViewAndReportsSilence) {
  fakes_->titles = {json{{"titles", {"A", "B"}}}};
  fakes_->census = {{"groups", json::array({{{"threads", {kimi("g0t0"), kimi("g0t1")}}}})}};
  fakes_->visible = "ids:11111111-2222-3333-4444-555555555555";
  int round = 0;
  fakes_->picker = [&round](const std::string& script) -> std::optional<std::string> {
    // The filtered pick finds nobody; the unfiltered answers "picked earlier" for A, nothing for B.
    if (script.find("var ids = [];") == std::string::npos) return std::nullopt;
    ++round;
    if (script.find(R"(var title = "A";)") != std::string::npos) return "ok: picked earlier";
    return std::nullopt;
  };
  run_once();
  EXPECT_NE(log().find("[kimi-restore] tab g0t0: no Kimi chat among the on-screen webviews "
                       "[\"11111111-2222-3333-4444-555555555555\"], picking without that filter"),
            std::string::npos);
  EXPECT_NE(log().find(R"([kimi-restore] tab g0t0 <- "A": ok: picked earlier)"), std::string::npos);
  EXPECT_NE(log().find(R"([kimi-restore] tab g0t1 <- "B": retry: no answer)"), std::string::npos);
  EXPECT_NE(log().find(R"([kimi-restore] tab g0t1 <- "B": no visible Kimi tab answered)"), std::string::npos);
  // The fallback line is logged for the first attempt of each pair only.
  EXPECT_EQ(test::count_of(log(), "no Kimi chat among the on-screen webviews"), 2u);
}

TEST_F(KimiRestoreTest, NoTitlesForSixMinutesEndsQuietly) {
  fakes_->titles = {json{{"titles", json::array()}}};
  run_once();
  EXPECT_EQ(title_requests(), 120u);
  EXPECT_EQ(log().find("[kimi-restore]"), std::string::npos);
}

TEST_F(KimiRestoreTest, ANewerConnectionsRunReplacesTheOlder) {
  fakes_->titles = {json{{"titles", {"A", "B"}}}};
  fakes_->census = {{"groups", json::array({{{"threads", {kimi("g0t0"), kimi("g0t1")}}}})}};
  // Only the newer run finds the History list.
  fakes_->picker = [f = fakes_](const std::string&) {
    return std::optional<std::string>(f->focused.size() >= 2 ? "ok" : "err: no History button");
  };
  // While the first run works on its first pair, the stream reconnects and a second run starts.
  boost::asio::io_context io;
  bool started_second = false;
  std::future<void> second;
  fakes_->on_focus = [&] {
    if (started_second) return;
    started_second = true;
    second = boost::asio::co_spawn(io, restore_.after_connect(ext_->port()), boost::asio::use_future);
  };
  auto first = boost::asio::co_spawn(io, restore_.after_connect(ext_->port()), boost::asio::use_future);
  io.run();
  first.get();
  second.get();
  // The first run stopped at its first retry; only the second finished its pairs.
  EXPECT_EQ(test::count_of(log(), "conversation(s) to pick"), 2u);
  EXPECT_EQ(log().find("retry"), std::string::npos);
  EXPECT_EQ(test::count_of(log(), R"(<- "A": ok)"), 1u);
  EXPECT_EQ(test::count_of(log(), R"(<- "B": ok)"), 1u);
  EXPECT_EQ(log().find("err: no History button\n"), std::string::npos);
}

}  // namespace
}  // namespace td::ai
