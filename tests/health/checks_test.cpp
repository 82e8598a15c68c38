// The named checks against a fake workspace (the root helper answers each command by a text it
// holds) and against loopback stand-ins of code-server and the local proxy.

#include <gtest/gtest.h>

#include "base/child_process.h"
#include "health/checks/checks.h"
#include "health_surroundings.h"
#include "shell/temp_dir.h"
#include "support/test_clock.h"

namespace td::health {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::answer_commands;
using testing::CodeServer;
using testing::Rule;
using testing::write_file;
using workspace::testing::ScopedEnv;
using testing::FakeWorkspace;

// One row of the table: the fake workspace gets the rules, the check runs once, and its record is
// held against the last two fields. A row thus needs no code of its own, and a new case is a new
// row.
struct Case {
  const char* name;
  // A plain function pointer, so a check fits a row only as a free function that takes the clock
  // and returns its record.
  json (*check)(const base::Clock&);
  std::vector<Rule> rules;
  json expected;  // members the record must have, with these values
  // Members the record must not have at all. It is empty by default, so rows that have nothing to
  // rule out can leave it off.
  std::vector<std::string> absent = {};
};

// Compares only the members a row lists, so further top-level members in the record pass
// unnoticed. A listed value is compared whole, however: a "details" object with one member more
// than expected fails.
void expect_record(const Case& c, const json& record) {
  for (auto it = c.expected.begin(); it != c.expected.end(); ++it) {
    // A missing member is read as null instead of throwing. An expected nullptr, as in the row of
    // the relay that answers text, is therefore met by a null member and by an absent one.
    EXPECT_EQ(record.value(it.key(), json()), it.value()) << c.name << ": " << it.key() << " in " << record.dump();
  }
  // This is the way to tell an absent member from a null one, which the comparison above cannot
  // do.
  for (const auto& member : c.absent) EXPECT_FALSE(record.contains(member)) << c.name << ": " << record.dump();
}

class WorkspaceChecks : public ::testing::Test {
 protected:
  // Made anew for each test, so rules and recorded helper calls do not carry over from one test to
  // the next.
  FakeWorkspace env_;
  test::TestClock clock_;
};

// Runs the checks on text as a workspace might print it: CRLF ends, mixed case, empty output,
// broken JSON, probes cut short. The wording of messages and errors is compared in full, so a
// change of wording in a check has to be made here too.
TEST_F(WorkspaceChecks, RecordsFollowWhatTheWorkspacePrints) {
  // The piece of the credentials path that the rules go by. The full path is expected only in the
  // record's details.
  const std::string creds = ".credentials.json";
  // The first row in numbers: XVELK_DESKTOP_MODE must not count as VELK_DESKTOP_MODE, the empty
  // VELK_DESKTOP_MODE counts as set, and of the two VELK_FERRIN_URL lines the first wins, giving
  // "f". In the expected JSON, a braced list of pairs that start with a string becomes an object,
  // while two plain strings in braces become an array. That is why "extensions" and "terminal" are
  // arrays.
  const Case cases[] = {
      {"env with CRLF, an empty value, a look-alike and a repeat",
       check_env_vars,
       {{"env", "XVELK_DESKTOP_MODE=1\r\nVELK_FERRIN_URL=f\r\nVELK_TESSAREN_URL=t\r\nVSCODE_PROXY_URI=p\r\n"
                "VELK_DESKTOP_MODE=\r\nVELK_FERRIN_URL=second\r\n"}},
       {{"ok", true},
        {"message", "All 4 required vars set"},
        {"details",
         {{"VELK_DESKTOP_MODE", ""}, {"VELK_FERRIN_URL", "f"}, {"VELK_TESSAREN_URL", "t"}, {"VSCODE_PROXY_URI", "p"}}}}},
      {"env missing two",
       check_env_vars,
       {{"env", "VELK_FERRIN_URL=f\nVELK_TESSAREN_URL=t\nXVELK_DESKTOP_MODE=1"}},
       {{"ok", false}, {"error", "Missing env vars: VSCODE_PROXY_URI, VELK_DESKTOP_MODE"}},
       {"details"}},
      {"extensions in any case",
       check_extensions,
       {{"--list-extensions", "Velk.Velk-Vscode@1.0\r\nAnthropic.Claude-Code\r\n"}},
       {{"ok", true},
        {"message", "velk.velk-vscode + anthropic.claude-code installed"},
        {"details", {{"count", 2}, {"extensions", {"Velk.Velk-Vscode@1.0", "Anthropic.Claude-Code"}}}}}},
      {"extensions missing the bridge",
       check_extensions,
       {{"--list-extensions", "anthropic.claude-code\n"}},
       {{"ok", false}, {"error", "Missing extensions: velk.velk-vscode"}}},
      {"extensions none",
       check_extensions,
       {{"--list-extensions", ""}},
       {{"ok", false}, {"error", "Missing extensions: velk.velk-vscode, anthropic.claude-code"}}},
      {"identity without org",
       check_identity,
       {{"velk-identity.json", R"({"user":"a","repo":"b"})"}},
       {{"ok", true}, {"message", "user=a, repo=b, org="}, {"details", {{"repo", "b"}, {"user", "a"}}}}},
      {"identity with a number for user",
       check_identity,
       {{"velk-identity.json", R"({"user":1,"repo":"b"})"}},
       {{"ok", false}, {"error", "Identity file exists but missing user or repo fields"}}},
      {"identity not JSON",
       check_identity,
       {{"velk-identity.json", "nope"}},
       {{"ok", false}, {"error", "Identity file exists but missing user or repo fields"}}},
      {"identity absent",
       check_identity,
       {},
       {{"ok", true},
        {"message", "Identity established via api-key + session (legacy velk-identity.json not used)"}},
       {"details"}},
      {"claude credentials empty object",
       check_claude_auth,
       {{creds, "{}"}},
       {{"ok", false}, {"error", "Credentials file exists but contains no tokens"}},
       {"signed_in"}},
      {"claude credentials with a token",
       check_claude_auth,
       {{creds, R"({"claudeAiOauth":{}})"}},
       {{"ok", true},
        {"signed_in", true},
        {"details", {{"has_tokens", true}, {"path", "/home/velk/.claude/.credentials.json"}}}}},
      {"claude API key in settings",
       check_claude_auth,
       {{"ANTHROPIC_API_KEY", "KEY"}},
       {{"ok", true}, {"signed_in", true}, {"message", "Signed in to Claude with an API key"}}},
      {"claude not signed in",
       check_claude_auth,
       {{"ANTHROPIC_API_KEY", "NONE"}},
       {{"ok", true},
        {"pending", true},
        {"signed_in", false},
        {"action", {{"label", "Sign in"}, {"ui", "ai-accounts.open"}}}}},
      {"skills without any found",
       check_skills,
       {{"test -f", "EXISTS"}, {"find /home", "0"}, {"command -v velkpkg", "present"}},
       {{"ok", false}, {"error", "Skills not deployed (skills=0, hub SKILL.md=found, velkpkg=present)"}}},
      {"skills with one package",
       check_skills,
       {{"test -f", "EXISTS"}, {"find /home", "12\n"}, {"command -v velkpkg", "missing"}, {"ls -1", "1"}},
       {{"ok", true},
        {"message", "12 skills deployed (1 wiki package)"},
        {"details",
         {{"skill_count", 12}, {"skill_md_exists", true}, {"velkpkg_module_count", 1}, {"velkpkg_present", false}}}}},
      {"relay answering text",
       check_relay,
       {{"8766/health", "up"}},
       {{"ok", true}, {"message", "Relay healthy on :8766 inside container"}, {"details", nullptr}}},
      {"relay empty", check_relay, {{"8766/health", ""}}, {{"ok", false}, {"error", "Relay health check returned empty response"}}},
      {"velk-cli without its path",
       check_velk_cli,
       {{"which velk-cli", "config ok"}},
       {{"ok", false}, {"error", "velk-cli binary not found in PATH"}}},
      {"velk-cli-api saying no errors",
       check_velk_cli_api,
       {{"ferrin status", "no errors"}},
       {{"ok", false}, {"error", "velk-cli ferrin status returned: no errors"}}},
      {"velk-cli-api fine",
       check_velk_cli_api,
       {{"ferrin status", "Status: OK"}},
       {{"ok", true}, {"message", "Ferrin API reachable via velk-cli"}, {"details", {{"output", "Status: OK"}}}}},
      {"claude missing from the path though it answers",
       check_claude_installed,
       {{"which claude", "", 1}, {"claude --version", "2.0.1 (Claude Code)"}},
       {{"ok", false}, {"error", "Claude Code CLI not found in container"}}},
      {"claude installed",
       check_claude_installed,
       {{"which claude", "/usr/bin/claude"}, {"claude --version", "2.0.1 (Claude Code)\nmore"}},
       {{"ok", true}, {"message", "claude 2.0.1 (Claude Code)"}}},
      {"codex only an alias",
       check_codex_terminal,
       {{"command -v codex", "alias codex=x"}},
       {{"ok", true}, {"message", "Codex is not installed in the workspace (nothing to check)"}}},
      {"codex absent",
       check_codex_terminal,
       {{"command -v codex", "", 1}},
       {{"ok", true}, {"message", "Codex is not installed in the workspace (nothing to check)"}}},
      {"codex closing at once",
       check_codex_terminal,
       {{"command -v codex", "/usr/bin/codex\nCODEX-NO-DAEMON\n"},
        {"python3 -", "LAUNCH terminal | CODEX-EXITED rc=1 boom\nLAUNCH typed line | CODEX-RUNS\ncodex-cli 1.2\n"}},
       {{"ok", false},
        {"error", "A Codex terminal closes at once: terminal : exited, rc=1 boom"},
        {"fix",
         "Open Codex as an editor tab instead (Your AIs), or reinstall the Codex CLI in the workspace: npm install -g "
         "--prefix ~/.local @openai/codex"}}},
      {"codex starting",
       check_codex_terminal,
       {{"command -v codex", "/usr/bin/codex\nCODEX-NO-DAEMON\n"},
        {"python3 -", "LAUNCH terminal | CODEX-RUNS\nLAUNCH typed line | CODEX-RUNS\ncodex-cli 1.2\n"}},
       {{"ok", true},
        {"message", "A Codex terminal starts (codex-cli 1.2; /usr/bin/codex --no-daemon)"},
        {"details",
         {{"terminal", {"/usr/bin/codex", "--no-daemon"}}, {"typed_line", std::string(kCodexTypedLine)},
          {"version", "codex-cli 1.2"}}}}},
      {"codex with three launch lines",
       check_codex_terminal,
       {{"command -v codex", "/usr/bin/codex\n"},
        {"python3 -", "LAUNCH a | CODEX-RUNS\nLAUNCH b | CODEX-RUNS\nLAUNCH c | CODEX-RUNS\nv\n"}},
       {{"ok", false}, {"error", "A Codex terminal closes at once: "}}},
      {"codex probe cut short",
       check_codex_terminal,
       {{"command -v codex", "/usr/bin/codex\n"}, {"python3 -", "Traceback: no python\n"}},
       {{"ok", false}, {"error", "Could not check Codex: Traceback: no python"}},
       {"fix"}},
  };
  // All rows run in one test. The expectations do not stop it, so one run shows every row that
  // fails, each by its name.
  for (const Case& c : cases) {
    // Replaces the rules of the row before. The row "identity absent" depends on this: it passes
    // no rules, and the identity text of the earlier rows must no longer be served.
    answer_commands(env_, c.rules);
    expect_record(c, c.check(clock_));
  }
}

// Follows the key from the file to the record and checks that it shows up neither in a helper
// command nor in the result. With "-H @-" curl reads the header from standard input, so the key
// need not stand in the command's arguments.
TEST_F(WorkspaceChecks, TheApiKeyNeverEntersACommand) {
  const std::string key = "sk-secret-0123456789";
  // The probe is answered with FAIL while the key itself can be read, which separates "no key"
  // from "key not validated".
  answer_commands(env_, {{"curl -sf -H @-", "FAIL"}, {"cat /var/run/velk/api-key", key}});
  const json record = check_api_key(clock_);
  // A probe that fails leaves the check ok; only the validation text tells of it.
  EXPECT_EQ(record["ok"], true) << record.dump();
  // The first six and the last four characters are shown. Of the 20 in this key the ten in the
  // middle, "ret-012345", stay hidden.
  EXPECT_EQ(record["details"]["key_preview"], "sk-sec...6789");
  // Only the start and the end of the text are fixed here; what stands between them is left open.
  EXPECT_TRUE(record["details"]["validation"].get<std::string>().starts_with("skipped: ")) << record.dump();
  EXPECT_TRUE(record["details"]["validation"].get<std::string>().ends_with(" unreachable or rejected the probe"));
  // Looks through all the commands the helper received, the one that reads the file included.
  for (const auto& call : env_.helper_calls()) EXPECT_EQ(call.find(key), std::string::npos) << call;
  // Covers the whole record, so the key may not slip into a message or a detail beside the preview
  // either.
  EXPECT_FALSE(record.dump().contains(key));

  struct Preview {
    const char* key;
    const char* shown;
  };
  // The two sides of the limit. At ten characters, six plus four would show the whole key, so it
  // becomes "***". At eleven, one character ("6") is hidden and the preview appears.
  for (const Preview& p : {Preview{"0123456789", "***"}, Preview{"0123456789a", "012345...789a"}}) {
    EXPECT_EQ(key_preview(p.key), p.shown);
  }
  // The read succeeds but gives nothing, which is reported differently from a read that fails.
  answer_commands(env_, {{"cat /var/run/velk/api-key", ""}});
  EXPECT_EQ(check_api_key(clock_)["error"], "API key file is empty or missing");
  // With no rules the read itself fails, and the error then carries a reason after the fixed
  // prefix.
  answer_commands(env_, {});
  EXPECT_TRUE(check_api_key(clock_)["error"].get<std::string>().starts_with("Cannot read API key: "));
}

// The probe script itself, run by bash with fake Codex programs: one that exits at once with
// status 1, one that keeps running.
TEST(CodexProbe, TellsAProgramThatExitsFromOneThatRuns) {
  // Holds both fake programs and also serves as HOME, so the probe does not see the Codex settings
  // of whoever runs the test.
  testing_support::TempDir dir;
  fs::create_directories(dir.path() / "bin");
  // Given to the probe by its full path, while the typed line has to find "codex" by name. The two
  // launches therefore reach different programs, and their results can be told apart.
  const fs::path exits = dir.path() / "bin/codex-exits";
  write_file(exits, "#!/bin/sh\necho 'no tty for you' >&2\nexit 1\n");
  // Answers the version question and otherwise stays alive. With exec the shell is replaced by
  // sleep, so no second process is left behind when the probe ends the first.
  write_file(dir.path() / "bin/codex", "#!/bin/sh\ncase \"$*\" in *--version*) echo codex-cli 9.9; exit 0;; esac\nexec sleep 30\n");
  // The kernel starts a script by its path only if the execute bit is set.
  for (const auto& file : {exits, dir.path() / "bin/codex"}) fs::permissions(file, fs::perms::owner_all);
  base::ChildLaunch launch;
  launch.argv = {"bash", "-c", codex_terminal_probe(exits.string(), {})};
  // The fake folder comes first, so its "codex" wins over an installed one; the rest of PATH stays
  // for the tools the probe needs.
  launch.env = {{"HOME", dir.path().string()}, {"PATH", (dir.path() / "bin").string() + ":" + std::getenv("PATH")}};
  const auto ran = base::run(launch, std::chrono::seconds(60));
  // Stops the test here, as the lines below read the output of a run that must exist.
  ASSERT_TRUE(ran && ran->success()) << (ran ? ran->out + ran->err : ran.error());
  const auto lines = workspace::testing::lines(ran->out);
  // An assertion and not an expectation, because both lines are indexed next.
  ASSERT_EQ(lines.size(), 2u) << ran->out;  // the version line of a program that exits is empty
  // The exit status and what the program wrote to its error output arrive together on the launch's
  // one line.
  EXPECT_EQ(lines[0], "LAUNCH terminal | CODEX-EXITED rc=1 no tty for you") << ran->out;
  EXPECT_EQ(lines[1], "LAUNCH typed line | CODEX-RUNS") << ran->out;
}

class HostChecks : public ::testing::Test {
 protected:
  void SetUp() override { CodeServer::get(); }  // the test's port set, not this host's
  void TearDown() override { CodeServer::get().answer(nullptr); }
  test::TestClock clock_;
};

TEST_F(HostChecks, CodeServerAndItsProxiedRelayAreJudgedByTheirAnswers) {
  CodeServer& server = CodeServer::get();
  // The port is known only at run time, so the expected messages are put together from it.
  const std::string port = std::to_string(server.port());

  // The same 502 passes the port check and fails the code-server check: the first does not go by
  // the HTTP status.
  server.answer_status(502);
  EXPECT_EQ(check_ports(clock_)["ok"], true);
  EXPECT_EQ(check_code_server(clock_)["error"], "Unexpected status 502 from code-server on :" + port);
  // A redirect counts as a working code-server, and the message gives the status as it came.
  server.answer_status(302);
  EXPECT_EQ(check_code_server(clock_)["message"], "302 on :" + port);

  // Only the relay's health path gets an answer. The check must then report a relay that is up
  // while its ping fails.
  server.answer([](const std::string& request) -> std::optional<std::string> {
    const std::string path = test::LoopbackResponder::path_of(request);
    if (path == "/proxy/8766/health") return test::LoopbackResponder::answer(200, "application/json", R"({"version":"3"})");
    return std::nullopt;  // the ping goes unanswered
  });
  const json relay = check_velk_desktop(clock_);
  EXPECT_EQ(relay["ok"], true) << relay.dump();
  EXPECT_EQ(relay["details"]["relay_version"], "3");
  // The answer held a version but no uptime, and the record says so with a null. The ping time
  // below is handled differently: without a ping the member is left out.
  EXPECT_EQ(relay["details"]["relay_uptime"], nullptr);
  EXPECT_EQ(relay["details"]["ping_ok"], false);
  EXPECT_FALSE(relay["details"].contains("ping_roundtrip_ms"));

  server.answer(nullptr);  // drops every connection unanswered
  const json gone = check_velk_desktop(clock_);
  // Without the health answer there is nothing to detail, so the record carries the error alone.
  EXPECT_EQ(gone["error"], "Relay HTTP unreachable via code-server proxy (:" + port + "/proxy/8766/)");
  EXPECT_FALSE(gone.contains("details"));
}

TEST_F(HostChecks, NothingOnTheProxyPortFailsItsChecks) {
  const json webview = check_webview(clock_);
  // Only the prefix is compared, as the rest is the reason for the failed connection.
  EXPECT_TRUE(webview["error"].get<std::string>().starts_with("Cannot reach workspace tab API: ")) << webview.dump();
  EXPECT_EQ(webview["fix"], "Ensure the workspace proxy and SSE connections are working.");
  EXPECT_TRUE(check_sse(clock_)["error"].get<std::string>().starts_with("Cannot reach SSE probe: "));
  const json workspace = check_workspace(clock_);
  // Only the details are judged here, not whether the check passed, since this fixture sets up no
  // fake workspace. The extra parentheses keep the macro from splitting its arguments at the
  // commas inside the braces.
  EXPECT_EQ(workspace["details"], (json{{"distro", "Velk-Workspace"}, {"runtime", "nspawn"}}));
}

}  // namespace
}  // namespace td::health
