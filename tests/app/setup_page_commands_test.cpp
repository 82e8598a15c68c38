// The set-up page's run, card and restart commands as the page calls them: through the command
// table, with the table's argument check in front.

#include <future>

#include <gtest/gtest.h>

#include "app/commands/command_table.h"
#include "app/commands_test_support.h"
#include "shell/main_thread.h"
#include "shell/recording_app_shell.h"
#include "support/no_browsers.h"
#include "workspace/test_runner.h"
#include "support/test_sign_in.h"
#include "support/test_telemetry.h"

namespace td::app {
namespace {

struct Reply {
  bool ok = false;
  std::string payload;
};

class SetupPageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag once;
    std::call_once(once, [] { shell::mark_main_thread(); });
  }
  Reply call(std::string command, nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    shell::InvokeResponder reply([promise](bool ok, std::string payload) { promise->set_value({ok, std::move(payload)}); });
    table_.handle({std::move(command), std::move(args), "td", "td", "tessaren-app://localhost"}, std::move(reply),
                  recorder_);
    return future.get();
  }

  testing::PrivateAppData data;
  testing_support::ScopedEnv local_{"LOCALAPPDATA", (data.config().parent_path() / "local").string()};
  std::shared_ptr<shell::RecordingAppShell> recorder_ = std::make_shared<shell::RecordingAppShell>();
  const CommandTable table_{
      {.opener = td::test::opener_without_browsers(),
       .waits = workspace::testing::system_waits(),
       .telemetry = td::test::test_telemetry(),
       .runner = workspace::program_runner(),
       .sign_in = td::test::test_sign_in().state,
       .claude_auth = td::test::test_sign_in().claude,
       .offline_log = td::test::test_sign_in().offline_log}};
};

TEST_F(SetupPageCommands, TheTablesArgumentCheckComesFirst) {
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string error;
  };
  for (const Case& c : {
           Case{"snooze_blocked_step", {{"stepId", "x"}, {"durationMinutes", -5}},
                "invalid args `durationMinutes` for command `snooze_blocked_step`: invalid value: integer `-5`, expected u32"},
           Case{"snooze_blocked_step", {{"stepId", "x"}, {"durationMinutes", 1.5}},
                "invalid args `durationMinutes` for command `snooze_blocked_step`: invalid type: floating point `1.5`, expected u32"},
           Case{"wsl_set_networking", nlohmann::json::object(),
                "invalid args `mode` for command `wsl_set_networking`: command wsl_set_networking missing required key mode"},
           Case{"intro_dense", nlohmann::json::object(),
                "invalid args `on` for command `intro_dense`: command intro_dense missing required key on"},
           Case{"reboot_notify", nlohmann::json::object(),
                "invalid args `kind` for command `reboot_notify`: command reboot_notify missing required key kind"},
       }) {
    const Reply r = call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.payload, c.error);
  }
  EXPECT_FALSE(data.logged("[net] "));
}

TEST_F(SetupPageCommands, AnswersAsThePageSeesThem) {
  EXPECT_EQ(call("snooze_blocked_step", {{"stepId", "x"}, {"durationMinutes", 0}}).payload, "step 'x' not found");
  const Reply nat = call("wsl_set_networking", {{"mode", "NAT"}});
  EXPECT_FALSE(nat.ok);
  EXPECT_EQ(nat.payload, "no USERPROFILE");
  EXPECT_EQ(call("wsl_set_networking", {{"mode", "foo"}}).payload, "unknown networking mode 'foo'");
  EXPECT_EQ(call("virtualization_repair").payload, "not available on Linux: there is no Windows setting to change");

  const Reply later = call("restart_later");
  EXPECT_TRUE(later.ok);
  EXPECT_EQ(later.payload, "null");
  const Reply now = call("restart_now");
  EXPECT_FALSE(now.ok);
  EXPECT_EQ(now.payload, "restart_now only supported on Windows");
  EXPECT_EQ(call("reboot_notify", {{"kind", "Reminder"}}).payload, "null");
  EXPECT_TRUE(data.logged("[reboot] unknown reboot_notify kind 'Reminder'"));
  EXPECT_EQ(call("intro_dense", {{"on", false}}).payload, "null");
  EXPECT_EQ(call("reboot_dialog_heartbeat").payload, "null");
}

}  // namespace
}  // namespace td::app
