// The live Claude sign-in window's page commands as the set-up pages call them: through the
// command table to the cloud's answerer and on to the Claude sign-in, and a finished cloud
// sign-in forgetting the remembered consent window.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/claude_auth_live.h"
#include "base/tasks.h"
#include "app/commands/command_table.h"
#include "cloud/cloud_env.h"
#include "shell/main_thread.h"
#include "shell/recording_app_shell.h"
#include "support/no_browsers.h"
#include "workspace/test_runner.h"
#include "support/test_telemetry.h"

namespace td::entry {
namespace {

using nlohmann::json;

struct Reply {
  bool ok = false;
  std::string payload;
};

class ClaudeSigninCommands : public cloud::testing::CloudEnv {
 protected:
  ClaudeSigninCommands() {
    static std::once_flag once;
    std::call_once(once, [] { shell::mark_main_thread(); });
  }
  ~ClaudeSigninCommands() override {
    sign_in_.retire_pollers();
    EXPECT_TRUE(eventually([&] { return sign_in_.pollers_running() == 0; }));
    // The clean-up after a sign-in runs on its own task and must not outlive the live sign-in.
    EXPECT_TRUE(base::wait_for_spawned_tasks(std::chrono::seconds(30)));
  }

  Reply call(std::string command) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    auto answered = std::make_shared<int>(0);
    shell::InvokeResponder reply([promise, answered](bool ok, std::string payload) {
      if ((*answered)++ == 0) promise->set_value({ok, std::move(payload)});
    });
    table_.handle({std::move(command), json::object(), "td", "td", "tessaren-app://localhost"}, std::move(reply), app_);
    return future.get();
  }

  template <class Cond>
  static bool eventually(Cond cond) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
  }

  std::shared_ptr<shell::RecordingAppShell> app_ = std::make_shared<shell::RecordingAppShell>();
  ai::ConsentWindow consent_;
  ai::ClaudeAuthLive claude_{consent_};
  cloud::OfflineLog offline_log_;
  // The runner of the sign-in and of the commands; never freed, as a command's task may outlive the
  // test.
  workspace::ManagementRunner& runner_ = workspace::testing::new_test_runner(base::system_clock());
  cloud::SignInState sign_in_{{.clock = clock_,
                               .claude = claude_,
                               .runner = runner_,
                               .banner = {.show = [](const shell::AppHandle&, const std::string&, const std::string&) {},
                                          .clear = [](const shell::AppHandle&) {}},
                               .pauses = pauses_}};
  const app::CommandTable table_{
      {.opener = td::test::opener_without_browsers(),
       .waits = workspace::testing::system_waits(),
       .telemetry = td::test::test_telemetry(),
       .runner = runner_,
       .sign_in = sign_in_,
       .claude_auth = claude_,
       .offline_log = offline_log_}};
};

TEST_F(ClaudeSigninCommands, TheyAnswerTheLiveState) {
  const Reply live = call("claude_auth_live");
  EXPECT_TRUE(live.ok);
  EXPECT_EQ(json::parse(live.payload),
            json({{"active", false}, {"message", ""}, {"foreground", false}, {"can_raise", false}, {"status", ""}}));
  EXPECT_EQ(call("claude_auth_bring_front").payload, "false");
  consent_.remember(42);
  EXPECT_EQ(call("claude_auth_bring_front").payload, "true");
  const Reply dismissed = call("claude_auth_dismiss");
  EXPECT_TRUE(dismissed.ok);
  EXPECT_EQ(dismissed.payload, "null");
  EXPECT_EQ(json::parse(call("claude_auth_live").payload)["active"], false);

  // The census of the browsers running on this machine: its shape, and nothing about windows.
  const Reply census = call("auth_browser_state");
  ASSERT_TRUE(census.ok) << census.payload;
  const json state = json::parse(census.payload);
  EXPECT_EQ(state.size(), 5u) << state.dump();
  EXPECT_EQ(state["foreground"], false);
  EXPECT_EQ(state["titles"], json::array());
  ASSERT_TRUE(state["count"].is_number_unsigned());
  EXPECT_EQ(state["browser_open"], state["count"].get<std::uint64_t>() > 0);
  EXPECT_EQ(state["brand"].get<std::string>().empty(), state["count"].get<std::uint64_t>() == 0);
}

TEST_F(ClaudeSigninCommands, AFinishedCloudSignInForgetsTheConsentWindow) {
  consent_.remember(42);
  ASSERT_EQ(call("claude_auth_bring_front").payload, "true");

  auto intent = cloud::auth_intent_start(sign_in_, telemetry::program_cascade_recorder(td::test::test_telemetry()),
                                         app_, true, std::string("login_page_click"));
  ASSERT_TRUE(intent) << intent.error();
  const std::string token = (*intent)["token"];
  cloud_.hook("approve", {{"token", token}, {"session_token", "SESSION-1"}});
  // The poll below or the background poller takes the approval; either saves the session.
  (void)cloud::auth_intent_poll(sign_in_, app_, token);
  EXPECT_TRUE(eventually([&] { return !consent_.remembered(); }));
  EXPECT_EQ(call("claude_auth_bring_front").payload, "false");
  EXPECT_EQ(json::parse(call("claude_auth_live").payload)["active"], false);
}

}  // namespace
}  // namespace td::entry
