// The set-up helpers: the early cloud sign-in request, opening the sign-in from an intent, and
// the time since the last editor reload.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/editor_coordination.h"
#include "base/tasks.h"
#include "setup/neighbours.h"
#include "setup/setup_helpers.h"
#include "setup_fixture.h"
#include "telemetry/telemetry.h"

namespace td::setup {
namespace {

using testing::SetupTest;

class SignInHelpers : public SetupTest {
 protected:
  void open(bool user_requested, const std::string& reason) {
    boost::asio::co_spawn(base::task_executor(), sl_open_velk_signin(app_, user_requested, reason), boost::asio::use_future)
        .get();
  }

  std::expected<nlohmann::json, std::string> intent = nlohmann::json::object();
  std::string page_base = "https://signin.example";
  std::expected<void, std::string> open_result;
  std::vector<std::string> asked;
  std::vector<std::string> opened;
  base::ScopedInstall<Neighbours> fakes{neighbours(), [this](Neighbours& n) {
    n.auth_intent_start = [this](const shell::AppHandle&, bool user_requested, const std::string& reason) {
      asked.push_back(fmt::format("{} {}", user_requested, reason));
      return intent;
    };
    n.signin_page_base = [this] { return page_base; };
    n.open_in_browser_profile = [this](const std::string& url, const std::string& browser, const std::string& profile,
                                       bool fresh) {
      opened.push_back(fmt::format("{} {}:{} fresh={}", url, browser, profile, fresh));
      return open_result;
    };
  }};
};

TEST_F(SignInHelpers, TheIntentsAddressOpensFreshInTheDefaultProfile) {
  struct Case {
    nlohmann::json answer;
    std::string page_base;
    std::vector<std::string> opened;
  };
  const std::vector<Case> cases = {
      {{{"auth_url", "https://a.example/x"}, {"token", "t1"}}, "https://signin.example",
       {"https://a.example/x Default:default fresh=true"}},
      {{{"token", "t2"}}, "https://signin.example",
       {"https://signin.example/auth/intent?token=t2 Default:default fresh=true"}},
      {{{"auth_url", 5}, {"token", "t3"}}, "https://signin.example",
       {"https://signin.example/auth/intent?token=t3 Default:default fresh=true"}},
      {{{"token", "t4"}}, "", {}},
      {nlohmann::json::object(), "https://signin.example", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    clear_log();
    opened.clear();
    intent = c.answer;
    page_base = c.page_base;
    open(true, "user_clicked");
    EXPECT_EQ(opened, c.opened);
    EXPECT_FALSE(log_text().find("[auth]") != std::string::npos) << log_text();
  }
  EXPECT_EQ(asked.front(), "true user_clicked");
}

TEST_F(SignInHelpers, FailuresAreLoggedAndAReopenIsAnAutomaticRequest) {
  intent = std::unexpected(std::string("Intent API returned 503: down"));
  open(false, "auto");
  EXPECT_TRUE(opened.empty());
  EXPECT_NE(log_text().find("[auth] reopen failed to get an intent: Intent API returned 503: down"), std::string::npos);

  intent = nlohmann::json{{"auth_url", "https://a.example/x"}};
  open_result = std::unexpected(std::string("default open failed: no opener"));
  boost::asio::co_spawn(base::task_executor(), sl_reopen_velk_signin(app_, 2, 3), boost::asio::use_future).get();
  EXPECT_NE(log_text().find("[auth] the Velk sign-in window was closed, reopening it (2 of 3)"), std::string::npos);
  EXPECT_EQ(asked.back(), "false setup_window_closed");
  EXPECT_NE(log_text().find("[auth] reopen could not launch the browser: default open failed: no opener"),
            std::string::npos);
}

TEST_F(SetupTest, TheEarlySignInIsAskedOnlyWithoutASession) {
  std::vector<std::string> screens;
  base::ScopedInstall<telemetry::CascadeRecorder> recorder(telemetry::cascade_recorder(), [&](telemetry::CascadeRecorder& r) {
    r.signin_screen = [&](const std::string& kind, const std::optional<std::string>& detail) {
      screens.push_back(kind + (detail ? " " + *detail : ""));
    };
  });
  write("tessaren-session.txt", "token");
  request_velk_signin_early(app_);
  EXPECT_TRUE(emitted("velk-signin-early").empty());
  EXPECT_TRUE(screens.empty());

  std::filesystem::remove(config() / "tessaren-session.txt");
  request_velk_signin_early(app_);
  ASSERT_EQ(emitted("velk-signin-early").size(), 1u);
  EXPECT_EQ(emitted("velk-signin-early")[0].payload, nlohmann::json::object());
  EXPECT_EQ(screens, std::vector<std::string>{"shown"});
  EXPECT_NE(log_text().find("[run_all] workspace built, not signed in yet: opening the Velk sign-in and carrying on "
                            "with the steps that do not need it"),
            std::string::npos);
}

TEST(EditorReloadClock, NoReloadYetIsTheLongestTime) {
  base::forget_vscode_reload_for_tests();
  EXPECT_EQ(secs_since_vscode_reload(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(editor_reload_due(secs_since_vscode_reload(), 120));
  base::note_vscode_reload();
  EXPECT_LE(secs_since_vscode_reload(), 1u);
  EXPECT_FALSE(editor_reload_due(secs_since_vscode_reload(), 120));
  EXPECT_TRUE(editor_reload_due(120, 120));
  base::forget_vscode_reload_for_tests();
}

}  // namespace
}  // namespace td::setup
