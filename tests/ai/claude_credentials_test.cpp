// The Claude credential wipe and restore where they land: the wipe's command at the stand-in
// editor extension's exec, the restore's write through the fake root helper into the same fixture
// home, the panel's reopening on the frame bus. Covered: the wipe's three steps for each workspace
// answer, host copy and reload, the forgotten sign-in answer, the restore's byte-exact standard
// input, and both routes with the wipe's confirmation gate over the real control server.

#include "ai/claude/claude_credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_credential_routes.h"
#include "ai/claude/claude_panel.h"
#include "ai/claude/claude_signin.h"
#include "ai/demo/demo_calls.h"
#include "ai/demo/demo_routes.h"
#include "base/clock.h"
#include "base/child_process.h"
#include "base/dirs.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "claude_tab_editor.h"
#include "control/dispatch_harness.h"
#include "net/origins.h"
#include "support/run_on_tasks.h"
#include "support/scripted_frame_bus.h"
#include "workspace_helper_home.h"
#include "workspace/test_runner.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using td::test::run_on_tasks;

fs::path replay_path() { return base::dirs_path(kReplayCredentialsFile); }
fs::path backup_path() { return base::dirs_path(kCredentialsBackupFile); }

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// How the Claude panel answers the ensure-open's readiness probe on the frame bus: at once, only
// after the extension was told to open it, or never.
enum class Panel { open, opens_on_command, never };

// The credential operations where they really land: the wipe's command at the stand-in editor
// extension's exec in its home, the restore's write through the fake root helper into the same
// home, the panel's reopening on the frame bus (and its commands at the stand-in), and the sign-in
// check's status read in a scripted workspace.
// The process's test folder is made before the fixture's own folder and log: made later, it
// would take APPDATA and the log file over from them for the rest of the process.
struct ProcessTestDirFirst {
  ProcessTestDirFirst() { test::test_dir(); }
};

class ClaudeCredentials : private ProcessTestDirFirst, public testing::ClaudeEditorTest {
 protected:
  void SetUp() override {
    ClaudeEditorTest::SetUp();
    frames_ = testing::ClaudeEditorFrames::at_code_server();
    std::optional<uid_t> user;
    if (::geteuid() == 0) user = workspace::testing::TestMachine::shared().user();
    env_.respond(testing::helper_runs_in(ext_->home(), user));
    fs::create_directories(replay_path().parent_path());
    claude_auth_cache_clear();
    clean();
  }
  void TearDown() override {
    clean();
    claude_auth_cache_clear();
    ClaudeEditorTest::TearDown();
  }
  static void clean() {
    std::error_code ignored;
    fs::remove_all(replay_path(), ignored);
    fs::remove_all(backup_path(), ignored);
  }

  fs::path credentials() const { return ext_->home() / ".claude/.credentials.json"; }
  // A credentials file in the workspace, or (`stuck`) one that removal cannot take away.
  void place_credentials(bool stuck) {
    fs::create_directories(credentials().parent_path());
    if (stuck) {
      fs::create_directories(credentials());
      write_file(credentials() / "inside", "x");
    } else {
      write_file(credentials(), R"({"claudeAiOauth":{"accessToken":"in-the-workspace"}})");
    }
    workspace::testing::TestMachine::shared().hand_over(ext_->home());
  }
  std::vector<std::string> exec_commands() const {
    std::vector<std::string> out;
    for (const json& request : ext_->requests_to("/exec")) out.push_back(request["body"].value("command", ""));
    return out;
  }
  std::size_t commands_sent(const std::string& name) const {
    std::size_t n = 0;
    for (const json& request : ext_->requests_to("/command")) n += request["body"].value("command", "") == name;
    return n;
  }
  std::string log() const { return env_.log(); }

  std::vector<webview::FrameEval> answer(const std::string& script) {
    std::lock_guard lock(mutex_);
    if (script == "location.href") return frames_.located();
    if (script == claude_panel_ready_js()) {
      ++readiness_probes_;
      const bool ready = panel_ == Panel::open ||
                         (panel_ == Panel::opens_on_command && commands_sent("claude-vscode.editor.open") > opens_before_);
      if (ready) return {frames_.workbench(""), frames_.panel("ready-input")};
      return {frames_.workbench("")};
    }
    return {};
  }
  void panel(Panel how) {
    const std::size_t opens = commands_sent("claude-vscode.editor.open");
    std::lock_guard lock(mutex_);
    panel_ = how;
    opens_before_ = opens;
  }
  int readiness_probes() {
    std::lock_guard lock(mutex_);
    return readiness_probes_;
  }

  std::mutex mutex_;
  testing::ClaudeEditorFrames frames_;
  Panel panel_ = Panel::open;
  std::size_t opens_before_ = 0;  // the panel's open commands before the present answer was set
  int readiness_probes_ = 0;
  test::ScriptedFrameBus bus_{[this](const std::string& script) { return answer(script); }};
  // The owner the credentials reopen and check: its ladder's pauses a millisecond.
  static ClaudePanel::Options quick() {
    return {.panel = ClaudePanelTiming{.settle = std::chrono::milliseconds(1),
                                       .activity_settle = std::chrono::milliseconds(1)}};
  }
  // The sign-in check's reads: the tool says signed in; nothing else is there.
  ClaudePanel claude_panel_{{.clock = base::system_clock(),
                             .run = [](const std::string& command) -> workspace::ExecResult {
                               if (command == kClaudeStatusCommand) {
                                 return std::string(R"({"loggedIn":true,"email":"a@b.c"})");
                               }
                               return std::unexpected(std::string("exit 1: "));
                             },
                             .runner = td::workspace::testing::new_test_runner(td::base::system_clock()), .frames = td::test::installed_frame_bus(), .extension = td::ai::process_extension_client()},
                            quick()};
};

TEST_F(ClaudeCredentials, WipeStepsFollowTheWorkspaceAnswerTheHostCopyAndTheReload) {
  enum class Backup { absent, file, stuck };
  // The workspace's credentials file as the wipe finds it, or an answer the exec route gives instead.
  enum class Creds { absent, file, stuck, answered };
  struct Case {
    const char* name;
    Creds creds;
    json exec_answer;  // with Creds::answered: the route's answer body
    Backup backup;
    bool wipe_backup;
    Panel panel;
    bool ok;
    json first;
    json second;
    json third;
  };
  const json kRemoveVia = "workspace machine Velk-Workspace (velk)";
  const json kept = {{"step", "host backup kept"},
                     {"ok", true},
                     {"detail",
                      "wipe_backup=false: replay-claude-credentials.json left in place; reinject-claude-creds can still "
                      "restore it"}};
  auto host = [](bool ok, const char* detail) {
    return json{{"step", "remove host backup replay-claude-credentials.json"},
                {"ok", ok},
                {"detail", detail},
                {"via", "host ~/.config/tessaren-desktop"}};
  };
  auto removed = [&](bool ok, const char* detail) {
    return json{{"step", "remove workspace ~/.claude/.credentials.json"},
                {"ok", ok},
                {"detail", detail},
                {"via", kRemoveVia}};
  };
  auto reload = [](bool ok, const char* via) {
    return json{{"step", "reload Claude panel (idempotent) → logged-out screen"},
                {"ok", ok},
                {"detail", std::string("opened_via=") + via},
                {"via", "claude_ensure_open()"}};
  };
  auto exec_body = [](int code, const char* out) {
    return json{{"status", 200}, {"body", json{{"stdout", out}, {"stderr", ""}, {"exitCode", code}}.dump()}};
  };
  const Case cases[] = {
      {"file already gone, no backup", Creds::absent, nullptr, Backup::absent, true, Panel::open, true,
       removed(true, "GONE"), host(true, "no backup present"), reload(true, "already-open")},
      {"file and backup deleted", Creds::file, nullptr, Backup::file, true, Panel::open, true, removed(true, "GONE"),
       host(true, "deleted"), reload(true, "already-open")},
      {"backup kept, a padded answer", Creds::answered, exec_body(0, "  GONE  \n"), Backup::file, false, Panel::open,
       true, removed(true, "GONE"), kept, reload(true, "already-open")},
      {"rm failed", Creds::stuck, nullptr, Backup::absent, true, Panel::open, false, removed(false, "FAIL"),
       host(true, "no backup present"), reload(true, "already-open")},
      {"exec failed: no via, detail unchanged", Creds::answered, exec_body(1, ""), Backup::file, true, Panel::open,
       false,
       json{{"step", "remove workspace ~/.claude/.credentials.json"}, {"ok", false}, {"detail", "exit 1: "}},
       host(true, "deleted"), reload(true, "already-open")},
      {"backup cannot be deleted", Creds::absent, nullptr, Backup::stuck, true, Panel::open, false,
       removed(true, "GONE"), host(false, "delete FAILED"), reload(true, "already-open")},
      {"reload failed alone", Creds::absent, nullptr, Backup::absent, true, Panel::never, true, removed(true, "GONE"),
       host(true, "no backup present"), reload(false, "-")},
      {"reload through the panel's command", Creds::file, nullptr, Backup::absent, true, Panel::opens_on_command, true,
       removed(true, "GONE"), host(true, "no backup present"), reload(true, "extension-command")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clean();
    std::error_code ignored;
    fs::remove_all(ext_->home() / ".claude", ignored);
    if (c.creds == Creds::file || c.creds == Creds::stuck) place_credentials(c.creds == Creds::stuck);
    if (c.creds == Creds::answered) ext_->behave("/exec", c.exec_answer);
    if (c.backup == Backup::file) write_file(replay_path(), R"({"claudeAiOauth":{"accessToken":"t"}})");
    if (c.backup == Backup::stuck) {
      // A folder with something in it is a host copy that removal cannot take away.
      fs::create_directories(replay_path());
      write_file(replay_path() / "inside", "x");
    }
    panel(c.panel);
    const int probes = readiness_probes();
    const std::size_t execs = exec_commands().size();
    const json answer = run_on_tasks(claude_wipe_creds(claude_panel_, c.wipe_backup));
    if (c.creds == Creds::answered) ext_->behave("/exec");
    EXPECT_EQ(answer["ok"], c.ok);
    EXPECT_EQ(answer["wiped_backup"], c.wipe_backup);
    ASSERT_EQ(answer["steps"].size(), 3u) << answer.dump();
    EXPECT_EQ(answer["steps"][0], c.first);
    EXPECT_EQ(answer["steps"][1], c.second);
    EXPECT_EQ(answer["steps"][2], c.third);
    EXPECT_EQ(fs::exists(replay_path()), c.backup != Backup::absent && (c.backup == Backup::stuck || !c.wipe_backup));
    if (c.creds != Creds::answered) {
      EXPECT_EQ(fs::exists(credentials()), c.creds == Creds::stuck);
    }
    EXPECT_EQ(answer.size(), 3u);
    // One command in the workspace, and the panel asked again.
    const auto commands = exec_commands();
    ASSERT_EQ(commands.size(), execs + 1);
    EXPECT_EQ(commands.back(), std::string(kCredentialsWipeCommand));
    EXPECT_GT(readiness_probes(), probes);
  }
}

TEST_F(ClaudeCredentials, WipeAndRestoreLeaveTheRememberedSignInAnswerToAgeOut) {
  // The signed-in answer is kept for its 30 seconds whatever happens to the credentials meanwhile
  // (its aging out is the sign-in check's test).
  std::string status = R"({"loggedIn":true,"email":"a@b"})";
  int status_runs = 0;
  const ClaudePanel counted({.clock = base::system_clock(),
                             .run = [&](const std::string& command) -> workspace::ExecResult {
                               if (command != kClaudeStatusCommand) return std::unexpected(std::string("exit 1: "));
                               ++status_runs;
                               return status;
                             },
                             .runner = td::workspace::testing::new_test_runner(td::base::system_clock()), .frames = td::test::installed_frame_bus(), .extension = td::ai::process_extension_client()},
                            quick());
  claude_auth_cache_clear();
  EXPECT_EQ((*run_on_tasks(claude_auth_status_cli(counted)))["loggedIn"], true);
  EXPECT_EQ(status_runs, 1);

  status = R"({"loggedIn":false})";
  run_on_tasks(claude_wipe_creds(counted, true));
  EXPECT_EQ((*run_on_tasks(claude_auth_status_cli(counted)))["loggedIn"], true);
  ASSERT_TRUE(run_on_tasks(write_workspace_credentials(counted.runner(), "{}", true)));
  EXPECT_EQ((*run_on_tasks(claude_auth_status_cli(counted)))["loggedIn"], true);
  EXPECT_EQ(status_runs, 1);
  claude_auth_cache_clear();
}

TEST(ClaudeCredentialsWrite, TheCommandTakesTheCredentialsOnStandardInputIntoAnOwnerOnlyFile) {
  // The line runs in a real shell here, with HOME pointing at a scratch folder.
  char pattern[] = "/tmp/td-creds-home-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path home = pattern;
  const std::string secret = "{\"claudeAiOauth\":{\"accessToken\":\"sk-ant-o'at\\\\01\",\"x\":\"$(id)\"}}\n";
  for (const bool report : {false, true}) {
    const std::string command = credentials_write_command(report);
    EXPECT_EQ(command.find("accessToken"), std::string::npos);
    base::ChildLaunch launch{.argv = {"bash", "-c", command}};
    launch.env = {{"HOME", home.string()}};
    launch.stdin_data = secret;
    auto done = base::run(launch, std::chrono::seconds(20));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->exit_code, 0) << done->err;
    EXPECT_EQ(done->out, report ? std::to_string(secret.size()) + "\n" : "");
    std::ifstream in(home / ".claude/.credentials.json", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), secret);
    struct stat info {};
    ASSERT_EQ(::stat((home / ".claude/.credentials.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Only the credentials file is left: the temporary one was renamed over it.
    EXPECT_EQ(std::distance(fs::directory_iterator(home / ".claude"), fs::directory_iterator()), 1);
  }
  fs::remove_all(home);
}

class ClaudeCredentialRoutes : public ClaudeCredentials {
 protected:
  void SetUp() override {
    ClaudeCredentials::SetUp();
    install_claude_credential_routes(claude_panel_);
  }

  json post(const std::string& target, std::optional<std::string> body = std::nullopt) {
    const test::Reply reply = harness_.send("POST", target, std::move(body));
    EXPECT_EQ(reply.status, 200) << target << " " << reply.body;
    json answer = reply.json();
    if (answer.is_object()) answer.erase("_safety");
    return answer;
  }

  test::DispatchHarness harness_;
};

TEST_F(ClaudeCredentialRoutes, WipeIsHeldBackUnconfirmedAndKeepsTheHostCopyOnlyForFalse) {
  write_file(replay_path(), "{}");
  const test::Reply blind = harness_.send("POST", "/claude/wipe-creds", "{}");
  EXPECT_EQ(blind.status, 409);
  EXPECT_EQ(blind.json()["error"], "confirmation_required");
  EXPECT_TRUE(exec_commands().empty());
  EXPECT_TRUE(fs::exists(replay_path()));

  const json kept = post("/claude/wipe-creds?confirm=1", R"({"backup":false})");
  EXPECT_EQ(kept["wiped_backup"], false);
  EXPECT_EQ(kept["steps"][1]["step"], "host backup kept");
  EXPECT_TRUE(fs::exists(replay_path()));
  EXPECT_EQ(kept["_hints"]["related"],
            json({"/claude/auth-status", "/demo/run {action:reinject-claude-creds}", "/claude/detect-state"}));
  EXPECT_EQ(kept["_hints"]["note"],
            "Removes the in-workspace ~/.claude/.credentials.json (always); backup=true (default) ALSO removes the "
            "host replay-claude-credentials.json so reinject can't restore. Then reloads Claude → sign-in screen. "
            "backup=false keeps the host backup. No undo.");

  for (std::optional<std::string> body : {std::optional<std::string>(), std::optional<std::string>("not json"),
                                          std::optional<std::string>(R"({"backup":"false"})"),
                                          std::optional<std::string>(R"({"backup":0})")}) {
    write_file(replay_path(), "{}");
    const json wiped = post("/claude/wipe-creds?confirm=1", body);
    EXPECT_EQ(wiped["ok"], true) << body.value_or("(none)");
    EXPECT_EQ(wiped["wiped_backup"], true);
    ASSERT_EQ(wiped["steps"].size(), 3u);
    EXPECT_EQ(wiped["steps"][1]["detail"], "deleted");
    EXPECT_FALSE(fs::exists(replay_path()));
  }
}

TEST_F(ClaudeCredentialRoutes, TheDemoToolbarsWipeIsTheSameWipeBehindTheSameGate) {
  // The driver's wipe reopens and checks the fixture's panel, as the route's does.
  const ClaudeChats chats({.clock = base::system_clock(), .frames = td::test::installed_frame_bus(), .extension = td::ai::process_extension_client()});
  demo::DemoDriver driver({.calls = demo::program_demo_calls(claude_panel_),
                           .clock = base::system_clock(),
                           .panel = claude_panel_,
                           .chats = chats});
  demo::install_demo_routes(driver);
  write_file(replay_path(), "{}");
  const test::Reply blind = harness_.send("POST", "/demo/run", R"({"action":"wipe-creds"})");
  EXPECT_EQ(blind.status, 409);
  EXPECT_EQ(blind.json()["error"], "confirmation_required");
  EXPECT_TRUE(exec_commands().empty());
  EXPECT_TRUE(fs::exists(replay_path()));

  const json wiped = post("/demo/run?confirm=1", R"({"action":"wipe-creds"})");
  EXPECT_EQ(wiped["ok"], true) << wiped.dump();
  EXPECT_EQ(wiped["action"], "wipe-creds");
  ASSERT_EQ(wiped["steps"].size(), 3u) << wiped.dump();
  EXPECT_EQ(wiped["steps"][0]["detail"], "GONE");
  EXPECT_EQ(wiped["steps"][1]["detail"], "deleted");
  EXPECT_EQ(wiped["steps"][2]["step"], "reload Claude panel (idempotent) → logged-out screen");
  EXPECT_FALSE(fs::exists(replay_path()));
}

TEST_F(ClaudeCredentialRoutes, TheWipeGateServesAnotherRouteTheSameWay) {
  auto request = [](std::string target, std::optional<std::string> origin) {
    net::Request r;
    r.method = "POST";
    r.target = std::move(target);
    if (origin) r.headers.add("origin", *origin);
    return r;
  };
  const auto refused = demo::demo_wipe_refusal(request("/demo/run", std::nullopt), "wipe-creds");
  ASSERT_TRUE(refused);
  const json& body = *refused;
  EXPECT_EQ(body["error"], "confirmation_required");
  EXPECT_EQ(body["ok"], false);
  EXPECT_NE(body["_safety"]["warning"].get<std::string>().find("POST /demo/run DESTROYS the user's Claude sign-in"),
            std::string::npos);
  EXPECT_NE(body["_safety"]["confirm"].get<std::string>().find("POST /demo/run?confirm=1"), std::string::npos);
  for (const char* unconfirmed : {"/demo/run?confirm=0", "/demo/run?confirmed=1", "/demo/run?x=confirm=1"}) {
    EXPECT_TRUE(demo::demo_wipe_refusal(request(unconfirmed, std::nullopt), "wipe-creds")) << unconfirmed;
  }
  EXPECT_FALSE(demo::demo_wipe_refusal(request("/demo/run?x=1&confirm=yes", std::nullopt), "wipe-creds"));
  EXPECT_FALSE(demo::demo_wipe_refusal(request("/demo/run?confirm=1", std::nullopt), "wipe-creds"));
  EXPECT_FALSE(demo::demo_wipe_refusal(request("/demo/run", std::string(net::kShellPageSchemeOrigin)), "wipe-creds"));
  EXPECT_TRUE(demo::demo_wipe_refusal(request("/demo/run", std::string("http://127.0.0.1:9")), "wipe-creds"));
}

TEST_F(ClaudeCredentialRoutes, InjectFeedsTheHostCopyOnStandardInputAndNeverShowsIt) {
  // Backslashes and quotes arrive as they were saved.
  const std::string saved =
      "{\"claudeAiOauth\":{\"accessToken\":\"sk-ant-oat01-Q'uo\\\\te\",\"expiresAt\":1}}\n";
  write_file(backup_path(), saved);
  write_file(replay_path(), R"({"claudeAiOauth":{"accessToken":"the-replay-copy"}})");
  const json answer = post("/claude/inject-creds", R"({"ignored":true})");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["action"], "injected credentials from host backup");
  EXPECT_EQ(answer["write_result"], "");
  // The sign-in check's verdict after the write, as the tool in the workspace gave it.
  json check = answer["auth_check"];
  EXPECT_TRUE(check.contains("duration_ms")) << check.dump();
  check.erase("duration_ms");
  EXPECT_EQ(check, json({{"ok", true},
                         {"authenticated", true},
                         {"has_token", true},
                         {"token_valid", true},
                         {"token_expired", false},
                         {"email", "a@b.c"},
                         {"subscription_type", nullptr},
                         {"auth_method", nullptr},
                         {"file_exists", true},
                         {"source", "claude auth status --json"}}));
  EXPECT_EQ(answer["_hints"]["related"], json({"/claude/trigger-auth", "/claude/status", "/claude/start-auth"}));
  // One helper run, the command line without the credentials, which arrive byte for byte in an
  // owner-only file.
  const std::string line = "-d Velk-Workspace -u velk -- bash -lc " + credentials_write_command(false);
  ASSERT_EQ(env_.helper_calls(), std::vector<std::string>{line});
  EXPECT_EQ(read_file(credentials()), saved);
  EXPECT_EQ(fs::status(credentials()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(answer.dump().find("sk-ant"), std::string::npos);
  EXPECT_EQ(log().find("sk-ant"), std::string::npos);
  EXPECT_EQ(fs::exists(backup_path()), true);  // the host copy is never changed

  // Without the backup file the replay copy stands in.
  fs::remove(backup_path());
  EXPECT_EQ(post("/claude/inject-creds")["ok"], true);
  EXPECT_EQ(env_.helper_calls().back(), line);
  EXPECT_EQ(read_file(credentials()), R"({"claudeAiOauth":{"accessToken":"the-replay-copy"}})");

  env_.respond("echo '  mktemp: failed' >&2; exit 1\n");
  const json failed = post("/claude/inject-creds");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["write_result"], "exit Some(1): mktemp: failed");
}

TEST_F(ClaudeCredentialRoutes, InjectRefusesAMissingOrTokenlessHostCopyBeforeTouchingTheWorkspace) {
  const json none = post("/claude/inject-creds");
  EXPECT_EQ(none,
            json({{"ok", false}, {"error", "No saved credentials on host disk"}, {"path", replay_path().string()}}));

  write_file(backup_path(), R"({"claudeAiOauth":{"refreshToken":"r"}})");
  write_file(replay_path(), R"({"claudeAiOauth":{"accessToken":"a"}})");  // a present backup is not passed over
  const json tokenless = post("/claude/inject-creds");
  EXPECT_EQ(tokenless,
            json({{"ok", false}, {"error", "No saved credentials on host disk"}, {"path", backup_path().string()}}));
  EXPECT_TRUE(env_.helper_calls().empty());
}

TEST_F(ClaudeCredentialRoutes, ConfigResetRemovesExactlyTheFourFilesOnlyWhenConfirmedAndNotRehearsed) {
  const std::vector<std::string> reset = {"tessaren-session.txt", "container-name.txt", "zoom.txt",
                                          "setup-progress.json"};
  const std::vector<std::string> others = {"replay-session.txt", "ports.json", "setup-flags.json"};
  auto lay_out = [&] {
    for (const auto& name : reset) write_file(base::dirs_path(name), "x");
    for (const auto& name : others) write_file(base::dirs_path(name), "{}");
  };
  auto present = [&](const std::vector<std::string>& names) {
    std::vector<std::string> found;
    for (const auto& name : names) {
      if (fs::exists(base::dirs_path(name))) found.push_back(name);
    }
    return found;
  };
  lay_out();
  const std::size_t log_start = log().size();
  auto logged_reset = [&] {
    return log().find("[control] Resetting all TD config", log_start) != std::string::npos;
  };

  const test::Reply blind = harness_.send("POST", "/config-reset", "{}");
  EXPECT_EQ(blind.status, 409);
  EXPECT_EQ(blind.json()["error"], "confirmation_required");
  EXPECT_EQ(present(reset), reset);

  const json rehearsal = post("/config-reset?confirm=1", R"({"dry_run":true})");
  EXPECT_EQ(rehearsal,
            json({{"ok", true},
                  {"dry_run", true},
                  {"would", "Delete tessaren-session.txt, container-name.txt, zoom.txt, setup-progress.json"},
                  {"_hints",
                   {{"danger", "MEDIUM. Deletes session token, container name, zoom level, setup progress."},
                    {"ai_testing", "Use dry_run:true for safe testing."},
                    {"os_dialogs", "None."},
                    {"recovery", "Restart TD and re-authenticate."},
                    {"related", {"/virgin-reset", "/setup/run-all"}}}}}));
  EXPECT_EQ(present(reset), reset);
  EXPECT_FALSE(logged_reset());

  // Only the boolean true rehearses; an empty body, one that is not JSON and the text "true" reset.
  for (std::optional<std::string> body : {std::optional<std::string>(), std::optional<std::string>("not json"),
                                          std::optional<std::string>(R"({"dry_run":"true"})"),
                                          std::optional<std::string>(R"({"dry_run":false,"path":"../x"})")}) {
    lay_out();
    const json answer = post("/config-reset?confirm=1", body);
    EXPECT_EQ(answer["ok"], true) << body.value_or("(none)");
    EXPECT_EQ(answer["message"], "Config reset");
    EXPECT_EQ(answer["_hints"]["danger"],
              "MEDIUM. Deletes session token, container name, zoom level, setup progress. TD will need re-login.");
    EXPECT_EQ(answer["_hints"]["os_dialogs"], "None.");
    EXPECT_TRUE(answer["_hints"]["ai_testing"].is_string());
    EXPECT_TRUE(present(reset).empty()) << body.value_or("(none)");
    EXPECT_EQ(present(others), others);
  }
  EXPECT_TRUE(logged_reset());

  // Nothing left to delete is still a reset.
  EXPECT_EQ(post("/config-reset?confirm=1")["ok"], true);

  // A file that stays is reported, and the others still go.
  lay_out();
  fs::remove(base::dirs_path("zoom.txt"));
  fs::create_directories(base::dirs_path("zoom.txt") / "inside");
  const json stuck = post("/config-reset?confirm=1");
  EXPECT_EQ(stuck["ok"], false);
  EXPECT_EQ(stuck["not_deleted"], json({"zoom.txt"}));
  EXPECT_EQ(stuck["error"].get<std::string>().rfind("Config reset incomplete: could not delete zoom.txt (", 0), 0u)
      << stuck.dump();
  EXPECT_EQ(present(reset), std::vector<std::string>{"zoom.txt"});
  fs::remove_all(base::dirs_path("zoom.txt"));
  for (const auto& name : others) fs::remove(base::dirs_path(name));
}

}  // namespace
}  // namespace td::ai
