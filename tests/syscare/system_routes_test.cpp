#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/port_config.h"
#include "control/dispatch_harness.h"
#include "shell/recording_app_shell.h"
#include "syscare/restart_needed.h"
#include "syscare/system_care.h"
#include "support/editor_page_bus.h"
#include "syscare_test_support.h"
#include "webview/eval/scripts.h"

// The /system routes over real HTTP through the front door, with every host program a stand-in
// of the test's own folder: nothing here can reboot, log out or change this host.

namespace td::syscare {
namespace {

using nlohmann::json;

class SystemRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    install_system_routes(host.care());
    std::error_code ignored;
    std::filesystem::remove(base::dirs_path_pub("system-care.json"), ignored);
    std::filesystem::remove(base::dirs_path_pub("restart-needed.json"), ignored);
  }

  std::string nonce() { return harness.get("/system/nonce").json()["nonce"]; }
  // The answer without the front door's safety note, which every catastrophic route carries.
  json post(std::string_view target, const json& body) {
    json answer = harness.post(target, body.dump()).json();
    answer.erase("_safety");
    return answer;
  }

  test::StandInHost host;
  std::shared_ptr<shell::RecordingAppShell> app = std::make_shared<shell::RecordingAppShell>();
  test::DispatchHarness harness{app};
};

TEST_F(SystemRoutes, NonceIsThirtyTwoHexDigitsAndStable) {
  const json first = harness.get("/system/nonce").json();
  const std::string value = first["nonce"];
  ASSERT_EQ(value.size(), 32u);
  for (char c : value) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << value;
  EXPECT_EQ(nonce(), value);
  EXPECT_FALSE(first.contains("ok"));
  EXPECT_EQ(first["_hints"]["related"], json({"/system/reboot-state", "/system/reboot", "/health"}));
}

TEST_F(SystemRoutes, SessionWritesRefuseAnyOtherNonce) {
  const std::string good = nonce();
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const json& body : {json{{"nonce", good + " "}}, json{{"nonce", upper}}, json::object(), json{{"nonce", 1}}}) {
    for (std::string_view target : {"/system/reboot?confirm=1", "/system/relogin?confirm=1"}) {
      const json answer = post(target, body);
      EXPECT_EQ(answer["ok"], false) << target << " " << body;
      EXPECT_EQ(answer["error"], "invalid or missing nonce");
      EXPECT_EQ(answer["_hint"],
                "GET /system/nonce first. These end the desktop session, restart the computer or restart Tessaren: "
                "only on the person's OK.");
    }
    const json care = post("/system/care/reboot?confirm=1", body);
    EXPECT_EQ(care["error"], "invalid or missing nonce");
    EXPECT_EQ(care["_hint"],
              "GET /system/nonce first; this ends the desktop session, restarts the computer or restarts Tessaren, so "
              "only on the person's OK.");
  }
  EXPECT_TRUE(host.calls(host.paths().sudo).empty());
  EXPECT_TRUE(host.calls(host.paths().systemctl).empty());
}

TEST_F(SystemRoutes, DryRunAnswersWhatWouldRunAndRunsNothing) {
  host.program(host.paths().sudo);
  host.program(host.paths().systemctl);
  EXPECT_EQ(post("/system/reboot?confirm=1", {{"nonce", nonce()}, {"dry_run", true}}),
            json({{"dry_run", true}, {"ok", true}, {"would", "/system/reboot"}}));
  EXPECT_TRUE(host.calls(host.paths().sudo).empty());
  EXPECT_TRUE(host.calls(host.paths().systemctl).empty());
  EXPECT_TRUE(harness.post("/system/reboot?confirm=1", json{{"nonce", nonce()}, {"dry_run", true}}.dump())
                  .json()
                  .contains("_safety"));
  // Only JSON true is a dry run: the text "true" reboots (here: the recording stand-in).
  EXPECT_EQ(post("/system/reboot?confirm=1", {{"nonce", nonce()}, {"dry_run", "true"}})["via"], "sudo systemctl reboot");
}

TEST_F(SystemRoutes, RebootThroughSudoLeavesTheOnceEntry) {
  host.program(host.paths().sudo);
  host.program(host.paths().systemctl);
  const json answer = post("/system/reboot?confirm=1", {{"nonce", nonce()}});
  EXPECT_EQ(answer, json({{"ok", true}, {"via", "sudo systemctl reboot"}}));
  EXPECT_EQ(host.calls(host.paths().sudo), std::vector<std::string>{"-n " + host.paths().systemctl + " reboot"});
  EXPECT_TRUE(host.calls(host.paths().systemctl).empty());
  auto entry = base::read_text_file(host.root() / "home/.config/autostart/velk-tessaren-once.desktop");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(*entry, restart_needed::once_entry("/usr/bin/velk-tessaren"));
  EXPECT_EQ(base::split_lines(*entry).size(), 7u);
  EXPECT_TRUE(app->calls_of("emit").empty());
}

// The editor is saved first, through the one unload script, in the editor's own page
// ("localhost:<port>/?…"): a page of the editor's frames alone is not it.
TEST_F(SystemRoutes, TheCuresSaveTheEditorInItsOwnPageFirst) {
  host.program(host.paths().sudo);
  host.program(host.paths().gnome_session_quit);
  const std::uint16_t port = base::PortConfig::load().code_server;
  host.editor_page().show(fmt::format("http://localhost:{}/?folder=/home/velk/project", port));
  EXPECT_EQ(post("/system/reboot?confirm=1", {{"nonce", nonce()}})["ok"], true);
  EXPECT_EQ(post("/system/relogin?confirm=1", {{"nonce", nonce()}})["ok"], true);
  EXPECT_EQ(host.editor_page().scripts(), std::vector<std::string>(2, std::string(webview::editor_unload_script())));
  host.editor_page().show(
      fmt::format("http://localhost:{}/stable-1/static/out/vs/workbench/contrib/webview/browser/pre/index.html", port));
  EXPECT_EQ(post("/system/reboot?confirm=1", {{"nonce", nonce()}})["ok"], true);
  EXPECT_TRUE(host.editor_page().scripts().empty());
}

TEST_F(SystemRoutes, RebootFallsBackToSystemctlAndReportsItsRefusal) {
  host.program(host.paths().sudo, "echo 'sudo: a password is required' >&2; exit 1");
  host.program(host.paths().systemctl, "echo '  Interactive authentication required.  ' >&2; exit 1");
  const json refused = post("/system/care/reboot?confirm=1", {{"nonce", nonce()}});
  EXPECT_EQ(refused, json({{"ok", false}, {"error", "the restart was refused: Interactive authentication required."}}));
  EXPECT_EQ(host.calls(host.paths().systemctl), std::vector<std::string>{"reboot"});
  // A failed cure brings the editor back rather than leaving it blank.
  ASSERT_EQ(app->calls_of("emit").size(), 1u);
  EXPECT_EQ(app->calls_of("emit")[0].event, "reload-vscode-iframe");
  std::filesystem::remove(host.paths().systemctl);
  EXPECT_EQ(post("/system/reboot?confirm=1", {{"nonce", nonce()}}),
            json({{"ok", false}, {"error", "systemctl could not run"}}));
}

TEST_F(SystemRoutes, LogOutTriesTheSessionManagersInOrder) {
  host.program(host.paths().gnome_session_quit, "exit 1");
  host.program(host.paths().qdbus, "exit 0");
  host.program(host.paths().loginctl);
  EXPECT_EQ(post("/system/relogin?confirm=1", {{"nonce", nonce()}}),
            json({{"ok", true}, {"via", host.paths().qdbus}}));
  EXPECT_EQ(host.calls(host.paths().gnome_session_quit), std::vector<std::string>{"--logout --no-prompt"});
  EXPECT_EQ(host.calls(host.paths().qdbus), std::vector<std::string>{"org.kde.ksmserver /KSMServer logout 0 0 0"});
  std::filesystem::remove(host.paths().qdbus);
  ::unsetenv("XDG_SESSION_ID");
  EXPECT_EQ(post("/system/relogin?confirm=1", {{"nonce", nonce()}}),
            json({{"ok", false}, {"error", "could not log out from here: use the desktop's own Log Out"}}));
  EXPECT_TRUE(host.calls(host.paths().loginctl).empty());
  ::setenv("XDG_SESSION_ID", "c7", 1);
  EXPECT_EQ(post("/system/relogin?confirm=1", {{"nonce", nonce()}})["via"], host.paths().loginctl);
  EXPECT_EQ(host.calls(host.paths().loginctl), std::vector<std::string>{"terminate-session c7"});
  ::unsetenv("XDG_SESSION_ID");
}

TEST_F(SystemRoutes, RestartOfTheApplicationAnswersFirst) {
  EXPECT_EQ(post("/system/restart-tessaren?confirm=1", {{"nonce", nonce()}, {"dry_run", true}})["would"],
            "/system/restart-tessaren");
  EXPECT_EQ(post("/system/restart-tessaren?confirm=1", {{"nonce", nonce()}}),
            json({{"ok", true}, {"restarting", "tessaren"}}));
  EXPECT_TRUE(test::eventually([&] { return app->calls_of("restart").size() == 1; }));
  EXPECT_EQ(post("/system/care/restart-tessaren", {{"nonce", nonce()}}),
            json({{"ok", true}, {"restarting", "tessaren"}}));
  EXPECT_TRUE(test::eventually([&] { return app->calls_of("restart").size() == 2; }));
}

TEST_F(SystemRoutes, UnknownActionsListTheElevenNames) {
  const json names = {"check",           "later",           "relogin",   "reboot",          "restart-tessaren",
                      "install-updates", "allow-screenshots", "update-kicad", "free-space", "open-disk-usage",
                      "add-swap"};
  for (std::string_view action : {"Check", "CHECK", "check "}) {
    const json answer = harness.post(std::string("/system/care/") + std::string(action == "check " ? "check%20" : action)).json();
    EXPECT_EQ(answer["ok"], false) << action;
    EXPECT_EQ(answer["actions"], names);
  }
  EXPECT_EQ(harness.post("/system/care/Check").json()["error"], "unknown action 'Check'");
}

TEST_F(SystemRoutes, LaterRemembersTheIdAndMapsAnUnknownOneToNull) {
  for (const std::string& body : {std::string(), std::string("not json"), std::string(R"({"id": 5})")}) {
    EXPECT_EQ(harness.post("/system/care/later", body).json(), json({{"id", ""}, {"ok", true}})) << body;
  }
  const json state = base::read_json_file(base::dirs_path_pub("system-care.json")).value;
  ASSERT_TRUE(state["dismissed"].contains(""));
  EXPECT_TRUE(state["dismissed"][""].is_null());
  EXPECT_TRUE(state["dismissed_at"][""].is_number_unsigned());
}

TEST_F(SystemRoutes, CareSnapshotBeforeAnyCheck) {
  const json answer = harness.get("/system/care").json();
  EXPECT_EQ(answer["ok"], true);
  EXPECT_TRUE(answer["running"].is_null());
  EXPECT_EQ(answer["conditions"], json::array());
  EXPECT_EQ(answer["pending"], json::array());
  EXPECT_EQ(answer["_hints"]["actions"],
            json({"check", "later", "relogin", "reboot", "restart-tessaren", "install-updates", "allow-screenshots",
                  "update-kicad", "free-space", "open-disk-usage"}));
  EXPECT_EQ(answer["_hints"]["related"], json({"/system/nonce", "/system/restart-needed"}));
  EXPECT_TRUE(answer["_hints"]["note"].get<std::string>().starts_with("Each condition lists its actions"));
}

TEST_F(SystemRoutes, RestartNeededSortsForeignAndOwnProcesses) {
  // A process of this user that is not ours: its parent has gone, so it hangs below whoever
  // reaps orphans, never below this process.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t orphan = ::fork();
    if (orphan == 0) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      ::sleep(30);
      ::_exit(0);
    }
    (void)::write(pipe_fds[1], &orphan, sizeof orphan);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  pid_t foreign = 0;
  ASSERT_EQ(::read(pipe_fds[0], &foreign, sizeof foreign), static_cast<ssize_t>(sizeof foreign));
  ::close(pipe_fds[0]);
  ::waitpid(middle, nullptr, 0);
  // And one that is ours.
  const pid_t own = ::fork();
  if (own == 0) {
    ::pause();
    ::_exit(0);
  }
  host.program(host.paths().needrestart,
               "echo 'NEEDRESTART-VER: 3.6'\necho 'NEEDRESTART-PID: evolution=" + std::to_string(foreign) +
                   "'\necho 'NEEDRESTART-PID: tessaren=" + std::to_string(own) + "'\necho 'NEEDRESTART-PID: gone=4000000000'");
  const json report = harness.get("/system/restart-needed").json();
  ::kill(own, SIGKILL);
  ::waitpid(own, nullptr, 0);
  ::kill(foreign, SIGKILL);
  EXPECT_EQ(report["kind"], "relogin") << report;
  EXPECT_EQ(report["desktop"], json({"evolution=" + std::to_string(foreign)}));
  EXPECT_EQ(report["tessaren"], json({"tessaren=" + std::to_string(own)}));
  EXPECT_EQ(report["tool"], "needrestart");
  EXPECT_EQ(report["key"], "relogin|evolution=" + std::to_string(foreign) + "|");
  EXPECT_EQ(host.calls(host.paths().needrestart), std::vector<std::string>{"-b"});
  EXPECT_EQ(report["_hints"]["related"].size(), 5u);
  EXPECT_EQ(post("/system/restart-needed/later", {{"key", "k1"}}), json({{"key", "k1"}, {"ok", true}}));
  EXPECT_EQ(*base::read_text_file(base::dirs_path_pub("restart-needed.json")), R"({"dismissed_key":"k1"})");
  EXPECT_EQ(harness.post("/system/restart-needed/later").json(), json({{"key", ""}, {"ok", true}}));
  EXPECT_EQ(harness.get("/system/restart-needed/pending").json(), json({{"ok", true}, {"pending", nullptr}}));
}

TEST_F(SystemRoutes, RestartNeededWithoutTools) {
  const json report = harness.get("/system/restart-needed").json();
  EXPECT_EQ(report["kind"], "none");
  EXPECT_EQ(report["key"], "none||");
  EXPECT_EQ(report["tool"], "none");
  EXPECT_EQ(report["message"], "");
  host.file(host.paths().reboot_marker);
  EXPECT_EQ(harness.get("/system/restart-needed").json()["kind"], "reboot");
}

TEST_F(SystemRoutes, RebootStateAndCancel) {
  const json none = harness.get("/system/reboot-state").json();
  EXPECT_EQ(none["state"], nullptr);
  EXPECT_EQ(none["message"], "no pending reboot");
  EXPECT_EQ(harness.post("/system/cancel-reboot").json()["message"], "Reboot cancelled");
}

}  // namespace
}  // namespace td::syscare
