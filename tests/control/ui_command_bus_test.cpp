// The UI command bus over real HTTP: the page's registry sync, the action list, an invocation
// relayed as "tessaren-ui-command" and completed by the page's POST /ui/_result.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/dispatch_harness.h"
#include "control/ui_command_bus.h"
#include "shell/recording_app_shell.h"

namespace td::control {
namespace {

using nlohmann::json;

class UiCommandBusTest : public ::testing::Test {
 protected:
  void SetUp() override { install_ui_command_bus_routes(); }

  // The page's part: answers each command the native side emits with `answer(command)`.
  void answer_commands(int count, const std::function<json(const json&)>& answer) {
    const std::size_t from = shell_->calls_of("emit").size();
    page_ = std::thread([this, count, answer, from] {
      int answered = 0;
      std::size_t next = from;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (answered < count && std::chrono::steady_clock::now() < deadline) {
        const auto emits = shell_->calls_of("emit");
        for (; next < emits.size(); ++next) {
          if (emits[next].event != "tessaren-ui-command") continue;
          harness_.post("/ui/_result", answer(emits[next].payload).dump());
          ++answered;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }

  void TearDown() override {
    if (page_.joinable()) page_.join();
  }

  std::shared_ptr<shell::RecordingAppShell> shell_ = std::make_shared<shell::RecordingAppShell>();
  test::DispatchHarness harness_{shell_};
  std::thread page_;
};

TEST_F(UiCommandBusTest, TheRegistryIsNullUntilThePageFirstSyncs) {
  const json listed = harness_.get("/ui/actions").json();
  EXPECT_EQ(listed["actions"], json()) << listed.dump();
  EXPECT_EQ(listed["count"], 0);
  EXPECT_EQ(listed["ok"], true);
}

TEST_F(UiCommandBusTest, TheRegistryIsWhatThePageSyncedLast) {
  const json actions = json::array({{{"id", "velk-menu.open"}, {"label", "Open Velk menu"}, {"group", "menu"}},
                                    {{"id", "extwv.open"}, {"label", "Open an External Webview"}, {"group", "panel"}}});
  EXPECT_EQ(harness_.post("/ui/_sync", json{{"actions", actions}, {"bootId", "boot-a"}}.dump()).json(),
            (json{{"count", 2}, {"ok", true}}));
  EXPECT_EQ(ui_frontend_boot_id(), "boot-a");
  json listed = harness_.get("/ui/actions").json();
  EXPECT_EQ(listed["actions"], actions);
  EXPECT_EQ(listed["count"], 2);
  EXPECT_EQ(listed["ok"], true);
  EXPECT_EQ(listed["_hints"]["related"], json::array({"/ui/invoke"}));
  EXPECT_TRUE(listed["_hints"].contains("workflow"));

  // An object is stored as it came and counts 0; a sync without a boot id keeps the last one.
  EXPECT_EQ(harness_.post("/ui/_sync", R"({"actions": {"x": 1}})").json()["count"], 0);
  EXPECT_EQ(harness_.get("/ui/actions").json()["actions"], (json{{"x", 1}}));
  EXPECT_EQ(ui_frontend_boot_id(), "boot-a");
  EXPECT_EQ(harness_.post("/ui/_sync", "not json").json()["count"], 0);
  EXPECT_EQ(harness_.get("/ui/actions").json()["actions"], json::array());
}

TEST_F(UiCommandBusTest, AnInvocationIsRelayedAndAnsweredByThePage) {
  struct Case {
    std::string name;
    json page_answer;  // beside request_id
    json expected;     // the invoke answer without _hints
  };
  const std::vector<Case> cases = {
      {"a value", {{"ok", true}, {"value", {{"ok", true}, {"tabId", "t1"}}}},
       {{"error", nullptr}, {"id", "extwv.open"}, {"ok", true}, {"value", {{"ok", true}, {"tabId", "t1"}}}}},
      {"a thrown action", {{"ok", false}, {"error", "extwv.open needs args.url, an http(s) URL"}},
       {{"error", "extwv.open needs args.url, an http(s) URL"}, {"id", "extwv.open"}, {"ok", false}, {"value", nullptr}}},
      {"an answer without ok", {{"value", 3}}, {{"error", nullptr}, {"id", "extwv.open"}, {"ok", true}, {"value", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto emitted_before = shell_->calls_of("emit").size();
    answer_commands(1, [&](const json& command) {
      json a = c.page_answer;
      a["request_id"] = command["request_id"];
      return a;
    });
    json answer = harness_.post("/ui/invoke", R"({"id": "extwv.open", "args": {"url": "ftp://x"}})").json();
    page_.join();
    ASSERT_TRUE(answer.contains("_hints")) << answer.dump();
    answer.erase("_hints");
    EXPECT_EQ(answer, c.expected);
    const auto emits = shell_->calls_of("emit");
    ASSERT_EQ(emits.size(), emitted_before + 1);
    EXPECT_EQ(emits.back().event, "tessaren-ui-command");
    EXPECT_EQ(emits.back().payload["args"], (json{{"url", "ftp://x"}}));
    EXPECT_TRUE(emits.back().payload["request_id"].get<std::string>().starts_with("ui-"));
  }
}

TEST_F(UiCommandBusTest, TwoInvocationsInFlightEachGetTheirOwnReply) {
  answer_commands(2, [](const json& command) {
    return json{{"ok", true}, {"request_id", command["request_id"]}, {"value", command["id"]}};
  });
  auto first = std::async(std::launch::async, [&] { return harness_.post("/ui/invoke", R"({"id": "a.one"})").json(); });
  auto second = std::async(std::launch::async, [&] { return harness_.post("/ui/invoke", R"({"id": "b.two"})").json(); });
  EXPECT_EQ(first.get()["value"], "a.one");
  EXPECT_EQ(second.get()["value"], "b.two");
  page_.join();
  const auto emits = shell_->calls_of("emit");
  ASSERT_GE(emits.size(), 2u);
  EXPECT_NE(emits[emits.size() - 1].payload["request_id"], emits[emits.size() - 2].payload["request_id"]);
}

TEST_F(UiCommandBusTest, NoAnswerMeansPendingAndALateAnswerChangesNothing) {
  json answer = harness_.post("/ui/invoke", R"({"id": "velk-menu.open", "timeout_ms": 0})").json();
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["pending"], true);
  EXPECT_EQ(answer["id"], "velk-menu.open");
  const auto emits = shell_->calls_of("emit");
  ASSERT_FALSE(emits.empty());
  EXPECT_EQ(emits.back().payload["id"], "velk-menu.open");
  EXPECT_EQ(harness_.post("/ui/_result", json{{"request_id", emits.back().payload["request_id"]}, {"ok", true}}.dump()).json(),
            (json{{"ok", true}}));
  EXPECT_EQ(harness_.post("/ui/_result", R"({"ok": true})").json(), (json{{"ok", true}}));

  EXPECT_EQ(harness_.post("/ui/invoke", R"({"args": {}})").json(),
            (json{{"error", "missing 'id': GET /ui/actions to list ids"}, {"ok", false}}));
}

}  // namespace
}  // namespace td::control
