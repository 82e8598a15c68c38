// The agent tool jobs, the tools report and the first-run seeds, run where the workspace runs
// them: the stand-in editor extension over loopback HTTP runs their commands (bash and python3
// with HOME at its home and fake npm, uv, pip, curl and code-server first on PATH), and the root
// helper carries the jobs into the tests' machine. The routes go through this build's control
// server.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "ai/mirror/agent_tool_routes.h"
#include "ai/mirror/agent_tools.h"
#include "ai/mirror/hook_ensure.h"
#include "core/ai/thread_settings.h"
#include "base/appdata_fixture.h"
#include "base/child_process.h"
#include "base/clock.h"
#include "base/dirs.h"
#include "base/host_shim.h"
#include "base/tasks.h"
#include "control/dispatch_harness.h"
#include "net/loopback_test_support.h"
#include "core/workspace/exec/editor_exec.h"
#include "workspace/extension_standin.h"
#include "workspace/test_runner.h"

namespace td::ai {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string real_python() {
  auto r = base::run({.argv = {"python3", "-c", "import sys; print(sys.executable)"}});
  return r && r->exit_code == 0 ? std::string(r->out.substr(0, r->out.find('\n'))) : "/usr/bin/python3";
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// The workspace as the tool jobs, the probe and the seeds reach it: the stand-in editor extension
// over loopback HTTP runs their commands in its home, whose login shell puts the home's fake tools
// first on PATH, and the root helper carries a job's shell text into the tests' machine, where it
// runs as the stand-in's user in that home.
class ToolHome : public workspace::testing::ExtensionClientTest {
 protected:
  void SetUp() override {
    ExtensionClientTest::SetUp();
    fs::create_directories(bin());
    fs::create_symlink(real_python(), bin() / "python3");
    td::test::spit(home() / ".bash_profile", "PATH=\"$HOME/bin:/usr/bin:/bin\"\n");
    // Nothing reaches a package index or a real editor: quiet fakes unless a test says otherwise.
    for (const char* name : {"npm", "uv", "pipx", "code-server"}) tool(name, "exit 0\n");
    tool("pip", "exit 1\n");
    ext_ = &start_on(0);
    carry_jobs();
    std::error_code ec;
    fs::remove(base::dirs_path("ai-threads-settings.json"), ec);
  }
  void TearDown() override {
    base::wait_for_spawned_tasks(30s);
    std::error_code ec;
    fs::remove(base::dirs_path("ai-threads-settings.json"), ec);
    ExtensionClientTest::TearDown();
  }

  fs::path home() const { return env_.root() / "standin-0" / "home"; }
  fs::path bin() const { return home() / "bin"; }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", home().string()}, {"PATH", bin().string() + ":/usr/bin:/bin"}};
  }

  // The root helper's answer to a job's carrier (`-d <machine> -u <user> --exec bash -lc <text>`):
  // the text runs inside the tests' machine as its user, in the stand-in's home.
  void carry_jobs() {
    std::string inside;
    for (const auto& word : workspace::testing::TestMachine::shared().inside()) inside += base::shell_quote(word) + " ";
    env_.respond(fmt::format("if [ \"$1\" = -d ] && [ \"$5\" = --exec ]; then\n  shift 5\n  cd {0} || exit 1\n"
                             "  exec {1}env HOME={0} USER=velk LOGNAME=velk \"$@\"\nfi\n",
                             base::shell_quote(home().string()), inside));
  }
  // The home back to the machine's user after the test wrote into it.
  void hand_over() const { workspace::testing::TestMachine::shared().hand_over(home()); }

  void put(const std::string& relative, const std::string& text) const {
    fs::create_directories((home() / relative).parent_path());
    td::test::spit(home() / relative, text);
    hand_over();
  }
  bool exists(const std::string& relative) const { return fs::exists(home() / relative); }
  std::string read(const std::string& relative) const { return td::test::slurp(home() / relative); }
  json read_json(const std::string& relative) const { return json::parse(read(relative)); }
  void tool(const std::string& name, const std::string& script) const {
    td::test::spit(bin() / name, "#!/bin/bash\n" + script);
    fs::permissions(bin() / name, fs::perms::owner_all);
    hand_over();
  }
  // An executable under the home (a tool installed there).
  void home_tool(const std::string& relative, const std::string& script) const {
    put(relative, "#!/bin/bash\n" + script);
    fs::permissions(home() / relative, fs::perms::owner_all);
  }
  void link(const std::string& target, const std::string& relative) const {
    fs::create_directories((home() / relative).parent_path());
    fs::create_symlink(home() / target, home() / relative);
    hand_over();
  }

  // One command as the workspace runs it for the work user.
  static workspace::ExecResult exec(const std::string& command) { return workspace::wsl_exec_velk(command); }
  // The commands the stand-in ran so far.
  std::size_t runs() const { return ext_->requests_to("/exec").size(); }
  // The stand-in's answer to every command from now on ({} restores its own).
  void commands_answer(const std::string& out, const std::string& err, int code) {
    ext_->behave("/exec", {{"status", 200},
                           {"body", json{{"stdout", out}, {"stderr", err}, {"exitCode", code}, {"timedOut", false},
                                         {"truncated", false}}
                                        .dump()}});
  }

  // Waits until the log of this test's workspace holds the text.
  bool logged(const std::string& needle) const {
    return workspace::testing::eventually([&] { return env_.log().find(needle) != std::string::npos; }, 20s);
  }

  // Runs a seed program as the hook keeper sends it; its last line.
  std::string seed(const std::string& kind) {
    auto r = exec(first_run_seed_command(kind));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? last_line(*r) : "";
  }
  static std::string last_line(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  }

  workspace::testing::StandIn* ext_ = nullptr;
  static AgentTools::Options short_options() {
    AgentTools::Options options;
    options.poll_interval = 50ms;
    options.kill_grace = 200ms;
    options.seed_step = 10ms;
    options.hook_step = 10ms;
    options.rc_step = 20ms;
    return options;
  }
  // Short waits on the real clock: the jobs run real programs in the machine.
  AgentTools tools_{{.clock = base::system_clock(), .runner = td::workspace::testing::new_test_runner(base::system_clock())},
                    short_options()};
};

// ---- install jobs ----

class InstallJobTest : public ToolHome {
 protected:
  // Through the fixture's tools unless the test names others.
  std::string run(const std::string& target, std::string command, std::string verify, bool uninstall = false,
                  AgentTools* tools = nullptr) {
    AgentTools& owner = tools ? *tools : tools_;
    const std::string job = owner.install_job_create(uninstall, target);
    owner.install_spawn({.job = job,
                              .label = uninstall ? "uninstall " + target : target,
                              .target = target,
                              .command = std::move(command),
                              .verify = std::move(verify),
                              .uninstall = uninstall});
    return job;
  }
  // A job runs several programs in turn; a loaded machine takes its time over them.
  InstallJobPage finish(const std::string& job, const AgentTools* tools = nullptr) {
    const AgentTools& owner = tools ? *tools : tools_;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto page = owner.install_job_page(job, 0);
      if (!page) break;
      if (page->done) return *page;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << job << " did not end";
    return {};
  }
  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST_F(InstallJobTest, TheHookTargetMergesAndEndsWithItsExitAndVerifyLines) {
  auto commands = ai_threads_install_command("hook");
  ASSERT_TRUE(commands);
  const auto page = finish(run("hook", commands->command, commands->verify));
  ASSERT_GE(page.lines.size(), 4u);
  EXPECT_EQ(page.lines.front(), "$ install hook");
  EXPECT_TRUE(has(page.lines, "HOOKS-MERGED"));
  EXPECT_EQ(page.lines[page.lines.size() - 2], "--- exit code: 0");
  EXPECT_EQ(page.lines.back(), "verify: 6");
  EXPECT_EQ(page.ok, json(true));
  EXPECT_EQ(page.target, "hook");
  // The log, its command and its pid file go right after the job ends; the folder stays private.
  const auto folder = home() / ".velk/ai-threads/install";
  for (int i = 0; i < 200 && !fs::is_empty(folder); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(fs::status(home() / ".velk/ai-threads/install").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(InstallJobTest, OutputThatLooksLikeAnExitLineDoesNotEndTheJob) {
  const auto page = finish(run("codex", "echo EXITCODE:0; sleep 0.3; echo after; exit 3", "echo fine"));
  EXPECT_TRUE(has(page.lines, "EXITCODE:0"));
  EXPECT_TRUE(has(page.lines, "after"));
  EXPECT_TRUE(has(page.lines, "EXITCODE:3"));
  EXPECT_TRUE(has(page.lines, "--- exit code: 3"));
  EXPECT_EQ(page.ok, json(false));
}

TEST_F(InstallJobTest, AVerifyThatFailsOrSaysNothingEndsTheJobNotOk) {
  struct Case {
    const char* verify;
    const char* last;
  } cases[] = {{"echo missing >&2; exit 1", "verify: verify failed: exit 1: missing"}, {"true", "--- exit code: 0"}};
  for (const auto& c : cases) {
    const auto page = finish(run("kimi", "echo installed", c.verify));
    EXPECT_EQ(page.lines.back(), c.last);
    EXPECT_EQ(page.ok, json(false)) << c.verify;
  }
}

TEST_F(InstallJobTest, AnUninstallIsOkOnlyWhenToolAndExtensionAreGone) {
  auto commands = ai_threads_uninstall_command("kimi");
  ASSERT_TRUE(commands);
  home_tool(".local/bin/kimi", "echo kimi 1.0\n");
  put(".ext/moonshot-ai.kimi-code", "");
  tool("pip", "rm -f \"$HOME/.local/bin/kimi\"\n");
  tool("uv", "exit 0\n");
  tool("pipx", "exit 0\n");
  // First an editor whose uninstall leaves the extension in place.
  tool("code-server",
       "case \"$1\" in --list-extensions) ls \"$HOME/.ext\";; --uninstall-extension) exit 0;; esac\n");
  auto page = finish(run("kimi", commands->command, commands->verify, true));
  EXPECT_TRUE(has(page.lines, "--- exit code: 0"));
  EXPECT_TRUE(has(page.lines, "verify: CLI-GONE"));
  EXPECT_TRUE(has(page.lines, "verify: EXT-STILL-PRESENT"));
  EXPECT_EQ(page.ok, json(false));

  tool("code-server", "case \"$1\" in --list-extensions) ls \"$HOME/.ext\";; --uninstall-extension) rm -f "
                      "\"$HOME/.ext/$2\";; esac\n");
  page = finish(run("kimi", commands->command, commands->verify, true));
  EXPECT_TRUE(has(page.lines, "verify: EXT-GONE"));
  EXPECT_EQ(page.ok, json(true));
}

TEST_F(InstallJobTest, TheClaudeInstallerRunsOnlyWithThePinnedDigest) {
  const std::string installer =
      "mkdir -p \"$HOME/.local/bin\"\nprintf '#!/bin/sh\\necho \"2.0.1 (Claude Code)\"\\n' > \"$HOME/.local/bin/claude\"\n"
      "chmod +x \"$HOME/.local/bin/claude\"\ntouch \"$HOME/installer-ran\"\n";
  put("served/install.sh", installer);
  // The fake curl serves the script for any address; -o names the file.
  tool("curl", "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=\"$2\"; shift; done\ncp \"$HOME/served/install.sh\" \"$out\"\n");

  auto commands = ai_threads_install_command("claude");
  ASSERT_TRUE(commands);
  auto page = finish(run("claude", commands->command, commands->verify));
  const std::string mismatch = fmt::format("installer checksum mismatch: expected {}, got {}",
                                           kClaudeInstallerSha256, sha256_hex(installer));
  EXPECT_TRUE(has(page.lines, mismatch)) << json(page.lines).dump(1);
  EXPECT_EQ(page.ok, json(false));
  EXPECT_FALSE(exists("installer-ran"));

  ASSERT_TRUE(ai_threads_settings_save({{"claude_installer_sha256", sha256_hex(installer)}}).written);
  commands = ai_threads_install_command("claude");
  page = finish(run("claude", commands->command, commands->verify));
  EXPECT_TRUE(exists("installer-ran"));
  EXPECT_EQ(page.lines.back(), "verify: 2.0.1 (Claude Code)");
  EXPECT_EQ(page.ok, json(true));
}

TEST_F(InstallJobTest, AnInstallerAddressOrDigestThatIsNotSafeRunsNothing) {
  EXPECT_NE(claude_install_command("http://example.com/install.sh", kClaudeInstallerSha256).find("not an https URL"),
            std::string::npos);
  EXPECT_NE(claude_install_command("https://example.com/install.sh", "abc").find("not a SHA-256 digest"),
            std::string::npos);
  // An address is one quoted word: nothing in it reaches the shell.
  const std::string command = claude_install_command("https://example.com/a';touch%20x;'.sh", kClaudeInstallerSha256);
  EXPECT_NE(command.find(R"('https://example.com/a'\'';touch%20x;'\''.sh')"), std::string::npos) << command;
}

TEST_F(InstallJobTest, ACarrierThatEndsWithoutAnExitLineEndsTheJobWithItsErrorTail) {
  // The root helper cannot carry the job; the reads find no log, and the job ends all the same.
  env_.respond("echo 'sudo: a password is required' >&2; exit 1\n");
  const auto page = finish(run("kimi", "echo never", "echo never"));
  EXPECT_EQ(page.lines, std::vector<std::string>{"failed to start: sudo: a password is required"});
  EXPECT_EQ(page.ok, json(false));
}

TEST_F(InstallJobTest, ATimedOutJobsCommandIsEnded) {
  AgentTools::Options options = short_options();
  options.poll_limit = 6;
  AgentTools short_wait(
      {.clock = base::system_clock(), .runner = td::workspace::testing::new_test_runner(base::system_clock())}, options);
  const auto page =
      finish(run("codex", "echo $$ > \"$HOME/pid\"; sleep 60 & wait", "echo checked", false, &short_wait), &short_wait);
  EXPECT_TRUE(has(page.lines, "--- exit code: timeout"));
  EXPECT_EQ(page.lines.back(), "verify: checked");
  EXPECT_EQ(page.ok, json(false));
  const int pid = std::stoi(read("pid"));
  // Gone, or a zombie nobody reaps here.
  const auto ended = [pid] {
    const std::string stat = td::test::slurp(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  };
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ended();
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the job's command still runs";
}

TEST_F(InstallJobTest, JobsOfOneTargetRunOneAfterAnother) {
  const std::string step = "echo start-{0} >> \"$HOME/order\"; sleep 0.4; echo end-{0} >> \"$HOME/order\"";
  const std::string first = run("codex", fmt::format(fmt::runtime(step), "a"), "echo ok");
  const std::string second = run("codex", fmt::format(fmt::runtime(step), "b"), "echo ok");
  const std::string other = run("kimi", fmt::format(fmt::runtime(step), "k"), "echo ok");
  const auto pages = std::vector{finish(first), finish(second)};
  finish(other);
  // Whichever got the target first, the other waited for it.
  const int waited = std::count_if(pages.begin(), pages.end(), [](const InstallJobPage& page) {
    return !page.lines.empty() && page.lines.front() == "(waiting: another codex job runs)";
  });
  EXPECT_EQ(waited, 1);
  std::string codex;
  for (const auto& line : split_lines(read("order"))) {
    if (!line.ends_with("-k")) codex += line + " ";
  }
  EXPECT_TRUE(codex == "start-a end-a start-b end-b " || codex == "start-b end-b start-a end-a ") << codex;
}

// The queues are the owner's: another owner's job of the same target never waits for this one's.
TEST_F(InstallJobTest, AnotherOwnersJobOfTheSameTargetDoesNotWait) {
  AgentTools other{
      {.clock = base::system_clock(), .runner = td::workspace::testing::new_test_runner(base::system_clock())},
      short_options()};
  // The first job runs until the second has run (or a minute has passed, when it waited).
  const std::string held = run("codex",
                               "for i in $(seq 600); do [ -e \"$HOME/released\" ] && break; sleep 0.1; done; "
                               "echo held-ended",
                               "echo ok");
  const std::string releasing = run("codex", "touch \"$HOME/released\"", "echo ok", false, &other);
  const auto pages = std::vector{finish(held), finish(releasing, &other)};
  for (const InstallJobPage& page : pages) {
    ASSERT_FALSE(page.lines.empty());
    EXPECT_NE(page.lines.front(), "(waiting: another codex job runs)");
  }
}

TEST_F(InstallJobTest, OnlyTheNewestFinishedJobsAreKept) {
  std::vector<std::string> ids;
  for (int i = 0; i < 55; ++i) ids.push_back(tools_.install_job_create(false, "codex"));
  const std::string running = ids[1];
  for (const auto& id : ids) {
    if (id != running) tools_.install_job_update(id, JobFinal{0, "ok", true});
  }
  EXPECT_FALSE(tools_.install_job_page(ids[0], 0));
  EXPECT_FALSE(tools_.install_job_page(ids[4], 0));
  EXPECT_TRUE(tools_.install_job_page(ids[5], 0));
  EXPECT_TRUE(tools_.install_job_page(running, 0));
  EXPECT_EQ(ids[0], "inst1");
}

// ---- the routes ----

class AgentToolRouteTest : public InstallJobTest {
 protected:
  AgentToolRouteTest() { install_agent_tool_routes(tools_); }
  json post(const std::string& path, const std::string& body) {
    const auto reply = harness_.post(path, body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }
  json get(const std::string& target) {
    const auto reply = harness_.get(target);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }
  td::test::DispatchHarness harness_;
};

TEST_F(AgentToolRouteTest, BadTargetsAndClaudeUninstallStartNoJob) {
  const json unknown_install = {{"error", "unknown target (claude|codex|kimi|hook)"}, {"ok", false}};
  for (const std::string body : {"", "not json", R"({"target":3})", R"({"target":"Codex"})"}) {
    EXPECT_EQ(post("/ai-threads/install", body), unknown_install) << body;
  }
  EXPECT_EQ(post("/ai-threads/uninstall", R"({"target":"claude"})"),
            json({{"error", "claude is the main AI and cannot be uninstalled from here"}, {"ok", false}}));
  EXPECT_EQ(post("/ai-threads/uninstall", R"({"target":"hook"})"),
            json({{"error", "unknown target (codex|kimi)"}, {"ok", false}}));
  // No number was taken by any of them.
  EXPECT_EQ(post("/ai-threads/install", R"({"target":"kimi"})").value("job", ""), "inst1");
}

TEST_F(AgentToolRouteTest, JobsShareOneCounterAndTheLogPagesThroughTheirLines) {
  const json started = post("/ai-threads/install", R"({"target":"kimi"})");
  EXPECT_EQ(started.value("job", ""), "inst1");
  EXPECT_EQ(started["_hints"]["note"],
            "Poll GET /ai-threads/install/log?job=<id>&from=<line#> for the live console; done:true + ok on the final "
            "poll.");
  const json uninstall = post("/ai-threads/uninstall", R"({"target":"codex"})");
  EXPECT_EQ(uninstall.value("job", ""), "uninst2");
  EXPECT_EQ(uninstall.value("target", ""), "codex");

  // Kimi's install reaches for an editor this computer does not have: done, not ok.
  finish("inst1");
  const json all = get("/ai-threads/install/log?job=inst1");
  EXPECT_EQ(all["done"], true);
  EXPECT_EQ(all["result_ok"], false);
  EXPECT_EQ(all["target"], "kimi");
  EXPECT_EQ(all["lines"][0], "$ install kimi");
  const auto next = all["next"].get<std::size_t>();
  EXPECT_EQ(all["lines"].size(), next);
  EXPECT_EQ(get(fmt::format("/ai-threads/install/log?job=inst1&from={}", next - 1))["lines"].size(), 1u);
  const json past = get(fmt::format("/ai-threads/install/log?job=inst1&from={}", next + 5));
  EXPECT_EQ(past["lines"], json::array());
  EXPECT_EQ(past["next"], next);
  EXPECT_EQ(get("/ai-threads/install/log?job=inst1&from=x")["lines"].size(), next);
  EXPECT_EQ(get("/ai-threads/install/log?job=inst9"), json({{"error", "unknown job"}, {"ok", false}}));
  finish("uninst2");
}

TEST_F(AgentToolRouteTest, TheToolsReportIsKeptUntilFreshOrAJobEnds) {
  const json first = get("/ai-threads/tools");
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_FALSE(first.contains("cache_age_ms"));
  const std::size_t probes = runs();
  const json cached = get("/ai-threads/tools");
  EXPECT_TRUE(cached.contains("cache_age_ms"));
  EXPECT_EQ(runs(), probes);
  EXPECT_FALSE(get("/ai-threads/tools?x=1&fresh=1").contains("cache_age_ms"));
  EXPECT_EQ(runs(), probes + 1);

  finish(post("/ai-threads/install", R"({"target":"hook"})").value("job", ""));
  EXPECT_FALSE(get("/ai-threads/tools").contains("cache_age_ms"));
}

TEST_F(AgentToolRouteTest, AFailedProbeIsNotKept) {
  commands_answer("Traceback: nothing useful\n", "", 0);
  EXPECT_EQ(get("/ai-threads/tools"), json({{"error", "probe output unparseable"}, {"ok", false}}));
  commands_answer("", "no machine", 1);
  EXPECT_EQ(get("/ai-threads/tools"), json({{"error", "exit 1: no machine"}, {"ok", false}}));
  ext_->behave("/exec");
  EXPECT_EQ(get("/ai-threads/tools")["ok"], true);
}

// ---- the tools report ----

class ToolsProbeTest : public ToolHome {
 protected:
  json probe() {
    auto outcome = boost::asio::co_spawn(base::task_executor(), tools_.tools_probe(), boost::asio::use_future).get();
    const json report = answer_of(outcome);
    EXPECT_EQ(report["ok"], true) << report.dump();
    return report;
  }
  static json check(const json& tool, const std::string& label) {
    for (const auto& c : tool["checks"])
      if (c["label"] == label) return c;
    return json();
  }
};

TEST_F(ToolsProbeTest, InstallMethodsVersionsAndChecksPerAgent) {
  home_tool(".local/share/claude/versions/2.0.1", "echo '2.0.1 (Claude Code)'\n");
  link(".local/share/claude/versions/2.0.1", ".local/bin/claude");
  put(".claude/projects/a/x.jsonl", "{}");
  put(".local/share/code-server/extensions/anthropic.claude-code-2.0.1/package.json", R"({"version":"2.0.1"})");
  home_tool(".local/lib/node_modules/@openai/codex/bin/codex.js", "echo codex-cli 0.50.0\n");
  link(".local/lib/node_modules/@openai/codex/bin/codex.js", ".local/bin/codex");
  tool("pip", "[ \"$1\" = show ] && printf 'Name: kimi-cli\\nVersion: 0.9.1\\n'\n");

  const json report = probe();
  ASSERT_EQ(report["tools"].size(), 3u);
  const json& claude = report["tools"][0];
  EXPECT_EQ(claude["key"], "claude");
  EXPECT_EQ(claude["cli"]["found"], true);
  EXPECT_EQ(claude["cli"]["version"], "2.0.1 (Claude Code)");
  EXPECT_EQ(claude["cli"]["install_method"],
            "official install.sh: native binary, versioned under ~/.local/share/claude/versions, self-updating");
  EXPECT_EQ(check(claude, "CLI and extension versions")["detail"], "MATCH: both 2.0.1");
  EXPECT_EQ(check(claude, "VS Code extension present")["detail"], "anthropic.claude-code-2.0.1");
  EXPECT_EQ(claude["folders"][0]["exists"], true);
  EXPECT_EQ(claude["folders"][0]["entries"], json::array({"projects"}));

  const json& codex = report["tools"][1];
  EXPECT_EQ(codex["cli"]["install_method"], "npm global into the user prefix (~/.local via npm install -g --prefix)");
  EXPECT_EQ(check(codex, "VS Code extension present")["ok"], false);

  // Kimi only as a pip package: not on the path, its version from pip.
  const json& kimi = report["tools"][2];
  EXPECT_EQ(kimi["cli"]["found"], false);
  EXPECT_EQ(kimi["cli"]["version"], "0.9.1");
  EXPECT_EQ(check(kimi, "pip package kimi-cli")["detail"], "version 0.9.1");
}

TEST_F(ToolsProbeTest, WithoutAnExtensionsFolderEveryExtensionCheckSaysWhatIsMissing) {
  home_tool(".local/lib/node_modules/@anthropic-ai/claude-code/cli.js", "echo 1.0.0\n");
  link(".local/lib/node_modules/@anthropic-ai/claude-code/cli.js", ".local/bin/claude");
  const json report = probe();
  EXPECT_EQ(report["tools"][0]["cli"]["install_method"], "npm global");
  const char* details[] = {"none in code-server extensions",
                           "none: codex threads in VS Code would need it; CLI and extension version independently",
                           "none: kimi threads in VS Code would need it; CLI and extension version independently"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(report["tools"][i]["extensions"], json::array());
    EXPECT_EQ(check(report["tools"][i], "VS Code extension present"),
              json({{"detail", details[i]}, {"label", "VS Code extension present"}, {"ok", false}}));
  }
  EXPECT_EQ(check(report["tools"][1], "codex on PATH")["detail"], "not found");
}

// ---- first-run seeds and the Remote Control watch ----

TEST_F(ToolHome, TheClaudeSeedWritesOnceAndKeepsTheUsersChoices) {
  home_tool(".local/bin/claude", "echo '2.0.1 (Claude Code)'\n");
  EXPECT_EQ(seed("claude"), "claude-seed: written");
  const json written = read_json(".claude.json");
  EXPECT_EQ(written["hasCompletedOnboarding"], true);
  EXPECT_EQ(written["lastOnboardingVersion"], "2.0.1");
  EXPECT_EQ(written["shiftEnterKeyBindingInstalled"], true);
  EXPECT_EQ(written["projects"][(home() / "project").string()]["hasTrustDialogAccepted"], true);
  EXPECT_EQ(fs::status(home() / ".claude.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(seed("claude"), "claude-seed: already set");

  put(".claude.json", R"({"hasCompletedOnboarding":true,"shiftEnterKeyBindingInstalled":false,"projects":[]})");
  EXPECT_EQ(seed("claude"), "claude-seed: written");
  EXPECT_EQ(read_json(".claude.json")["shiftEnterKeyBindingInstalled"], false);
  put(".claude.json", "{broken");
  EXPECT_EQ(seed("claude"), "claude-seed: ~/.claude.json unreadable, left alone");
  EXPECT_EQ(read(".claude.json"), "{broken");
}

TEST_F(ToolHome, TheKimiSeedPicksTheHighestKModelAndThenLeavesTheUsersChoice) {
  EXPECT_EQ(seed("kimi"), "kimi-seed: no config yet");
  put(".kimi-code/config.toml",
      "[models.\"moonshot/k2\"]\nx = 1\n[models.\"k2.5\"]\n[models.\"moonshot/k2.5-pro\"]\n[models.\"k3-highspeed\"]\n");
  EXPECT_EQ(seed("kimi"), "kimi-seed: default  -> moonshot/k2.5-pro");
  EXPECT_EQ(read(".kimi-code/config.toml").substr(0, 38), "default_model = \"moonshot/k2.5-pro\"\n[m");
  EXPECT_EQ(read_json(".velk/kimi-default-model.json"), json({{"from", ""}, {"set", "moonshot/k2.5-pro"}}));
  EXPECT_EQ(seed("kimi"), "kimi-seed: already moonshot/k2.5-pro");

  std::string config = read(".kimi-code/config.toml");
  config.replace(0, config.find('\n'), "default_model = \"k2.5\"");
  put(".kimi-code/config.toml", config);
  EXPECT_EQ(seed("kimi"), "kimi-seed: the user chose k2.5, left alone");
  EXPECT_EQ(seed("kimi"), "kimi-seed: the user chose k2.5, left alone");
}

TEST_F(ToolHome, TheAntigravitySeedWidensPermissionsOnlyWithAutoApproveOn) {
  put(".gemini/config/config.json", R"({"userSettings":{"permissionPreset":"AGENT_PERMISSION_PRESET_ASK"}})");
  put(".gemini/antigravity-cli/settings.json", R"({"toolPermission":"ask"})");
  EXPECT_EQ(seed("antigravity"),
            "antigravity-seed: preset: left (auto-approve is off in Settings); cli: left (auto-approve is off in "
            "Settings)");
  EXPECT_EQ(read_json(".gemini/config/config.json")["userSettings"]["permissionPreset"], "AGENT_PERMISSION_PRESET_ASK");
  EXPECT_EQ(read_json(".gemini/antigravity-cli/settings.json")["toolPermission"], "ask");

  ASSERT_TRUE(ai_threads_settings_save({{"agents_auto_approve", true}}).written);
  EXPECT_EQ(seed("antigravity"),
            "antigravity-seed: preset: AGENT_PERMISSION_PRESET_ASK -> AGENT_PERMISSION_PRESET_TURBO; cli: ask -> "
            "always-proceed");
  EXPECT_EQ(seed("antigravity"), "antigravity-seed: preset: already; cli: already");
  put(".gemini/config/config.json", R"({"userSettings":{"permissionPreset":"AGENT_PERMISSION_PRESET_ASK"}})");
  EXPECT_EQ(seed("antigravity"),
            "antigravity-seed: preset: the user chose AGENT_PERMISSION_PRESET_ASK, left; cli: already");
}

TEST_F(ToolHome, TheRemoteControlWatchSetsTheKeyOnlyWhenAbsentAndSignedIn) {
  const auto watch = [&] {
    auto r = exec(remote_control_watch_command());
    return r ? last_line(*r) : r.error();
  };
  EXPECT_EQ(watch(), "rc-waiting");
  put(".claude/settings.json", R"({"hooks":{}})");
  EXPECT_EQ(watch(), "rc-waiting");
  put(".claude/.credentials.json", "{}");
  EXPECT_EQ(watch(), "rc-on");
  EXPECT_EQ(read_json(".claude/settings.json"), json({{"hooks", json::object()}, {"remoteControlAtStartup", true}}));
  put(".claude/settings.json", R"({"remoteControlAtStartup":false})");
  EXPECT_EQ(watch(), "rc-set");
  EXPECT_EQ(read_json(".claude/settings.json")["remoteControlAtStartup"], false);
}

TEST_F(ToolHome, TheHookInstallerWaitsForTheSettingsLockAndKeepsWhatTheHolderWrote) {
  put(".claude/settings.json", "{}");
  put(".velk/claude-settings.lock", "");
  // Another writer holds the lock from its read to its replace, as the Remote Control watch does.
  const std::string holder = fmt::format(
      "import fcntl, json, os, time\n"
      "home = {0}\n"
      "with open(home + '/.velk/claude-settings.lock', 'a') as lock:\n"
      "    fcntl.flock(lock, fcntl.LOCK_EX)\n"
      "    open(home + '/held', 'w').close()\n"
      "    while not os.path.exists(home + '/release'): time.sleep(0.01)\n"
      "    json.dump({{'remoteControlAtStartup': False}}, open(home + '/.claude/settings.json', 'w'))\n",
      json(home().string()).dump());
  auto held = base::Child::spawn({.argv = {(bin() / "python3").string(), "-c", holder}});
  ASSERT_TRUE(held);
  while (!exists("held")) std::this_thread::sleep_for(10ms);
  auto installer = base::Child::spawn({.argv = {"bash", "-c", ai_threads_install_command("hook")->command}, .env = env()});
  ASSERT_TRUE(installer);
  std::this_thread::sleep_for(300ms);  // lets the installer reach the lock; the outcome does not depend on it
  put("release", "");
  ASSERT_TRUE(held->wait());
  auto merged = installer->wait();
  ASSERT_TRUE(merged);
  EXPECT_EQ(ToolHome::last_line(merged->out), "6");
  const json settings = read_json(".claude/settings.json");
  EXPECT_EQ(settings.value("remoteControlAtStartup", json()), false);
  EXPECT_EQ(settings.value("hooks", json::object()).size(), 6u);
}

TEST_F(ToolHome, TheKeeperSeedsMergesHooksAndWatchesThenLogsWhatChanged) {
  home_tool(".local/bin/claude", "echo '2.0.1 (Claude Code)'\n");
  put(".kimi-code/config.toml", "[models.\"k2\"]\n");
  put(".claude/.credentials.json", "{}");
  tools_.spawn_hook_ensure();
  EXPECT_TRUE(logged("[ai-threads] claude-seed: written"));
  EXPECT_TRUE(logged("[ai-threads] kimi first-run seed: kimi-seed: default  -> k2"));
  EXPECT_TRUE(logged("[ai-threads] hook ensure: merged (settings.json references td-ai-threads-hook x6)"));
  EXPECT_TRUE(logged("[ai-threads] remote control at startup: rc-"));
  ASSERT_TRUE(base::wait_for_spawned_tasks(60s));
  EXPECT_EQ(read_json(".claude/settings.json")["remoteControlAtStartup"], true);
  EXPECT_TRUE(exists(".velk/claude-settings.lock"));
}

TEST_F(ToolHome, AnOnDemandSeedLogsItsFailure) {
  commands_answer("", "python3: not found", 1);
  boost::asio::co_spawn(base::task_executor(), ai_first_run_seed(workspace::EditorRoute{}, "kimi"), boost::asio::use_future).get();
  EXPECT_TRUE(logged("[ai-threads] kimi first-run seed skipped (exit 1: python3: not found)"));
  auto now = boost::asio::co_spawn(base::task_executor(), claude_first_run_seed_now(workspace::EditorRoute{}), boost::asio::use_future).get();
  ASSERT_FALSE(now.has_value());
  EXPECT_EQ(now.error(), "exit 1: python3: not found");
}

// The seeds run on the route they are handed, with their own limit; a route that cannot serve them
// leaves the workspace unreached, and nothing goes to the fixture's workspace instead.
TEST_F(ToolHome, TheSeedsRunOnTheRouteTheyAreHanded) {
  std::vector<std::pair<std::string, std::uint64_t>> sent;
  bool usable = true;
  const workspace::EditorRoute route{.run = [&](const std::string& command, std::uint64_t limit_secs) {
    sent.emplace_back(command, limit_secs);
    if (!usable) return workspace::RouteResult::unusable(workspace::RouteResult::Unusable::unanswered);
    return workspace::RouteResult::output("noise\nkimi-seed: default  -> k3\n");
  }};
  boost::asio::co_spawn(base::task_executor(), ai_first_run_seed(route, "kimi"), boost::asio::use_future).get();
  EXPECT_TRUE(logged("[ai-threads] kimi first-run seed: kimi-seed: default  -> k3"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], std::make_pair(first_run_seed_command("kimi"), std::uint64_t{45}));

  usable = false;
  auto now = boost::asio::co_spawn(base::task_executor(), claude_first_run_seed_now(route), boost::asio::use_future).get();
  ASSERT_FALSE(now.has_value());
  EXPECT_EQ(now.error(), "the workspace is not reachable yet");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].first, first_run_seed_command("claude"));
}

}  // namespace
}  // namespace td::ai
