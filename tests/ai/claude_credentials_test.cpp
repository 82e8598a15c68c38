// The Claude credential wipe and restore with the workspace scripted: the wipe's three steps for
// each workspace answer and host copy, the forgotten sign-in answer, the restore's byte-exact
// standard input, and both routes with the wipe's confirmation gate over the real control server.

#include "ai/claude/claude_credentials.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_credential_routes.h"
#include "ai/claude/claude_signin.h"
#include "ai/demo/demo_routes.h"
#include "base/child_process.h"
#include "base/dirs.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "control/dispatch_harness.h"
#include "net/origins.h"
#include "ai/demo/demo_routes.h"
#include "support/run_on_tasks.h"

namespace td::ai {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using td::test::run_on_tasks;

// The workspace and the panel as the credential operations see them, recorded.
struct FakeWorkspace {
  std::mutex mutex;
  workspace::ExecResult wipe_answer = std::string("GONE\n");
  workspace::ExecResult write_answer = std::string("");
  json opened = json{{"ok", true}, {"opened_via", "already-open"}};
  json check = json{{"ok", true}, {"authenticated", true}, {"has_token", true}, {"token_expired", false}};
  std::vector<std::string> commands;
  std::vector<std::pair<std::string, std::string>> fed;  // command, standard input
  int opens = 0;

  ClaudeCredentialParts parts() {
    ClaudeCredentialParts p;
    p.exec = [this](std::string command) -> boost::asio::awaitable<workspace::ExecResult> {
      std::lock_guard lock(mutex);
      commands.push_back(command);
      co_return wipe_answer;
    };
    p.exec_with_input = [this](std::string command,
                               std::string input) -> boost::asio::awaitable<workspace::ExecResult> {
      std::lock_guard lock(mutex);
      fed.emplace_back(command, input);
      co_return write_answer;
    };
    p.ensure_open = [this]() -> boost::asio::awaitable<json> {
      ++opens;
      co_return opened;
    };
    p.auth_check = [this]() -> boost::asio::awaitable<json> { co_return check; };
    return p;
  }
};

fs::path replay_path() { return base::dirs_path(kReplayCredentialsFile); }
fs::path backup_path() { return base::dirs_path(kCredentialsBackupFile); }

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class ClaudeCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    clean();
  }
  void TearDown() override { clean(); }
  static void clean() {
    std::error_code ignored;
    fs::remove_all(replay_path(), ignored);
    fs::remove_all(backup_path(), ignored);
  }

  FakeWorkspace workspace_;
  base::ScopedInstall<ClaudeCredentialParts> parts_{claude_credential_parts(), workspace_.parts()};
};

TEST_F(ClaudeCredentials, WipeStepsFollowTheWorkspaceAnswerTheHostCopyAndTheReload) {
  enum class Backup { absent, file, stuck };
  struct Case {
    const char* name;
    workspace::ExecResult workspace;
    Backup backup;
    bool wipe_backup;
    json opened;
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
  const json open_ok = {{"ok", true}, {"opened_via", "already-open"}};
  const Case cases[] = {
      {"file already gone, no backup", std::string("GONE\n"), Backup::absent, true, open_ok, true,
       removed(true, "GONE"), host(true, "no backup present"), reload(true, "already-open")},
      {"backup deleted", std::string("  GONE  \n"), Backup::file, true, open_ok, true, removed(true, "GONE"),
       host(true, "deleted"), reload(true, "already-open")},
      {"backup kept", std::string("GONE"), Backup::file, false, open_ok, true, removed(true, "GONE"), kept,
       reload(true, "already-open")},
      {"rm failed", std::string("FAIL\n"), Backup::absent, true, open_ok, false, removed(false, "FAIL"),
       host(true, "no backup present"), reload(true, "already-open")},
      {"exec failed: no via, detail unchanged", std::unexpected(std::string("exit 1: workspace stopped ")),
       Backup::file, true, open_ok, false,
       json{{"step", "remove workspace ~/.claude/.credentials.json"}, {"ok", false},
            {"detail", "exit 1: workspace stopped "}},
       host(true, "deleted"), reload(true, "already-open")},
      {"backup cannot be deleted", std::string("GONE"), Backup::stuck, true, open_ok, false, removed(true, "GONE"),
       host(false, "delete FAILED"), reload(true, "already-open")},
      {"reload failed alone", std::string("GONE"), Backup::absent, true, json{{"ok", false}, {"opened_via", 3}}, true,
       removed(true, "GONE"), host(true, "no backup present"), reload(false, "-")},
      {"reload answered nothing", std::string("GONE"), Backup::absent, true, json(nullptr), true,
       removed(true, "GONE"), host(true, "no backup present"), reload(false, "-")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clean();
    if (c.backup == Backup::file) write_file(replay_path(), R"({"claudeAiOauth":{"accessToken":"t"}})");
    if (c.backup == Backup::stuck) {
      // A folder with something in it is a host copy that removal cannot take away.
      fs::create_directories(replay_path());
      write_file(replay_path() / "inside", "x");
    }
    workspace_.wipe_answer = c.workspace;
    workspace_.opened = c.opened;
    const json answer = run_on_tasks(claude_wipe_creds(c.wipe_backup));
    EXPECT_EQ(answer["ok"], c.ok);
    EXPECT_EQ(answer["wiped_backup"], c.wipe_backup);
    ASSERT_EQ(answer["steps"].size(), 3u) << answer.dump();
    EXPECT_EQ(answer["steps"][0], c.first);
    EXPECT_EQ(answer["steps"][1], c.second);
    EXPECT_EQ(answer["steps"][2], c.third);
    EXPECT_EQ(fs::exists(replay_path()), c.backup != Backup::absent && (c.backup == Backup::stuck || !c.wipe_backup));
    EXPECT_EQ(answer.size(), 3u);
  }
  EXPECT_EQ(workspace_.commands.back(), std::string(kCredentialsWipeCommand));
  EXPECT_EQ(workspace_.opens, int(std::size(cases)));
}

TEST_F(ClaudeCredentials, WipeAndRestoreForgetTheRememberedSignInAnswer) {
  std::string status = R"({"loggedIn":true,"email":"a@b"})";
  int status_runs = 0;
  base::ScopedInstall<ClaudeSigninWorkspace> signin(claude_signin_workspace(), [&](ClaudeSigninWorkspace& w) {
    w.run = [&](const std::string& command) -> workspace::ExecResult {
      if (command != kClaudeStatusCommand) return std::unexpected(std::string("exit 1: "));
      ++status_runs;
      return status;
    };
  });
  claude_auth_cache_clear();
  EXPECT_EQ((*run_on_tasks(claude_auth_status_cli()))["loggedIn"], true);
  EXPECT_EQ((*run_on_tasks(claude_auth_status_cli()))["loggedIn"], true);
  EXPECT_EQ(status_runs, 1);  // the signed-in answer is remembered

  status = R"({"loggedIn":false})";
  run_on_tasks(claude_wipe_creds(true));
  EXPECT_EQ((*run_on_tasks(claude_auth_status_cli()))["loggedIn"], false);
  EXPECT_EQ(status_runs, 2);

  status = R"({"loggedIn":true})";
  EXPECT_EQ((*run_on_tasks(claude_auth_status_cli()))["loggedIn"], true);
  status = R"({"loggedIn":false})";
  ASSERT_TRUE(run_on_tasks(write_workspace_credentials("{}", true)));
  EXPECT_EQ((*run_on_tasks(claude_auth_status_cli()))["loggedIn"], false);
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
    install_claude_credential_routes();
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
  EXPECT_TRUE(workspace_.commands.empty());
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
  demo::install_demo_routes();
  write_file(replay_path(), "{}");
  const test::Reply blind = harness_.send("POST", "/demo/run", R"({"action":"wipe-creds"})");
  EXPECT_EQ(blind.status, 409);
  EXPECT_EQ(blind.json()["error"], "confirmation_required");
  EXPECT_TRUE(workspace_.commands.empty());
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
  EXPECT_EQ(answer["auth_check"], workspace_.check);
  EXPECT_EQ(answer["_hints"]["related"], json({"/claude/trigger-auth", "/claude/status", "/claude/start-auth"}));
  ASSERT_EQ(workspace_.fed.size(), 1u);
  EXPECT_EQ(workspace_.fed[0].first, credentials_write_command(false));
  EXPECT_EQ(workspace_.fed[0].second, saved);
  EXPECT_EQ(answer.dump().find("sk-ant"), std::string::npos);
  EXPECT_EQ(test::log_text().find("sk-ant"), std::string::npos);
  EXPECT_EQ(fs::exists(backup_path()), true);  // the host copy is never changed

  // Without the backup file the replay copy stands in.
  fs::remove(backup_path());
  EXPECT_EQ(post("/claude/inject-creds")["ok"], true);
  EXPECT_EQ(workspace_.fed.back().second, R"({"claudeAiOauth":{"accessToken":"the-replay-copy"}})");

  workspace_.write_answer = std::unexpected(std::string("exit 1: mktemp: failed"));
  const json failed = post("/claude/inject-creds");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["write_result"], "exit 1: mktemp: failed");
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
  EXPECT_TRUE(workspace_.fed.empty());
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
  const std::size_t log_start = test::log_text().size();
  auto logged_reset = [&] {
    return test::log_text().find("[control] Resetting all TD config", log_start) != std::string::npos;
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
