// The workspace command routes over real HTTP in this build's control API, with the fake root
// helper as the machine: the retired direct API, /workspace/exec with its limits and its answers,
// the settings merge (the real merge program, run by the fake helper in a private home) and the
// terminal-profile pair.

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/dispatch_harness.h"
#include "services_surroundings.h"
#include "support/test_clock.h"
#include "workspace/routes/command_routes.h"

namespace td::workspace {
namespace {

using nlohmann::json;
using testing::ScriptedMachine;
namespace fs = std::filesystem;

class CommandRoutes : public ::testing::Test {
 protected:
  // The routes' limits are moved past by the test; the pause between merge attempts is none.
  static void SetUpTestSuite() {
    harness_ = new td::test::DispatchHarness();
    clock_ = new td::test::TestClock(td::test::TestClock::Mode::manual);
    routes_ = new workspace::WorkspaceCommandRoutes(
        {.push = [](control::SharedApp app, json report, json asked) { return push_(std::move(app), report, asked); },
         .clock = *clock_},
        {.merge_retry_pause = std::chrono::milliseconds::zero()});
    install_command_routes(*routes_);
  }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
    // The routes stay: a request's coroutine may still hold them while the harness ends.
  }
  static json post(std::string_view path, const json& body) {
    auto reply = harness_->post(path, body.dump());
    EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
    return reply.json();
  }
  static td::test::DispatchHarness* harness_;
  static td::test::TestClock* clock_;
  static workspace::WorkspaceCommandRoutes* routes_;
  static workspace::WorkspaceCommandRoutes::SettingsPush push_;
};
td::test::DispatchHarness* CommandRoutes::harness_ = nullptr;
td::test::TestClock* CommandRoutes::clock_ = nullptr;
workspace::WorkspaceCommandRoutes* CommandRoutes::routes_ = nullptr;
workspace::WorkspaceCommandRoutes::SettingsPush CommandRoutes::push_;

TEST_F(CommandRoutes, DirectApiAnswersAndRunsCommands) {
  ScriptedMachine m;
  // Exactly this body: no "ok" member.
  for (std::string_view path : {"/container-exec", "/direct/command"}) {
    auto reply = harness_->post(path, "{}");
    EXPECT_EQ(reply.body, R"({"error":"missing 'command' field"})") << path;
    EXPECT_EQ(post(path, {{"command", 5}}), json::parse(R"({"error":"missing 'command' field"})"));
  }
  const std::string long_command = "echo " + std::string(495, 'x');
  EXPECT_EQ(post("/container-exec", {{"command", long_command}, {"dry_run", true}}),
            (json{{"dry_run", true},
                  {"ok", true},
                  {"runtime", "nspawn"},
                  {"would", "Run in Velk-Workspace as velk: " + long_command.substr(0, 160)}}));
  // Only JSON true makes a dry run.
  m.rules("if on 'printf'; then printf 'out\\n'; echo 'a warning' >&2; exit 0; fi\n"
          "if on 'false-command'; then echo 'it broke' >&2; exit 3; fi\n");
  EXPECT_EQ(post("/container-exec", {{"command", "printf out"}, {"dry_run", "true"}}),
            (json{{"exit_code", 0}, {"ok", true}, {"runtime", "nspawn"}, {"stderr", ""}, {"stdout", "out"}}));
  auto failed = post("/direct/command", {{"command", "false-command"}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_TRUE(failed["exit_code"].is_null());
  EXPECT_EQ(failed["stdout"], "");
  EXPECT_NE(failed["stderr"].get<std::string>().find("it broke"), std::string::npos) << failed;
  const std::string hundred = "printf " + std::string(93, 'y');
  EXPECT_EQ(post("/container-exec", {{"command", hundred}})["ok"], true);
  EXPECT_NE(m.env().log().find("[control] container-exec via nspawn: " + hundred.substr(0, 80) + "\n"),
            std::string::npos);
  EXPECT_EQ(m.calls_with(hundred), 1u);

  auto health = harness_->get("/direct/health").json();
  EXPECT_EQ(health["service"], "tessaren-desktop");
  EXPECT_EQ(health["transport"], "control-api");
  EXPECT_EQ(health["control_port"], base::get_runtime_ports().control);
  EXPECT_EQ(health["proxy_port"], base::get_runtime_ports().proxy);
  auto status = harness_->get("/direct/status").json();
  EXPECT_EQ(status["cli_required"].size(), 18u);
  EXPECT_EQ(status["cli_required"][14], "td_container_exec");
}

TEST_F(CommandRoutes, WorkspaceExecKeepsItsLimitWithinBoundsAndSaysWhereItRan) {
  ScriptedMachine m;
  EXPECT_EQ(post("/workspace/exec", {{"command", " \t "}}),
            json::parse(R"({"_hints":{"example":{"command":"velk-wiki pkg install velk/foo","timeoutSec":300}},)"
                        R"("error":"missing 'command'","ok":false})"));
  EXPECT_EQ(post("/workspace/exec", {{"command", 42}})["error"], "missing 'command'");

  const std::vector<std::pair<json, uint64_t>> limits = {
      {5000, 1800}, {1800, 1800}, {0, 1}, {1, 1}, {-5, 120}, {2.5, 120}, {"60", 120}, {nullptr, 120}};
  for (const auto& [given, used] : limits) {
    json body = {{"command", std::string(200, 'z')}, {"dry_run", true}};
    if (!given.is_null()) body["timeoutSec"] = given;
    EXPECT_EQ(post("/workspace/exec", body),
              (json{{"distro", "Velk-Workspace"},
                    {"dry_run", true},
                    {"ok", true},
                    {"timeoutSec", used},
                    {"would", "Run in Velk-Workspace as velk: " + std::string(160, 'z')}}))
        << given;
  }
  EXPECT_EQ(m.calls().size(), 0u);

  // No editor route here: the root helper runs it.
  m.rules("if on 'printf hello'; then printf 'hello'; exit 0; fi\n"
          "if on 'exit-four'; then echo 'four it is' >&2; exit 4; fi\n");
  auto ran = post("/workspace/exec", {{"command", "printf hello"}, {"timeoutSec", 30}});
  EXPECT_EQ(ran["ok"], true);
  EXPECT_EQ(ran["route"], "wsl");
  EXPECT_EQ(ran["exitCode"], 0);
  EXPECT_EQ(ran["stdout"], "hello");
  EXPECT_TRUE(ran["elapsedMs"].is_number_unsigned());
  EXPECT_NE(m.env().log().find("[control] workspace exec (30s): printf hello"), std::string::npos);
  auto failed = post("/workspace/exec", {{"command", "exit-four"}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["route"], "wsl");
  EXPECT_TRUE(failed["exitCode"].is_null());
  EXPECT_NE(failed["stderr"].get<std::string>().find("four it is"), std::string::npos);
  EXPECT_EQ(failed["_hints"]["note"],
            "ok:false here means the command itself failed or the workspace was unavailable; stderr carries the "
            "reason. 'workspace is still booting' is retryable.");

  // The helper that outlives the limit: the route stops waiting, the command is not stopped.
  m.rules("if on 'sleep-long'; then sleep 3; echo done; fi\n");
  auto pending = std::async(std::launch::async,
                            [] { return post("/workspace/exec", {{"command", "sleep-long"}, {"timeoutSec", 1}}); });
  ASSERT_TRUE(clock_->wait_until_waiting(1));
  clock_->advance(std::chrono::milliseconds(999));
  EXPECT_EQ(clock_->waiting(), 1u);  // not yet at the limit
  clock_->advance(std::chrono::milliseconds(1));
  auto slow = pending.get();
  EXPECT_EQ(slow["ok"], false);
  EXPECT_EQ(slow["timedOut"], true);
  EXPECT_EQ(slow["timeoutSec"], 1);
  EXPECT_EQ(slow["error"], "command did not finish within 1s");
}

TEST(ExecAnswers, ContainerFailuresSplitIntoExitCodeAndText) {
  struct Case {
    std::string text;
    json code;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"exit 2: no such file", 2, "no such file"},
                                         {"exit abc: no such file", nullptr, "no such file"},
                                         {"exit  -7 : odd", -7, "odd"},
                                         {"exit 99999999999999999999: big", nullptr, "big"},
                                         {"exit 3", 3, "exit 3"},
                                         {"workspace command timed out after 5s", nullptr,
                                          "workspace command timed out after 5s"}}) {
    auto [code, error] = split_exit_failure(c.text);
    EXPECT_EQ(code, c.code) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST_F(CommandRoutes, SettingsAreMergedInTheWorkspaceAndTheFailureIsReported) {
  ScriptedMachine m;
  for (const json& body : {json::object(), json{{"settings", json::object()}}, json{{"settings", "dark"}}}) {
    EXPECT_EQ(post("/workspace/vscode-settings", body),
              json::parse(R"({"_hints":{"example":{"settings":{"workbench.colorTheme":"Velk Trestle"}}},)"
                          R"("error":"missing 'settings' object","ok":false})"))
        << body;
  }

  // The fake helper runs the route's command for real, as the work user would, in a private home.
  const fs::path home = m.env().root() / "home";
  const fs::path settings = home / ".local/share/code-server/User/settings.json";
  fs::create_directories(settings.parent_path());
  testing::write_file(settings, "{\"editor.fontSize\": 13, oops");
  m.rules("if on 'TD_SETTINGS_PATCH'; then HOME='" + home.string() + "' bash -c \"${@: -1}\"; exit $?; fi\n");
  // The running editor's part is the live push's: it gets the merge report and the settings.
  static json pushed_with;
  pushed_with = nullptr;
  push_ = [](control::SharedApp, json report, json asked) -> boost::asio::awaitable<json> {
    pushed_with = {{"report", report}, {"settings", asked}};
    co_return json{{"a.b", true}};
  };
  auto merged = post("/workspace/vscode-settings", {{"settings", {{"editor.fontSize", 15}, {"a.b", true}}}});
  EXPECT_EQ(merged["ok"], true) << merged;
  EXPECT_EQ(merged["applied"], (json{{"a.b", true}, {"editor.fontSize", 15}}));
  EXPECT_EQ(merged["detail"], (json{{"changed", {{"a.b", true}, {"editor.fontSize", 15}}}, {"total_keys", 2}}));
  EXPECT_EQ(merged["live"], (json{{"a.b", true}}));
  EXPECT_EQ(pushed_with["report"], merged["detail"]);
  EXPECT_EQ(pushed_with["settings"], merged["applied"]);
  EXPECT_EQ(testing::read_file(settings.string() + ".bak"), "{\"editor.fontSize\": 13, oops");
  EXPECT_NE(m.env().log().find("[control] vscode settings merged (attempt 1): {\"changed\":"), std::string::npos);

  m.rules("echo 'helper stuck' >&2; exit 1\n");
  const size_t before = m.seen_with("TD_SETTINGS_PATCH");
  auto failed = post("/workspace/vscode-settings", {{"settings", {{"x", 1}}}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_NE(failed["error"].get<std::string>().find("helper stuck"), std::string::npos) << failed;
  EXPECT_EQ(m.seen_with("TD_SETTINGS_PATCH") - before, 3u);
  EXPECT_NE(m.env().log().find("[control] vscode settings merge FAILED after 3 tries: "), std::string::npos);
}

TEST_F(CommandRoutes, TerminalProfilesChangeNothingOnLinux) {
  EXPECT_EQ(post("/workspace/terminal-profile", json::object()),
            json::parse(R"({"_hints":{"note":"Not used on Linux: there is no terminal dropdown profile to manage, so )"
                        R"(this changes nothing.","related":["/workspace/terminal-profile/remove","/workspace/health"]},)"
                        R"("ok":true,"updated":0})"));
  EXPECT_EQ(post("/workspace/terminal-profile/remove", json::object()),
            json::parse(R"({"_hints":{"danger":"NONE. Not used on Linux: there is no terminal dropdown profile.",)"
                        R"("note":"Not used on Linux: there is no terminal dropdown profile to remove.",)"
                        R"("related":["/workspace/terminal-profile"]},"ok":true,"removed":0})"));
}

}  // namespace
}  // namespace td::workspace
