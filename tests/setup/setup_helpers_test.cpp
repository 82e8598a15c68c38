// The set-up helpers: the early cloud sign-in request, opening the sign-in from an intent, and
// the time since the last editor reload.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <fstream>

#include "base/editor_coordination.h"
#include "base/tasks.h"
#include "cloud/cloud_service.h"
#include "cloud/sign_in_intents.h"
#include "control/url_opener.h"
#include "setup/cascade/setup_helpers.h"
#include "setup_fixture.h"
#include "core/telemetry/telemetry.h"
#include "support/fresh_reload_limit.h"

namespace td::setup {
namespace {

using testing::SetupTest;

// The cloud's intents stand in here; the address is opened by the real URL opener, which sees no
// browser and hands the address to the recording stand-in of the desktop's opener.
class SignInHelpers : public SetupTest {
 protected:
  // open() leaves its cloud settings in place after it returns, so they are cleared here;
  // otherwise a later test would start with this test's addresses.
  ~SignInHelpers() override { cloud::set_cloud_settings(std::nullopt); }

  // The test's intents, and an opener of the fixture's (no browser, the opener stand-in as the
  // desktop's handler) with a longer hand-over for a loaded machine.
  SigninOpening opening() {
    const std::string opener_dir = TD_SOURCE_DIR "/tests/standins/url-opener";
    // The launchers are tried in the order listed, xdg-open and then gio with its "open" argument.
    // The empty program folders and default handler query keep browsers installed on the machine
    // out of the result.
    SigninOpening with{.intents = {},
                       .opener = control::UrlOpener({.places = {.program_dirs = {},
                                                                .home = root_ / "home",
                                                                .config_home = root_ / "home/.config",
                                                                .flatpak_exports = root_ / "flatpak",
                                                                .system_mimeapps = {},
                                                                .default_handler_query = {}},
                                                     .front = {},
                                                     .launchers = {{opener_dir + "/xdg-open"}, {opener_dir + "/gio", "open"}},
                                                     .activation = {},
                                                     .clock = base::system_clock()},
                                                    {.settle = std::chrono::seconds(10)})};
    // The callback captures the fixture and reads `intent` when it is called, so a test sets the
    // answer before opening. The fixture must outlive the opening, which holds because the callers
    // block until the coroutine ends.
    with.intents.start = [this](const shell::AppHandle&, bool user_requested, const std::optional<std::string>& reason) {
      asked.push_back(fmt::format("{} {}", user_requested, reason.value_or("")));
      return intent;
    };
    return with;
  }
  void open(bool user_requested, const std::string& reason) {
    // The settings are set again on each call because page_base changes between cases. Waiting on
    // the future lets a test read the log and the opener's record straight afterwards, and
    // rethrows an exception from the coroutine.
    cloud::set_cloud_settings(cloud::CloudSettings{"https://cloud.example", page_base});
    boost::asio::co_spawn(base::task_executor(), sl_open_velk_signin(opening(), app_, user_requested, reason),
                          boost::asio::use_future)
        .get();
  }
  // The addresses the desktop's opener was handed, oldest first.
  std::vector<std::string> opened() const {
    // Each recorded line is a JSON array whose first element is the address. A missing file ends
    // the loop before its first turn, so an empty result means that nothing was opened.
    std::vector<std::string> out;
    std::ifstream in(root_ / "opener.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line).at(0));
    return out;
  }
  // Removing a file that is not there is no error, so this may run before the first open.
  void forget_opened() const { std::filesystem::remove(root_ / "opener.jsonl"); }

  std::expected<nlohmann::json, std::string> intent = nlohmann::json::object();
  std::string page_base = "https://signin.example";
  std::vector<std::string> asked;
  // root_ belongs to the base fixture, which is built before these members, so the path is ready
  // here.
  td::test::ScopedEnv record_{"TD_OPENER_RECORD", (root_ / "opener.jsonl").string()};
  td::test::ScopedEnv exit_{"TD_OPENER_EXIT", std::nullopt};
  td::test::ScopedEnv gio_exit_{"TD_GIO_EXIT", std::nullopt};
};

TEST_F(SignInHelpers, TheIntentsAddressOpensFreshInTheDefaultProfile) {
  struct Case {
    nlohmann::json answer;
    std::string page_base;
    std::vector<std::string> opened;
  };
  // A string auth_url wins over the token. When it is absent or not a string, as with 5, the
  // address is built from the page base and the token, so t3 gives /auth/intent?token=t3. A token
  // with an empty page base, or an answer with neither field, opens nothing.
  const std::vector<Case> cases = {
      {{{"auth_url", "https://a.example/x"}, {"token", "t1"}}, "https://signin.example", {"https://a.example/x"}},
      {{{"token", "t2"}}, "https://signin.example", {"https://signin.example/auth/intent?token=t2"}},
      {{{"auth_url", 5}, {"token", "t3"}}, "https://signin.example", {"https://signin.example/auth/intent?token=t3"}},
      {{{"token", "t4"}}, "", {}},
      {nlohmann::json::object(), "https://signin.example", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    clear_log();
    forget_opened();
    intent = c.answer;
    page_base = c.page_base;
    open(true, "user_clicked");
    EXPECT_EQ(opened(), c.opened);
    // The cases that open nothing are quiet as well: an answer without a usable address leaves no
    // [auth] line.
    EXPECT_FALSE(log_text().find("[auth]") != std::string::npos) << log_text();
    // Each open is a fresh window of the default profile.
    if (!c.opened.empty()) {
      EXPECT_NE(log_text().find(" in default:Default fresh=true"), std::string::npos) << log_text();
    }
  }
  EXPECT_EQ(asked.front(), "true user_clicked");
}

TEST_F(SignInHelpers, FailuresAreLoggedAndAReopenIsAnAutomaticRequest) {
  // An error in place of an intent ends the opening before the desktop's opener is reached, so the
  // record stays empty and the reason goes to the log.
  intent = std::unexpected(std::string("Intent API returned 503: down"));
  open(false, "auto");
  EXPECT_TRUE(opened().empty());
  EXPECT_NE(log_text().find("[auth] reopen failed to get an intent: Intent API returned 503: down"), std::string::npos);

  // The intent now succeeds, which moves the failure on to the launchers. The different statuses 3
  // and 4 show that both were tried and which one gave which.
  intent = nlohmann::json{{"auth_url", "https://a.example/x"}};
  td::test::ScopedEnv failing("TD_OPENER_EXIT", std::string("3"));
  td::test::ScopedEnv gio_failing("TD_GIO_EXIT", std::string("4"));
  cloud::set_cloud_settings(cloud::CloudSettings{"https://cloud.example", page_base});
  boost::asio::co_spawn(base::task_executor(), sl_reopen_velk_signin(opening(), app_, 2, 3), boost::asio::use_future).get();
  EXPECT_NE(log_text().find("[auth] the Velk sign-in window was closed, reopening it (2 of 3)"), std::string::npos);
  EXPECT_EQ(asked.back(), "false setup_window_closed");
  // No browser program on the test's machine: the desktop's handler, xdg-open then gio, both refuse.
  EXPECT_NE(log_text().find("[auth] reopen could not launch the browser: no browser exe found, default open failed: "
                            "xdg-open exited with status 3; gio exited with status 4"),
            std::string::npos)
      << log_text();
}

TEST_F(SetupTest, TheEarlySignInIsAskedOnlyWithoutASession) {
  std::vector<std::string> screens;
  // The hook holds `screens` by reference, so the list is declared before the recorder and
  // outlives it.
  telemetry::CascadeRecorder recorder;
  recorder.signin_screen = [&](const std::string& kind, const std::optional<std::string>& detail) {
    screens.push_back(kind + (detail ? " " + *detail : ""));
  };
  // The session file alone suppresses the request: neither the event nor the telemetry screen
  // appears while it exists.
  write("tessaren-session.txt", "token");
  request_velk_signin_early(app_, recorder);
  EXPECT_TRUE(emitted("velk-signin-early").empty());
  EXPECT_TRUE(screens.empty());

  std::filesystem::remove(config() / "tessaren-session.txt");
  request_velk_signin_early(app_, recorder);
  ASSERT_EQ(emitted("velk-signin-early").size(), 1u);
  EXPECT_EQ(emitted("velk-signin-early")[0].payload, nlohmann::json::object());
  EXPECT_EQ(screens, std::vector<std::string>{"shown"});
  EXPECT_NE(log_text().find("[run_all] workspace built, not signed in yet: opening the Velk sign-in and carrying on "
                            "with the steps that do not need it"),
            std::string::npos);
}

TEST(EditorReloadClock, NoReloadYetIsTheLongestTime) {
  // The time of the last reload outlives a single test, so it is reset first and again at the end.
  // Without that, the result would depend on the order of the tests.
  td::test::fresh_reload_limit();
  // The largest value stands for "no reload yet", so the comparison with a limit comes out as due
  // without a special case.
  EXPECT_EQ(secs_since_vscode_reload(base::system_clock()), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(editor_reload_due(secs_since_vscode_reload(base::system_clock()), 120));
  base::note_vscode_reload();
  EXPECT_LE(secs_since_vscode_reload(base::system_clock()), 1u);
  EXPECT_FALSE(editor_reload_due(secs_since_vscode_reload(base::system_clock()), 120));
  // The limit itself counts as due: 120 seconds against a limit of 120 is enough.
  EXPECT_TRUE(editor_reload_due(120, 120));
  td::test::fresh_reload_limit();
}

}  // namespace
}  // namespace td::setup
