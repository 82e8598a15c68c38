// The agents' lifecycle hooks as the workspace runs them: the installer merged into fixture
// configurations in a temporary HOME, twice, and the hook script posting to this build's control
// server over real HTTP (and exiting quietly without a URL file or with nobody listening).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census_refresh.h"
#include "support/job_tables.h"
#include "quiet_census.h"
#include "ai/census/thread_routes.h"
#include "ai/jobs/hook_event_routes.h"
#include "core/ai/scripts.h"
#include "core/ai/scripts/hook_installer.h"
#include "core/ai/thread_cache.h"
#include "base/appdata_fixture.h"
#include "base/child_process.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "base/text.h"
#include "control/dispatch_harness.h"
#include "job_clock_fixture.h"
#include "net/loopback_test_support.h"
#include "core/workspace/exec/editor_exec.h"
#include "support/fresh_stores.h"
#include "support/test_telemetry.h"
#include "support/slot_census.h"

namespace td::ai {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class TempHome : public ::testing::Test {
 protected:
  ~TempHome() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path home() const { return root_ / "home"; }
  void put(const std::string& relative, const std::string& text) const {
    fs::create_directories((home() / relative).parent_path());
    td::test::spit(home() / relative, text);
  }
  std::string read(const std::string& relative) const { return td::test::slurp(home() / relative); }
  json read_json(const std::string& relative) const { return json::parse(read(relative)); }
  // Every file under the home with its bytes.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(home()))
      if (e.is_regular_file()) files[fs::relative(e.path(), home()).string()] = td::test::slurp(e.path());
    return files;
  }
  base::ChildResult bash(const std::string& program, std::vector<std::pair<std::string, std::string>> env = {},
                         std::optional<std::string> input = std::nullopt, std::vector<std::string> remove = {}) {
    env.emplace_back("HOME", home().string());
    auto r = base::run({.argv = {"/bin/bash", "-c", program}, .env = std::move(env), .env_remove = std::move(remove),
                        .stdin_data = std::move(input)},
                       std::chrono::milliseconds(30'000));
    EXPECT_TRUE(r.has_value());
    return r ? *r : base::ChildResult{};
  }

  fs::path root_ = [] {
    auto root = td::test::make_temp_dir();
    fs::create_directories(root / "home");
    return root;
  }();
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string_view rest = base::trim(text);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return lines;
}

// --- the installer ---

using HookInstallerTest = TempHome;

TEST_F(HookInstallerTest, CarriesTheScriptAndFillsEveryPlaceholder) {
  const auto command = hook_install_command();
  EXPECT_EQ(command.verify, "grep -c td-ai-threads-hook ~/.claude/settings.json");
  EXPECT_EQ(command.installer.find("__"), std::string::npos);
  EXPECT_NE(command.installer.find(std::string(base::trim(hook_script_source()))), std::string::npos);
}

TEST_F(HookInstallerTest, MergesEveryAgentAndASecondRunChangesNothing) {
  const std::string foreign_cmd = "other-tool --event start";
  put(".claude/settings.json", json({{"remoteControlAtStartup", false},
                                     {"theme", "dark"},
                                     {"hooks",
                                      {{"SessionStart",
                                        {{{"hooks", {{{"type", "command"}, {"command", foreign_cmd}}}}},
                                         {{"hooks", {{{"type", "command"}, {"command", "old td-ai-threads-hook.sh"}}}}}}}}}})
                                   .dump());
  put(".claude/.credentials.json", "{}");
  const json codex_exact = {{"hooks", {{{"type", "command"},
                                        {"command", "TD_HOOK_EVENT=SessionStart TD_HOOK_AI=codex ~/.velk/td-ai-threads-hook.sh"}}}}};
  const json codex_foreign = {{"hooks", {{{"type", "command"}, {"command", foreign_cmd}}}}};
  const json codex_stale = {{"hooks", {{{"type", "command"}, {"command", "TD_HOOK_EVENT=Stop ~/.velk/td-ai-threads-hook.sh"}}}}};
  put(".codex/hooks.json", json({{"hooks",
                                  {{"SessionStart", {codex_exact, codex_foreign}},
                                   {"Stop", {codex_stale, codex_foreign}},
                                   {"Notification", {codex_stale}}}}})
                               .dump());
  put(".velk/codex-trusted-hooks.json", json({foreign_cmd, "old td-ai-threads-hook.sh"}).dump());
  put(".kimi/config.toml",
      "model = \"k2\"\nhooks = []\n\n[[hooks]]\nevent = \"Stop\"\ncommand = \"other-tool\"\n\n"
      "[[hooks]]\nevent = \"Stop\"\ncommand = \"old td-ai-threads-hook.sh\"\ntimeout = 5\n");
  const std::string broken_toml = "name = [\n";
  put(".kimi-code/config.toml", broken_toml);
  put(".gemini/config/hooks.json",
      json({{"other", {{"enabled", true}}}, {"old", {{"Stop", {{{"command", "x td-ai-threads-hook.sh"}}}}}}}).dump());

  const auto first = bash(hook_install_command().installer);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  const auto out = lines_of(first.out);
  ASSERT_EQ(out.size(), 6u) << first.out << first.err;
  EXPECT_EQ(out[0], "CODEX-HOOKS-MERGED listed=3");
  EXPECT_EQ(out[1], "KIMI-HOOKS-MERGED " + (home() / ".kimi").string());
  EXPECT_TRUE(out[2].starts_with("KIMI-HOOKS-SKIPPED (config.toml would not parse: ")) << out[2];
  EXPECT_EQ(out[3], "ANTIGRAVITY-HOOKS-MERGED");
  EXPECT_EQ(out[4], "HOOKS-MERGED");
  EXPECT_EQ(out[5], "6");

  // The script, executable, exactly as built in.
  EXPECT_EQ(read(".velk/td-ai-threads-hook.sh"), std::string(hook_script_source()));
  EXPECT_NE(fs::status(home() / ".velk/td-ai-threads-hook.sh").permissions() & fs::perms::owner_exec, fs::perms::none);

  // Claude: foreign entries and settings kept, one entry of ours per event, a switched-off Remote
  // Control left off.
  const json claude = read_json(".claude/settings.json");
  EXPECT_EQ(claude["remoteControlAtStartup"], false);
  EXPECT_EQ(claude["theme"], "dark");
  const json& start = claude["hooks"]["SessionStart"];
  ASSERT_EQ(start.size(), 2u);
  EXPECT_EQ(start[0]["hooks"][0]["command"], foreign_cmd);
  EXPECT_EQ(start[1]["hooks"][0]["command"], "TD_HOOK_EVENT=SessionStart ~/.velk/td-ai-threads-hook.sh");
  for (const char* event : {"UserPromptSubmit", "Stop", "Notification"})
    EXPECT_EQ(claude["hooks"][event], json({{{"hooks", {{{"type", "command"},
                                                        {"command", fmt::format("TD_HOOK_EVENT={} ~/.velk/td-ai-threads-hook.sh", event)}}}}}}))
        << event;
  for (const char* event : {"PreToolUse", "PostToolUse"})
    EXPECT_EQ(claude["hooks"][event][0]["matcher"], "AskUserQuestion") << event;
  EXPECT_TRUE(read(".claude/settings.json").starts_with("{\n  \"hooks\": {\n    \"SessionStart\": [\n"));

  // Codex: the exact entry keeps its place, a stale one of ours goes to the end anew, the old
  // Notification list goes; the allow-list names the three commands once.
  const json codex = read_json(".codex/hooks.json")["hooks"];
  EXPECT_EQ(codex["SessionStart"], json({codex_exact, codex_foreign}));
  ASSERT_EQ(codex["Stop"].size(), 2u);
  EXPECT_EQ(codex["Stop"][0], codex_foreign);
  EXPECT_EQ(codex["Stop"][1]["hooks"][0]["command"], "TD_HOOK_EVENT=Stop TD_HOOK_AI=codex ~/.velk/td-ai-threads-hook.sh");
  EXPECT_FALSE(codex.contains("Notification"));
  EXPECT_EQ(read_json(".velk/codex-trusted-hooks.json"),
            json({foreign_cmd, "TD_HOOK_EVENT=SessionStart TD_HOOK_AI=codex ~/.velk/td-ai-threads-hook.sh",
                  "TD_HOOK_EVENT=UserPromptSubmit TD_HOOK_AI=codex ~/.velk/td-ai-threads-hook.sh",
                  "TD_HOOK_EVENT=Stop TD_HOOK_AI=codex ~/.velk/td-ai-threads-hook.sh"}));

  // Kimi: the empty default list and our old block go, the foreign block stays, four blocks come;
  // the folder whose merge would not parse is untouched.
  const std::string kimi = read(".kimi/config.toml");
  EXPECT_TRUE(kimi.starts_with("model = \"k2\"\n\n[[hooks]]\nevent = \"Stop\"\ncommand = \"other-tool\"\n")) << kimi;
  EXPECT_EQ(kimi.find("hooks = []"), std::string::npos);
  EXPECT_EQ(kimi.find("old td-ai"), std::string::npos);
  EXPECT_NE(kimi.find("\n\n[[hooks]]\nevent = \"Notification\"\n"
                      "command = \"TD_HOOK_EVENT=Notification TD_HOOK_AI=kimi ~/.velk/td-ai-threads-hook.sh\"\n"
                      "timeout = 5\n"),
            std::string::npos);
  EXPECT_EQ(read(".kimi-code/config.toml"), broken_toml);

  // Antigravity: the other tool's set stays, our old set under another key goes.
  const json gemini = read_json(".gemini/config/hooks.json");
  EXPECT_EQ(gemini["other"], json({{"enabled", true}}));
  EXPECT_FALSE(gemini.contains("old"));
  EXPECT_EQ(gemini["tessaren"]["enabled"], true);
  EXPECT_EQ(gemini["tessaren"]["PreInvocation"],
            json({{{"type", "command"},
                   {"command", "TD_HOOK_EVENT=PreInvocation TD_HOOK_AI=antigravity ~/.velk/td-ai-threads-hook.sh"},
                   {"timeout", 5}}}));

  // No temporary file stays; a second run prints the same and changes no byte.
  for (const auto& [name, text] : snapshot()) EXPECT_FALSE(name.ends_with(".td-tmp")) << name;
  const auto before = snapshot();
  const auto second = bash(hook_install_command().installer);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(bash(hook_install_command().verify).out, "6\n");
}

TEST_F(HookInstallerTest, AnEmptyHomeGetsClaudeOnlyAndRemoteControlWaitsForTheSignIn) {
  const auto first = bash(hook_install_command().installer);
  EXPECT_EQ(lines_of(first.out), (std::vector<std::string>{"HOOKS-MERGED", "6"})) << first.err;
  EXPECT_FALSE(read_json(".claude/settings.json").contains("remoteControlAtStartup"));
  EXPECT_FALSE(fs::exists(home() / ".codex/hooks.json"));
  EXPECT_FALSE(fs::exists(home() / ".velk/codex-trusted-hooks.json"));
  EXPECT_FALSE(fs::exists(home() / ".gemini"));

  put(".claude/.credentials.json", "{}");
  bash(hook_install_command().installer);
  EXPECT_EQ(read_json(".claude/settings.json")["remoteControlAtStartup"], true);
}

TEST_F(HookInstallerTest, ConfigurationsThatDoNotParseStayUntouched) {
  const std::string broken = "{\"hooks\": {\"Stop\": [ // a person's half-edited file\n";
  put(".claude/settings.json", broken);
  put(".codex/hooks.json", broken);
  put(".gemini/config/hooks.json", "[1, 2]");
  const auto run = bash(hook_install_command().installer);
  const auto out = lines_of(run.out);
  ASSERT_EQ(out.size(), 5u) << run.out << run.err;
  EXPECT_TRUE(out[0].starts_with("CLAUDE-HOOKS-SKIPPED (settings.json would not parse: ")) << out[0];
  EXPECT_TRUE(out[1].starts_with("CODEX-HOOKS-SKIPPED (hooks.json would not parse: ")) << out[1];
  EXPECT_EQ(out[2], "ANTIGRAVITY-HOOKS-SKIPPED (hooks.json would not parse: not a JSON object)");
  EXPECT_EQ(out[3], "HOOKS-MERGED");
  EXPECT_EQ(out[4], "0");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(read(".claude/settings.json"), broken);
  EXPECT_EQ(read(".codex/hooks.json"), broken);
  EXPECT_EQ(read(".gemini/config/hooks.json"), "[1, 2]");
  EXPECT_FALSE(fs::exists(home() / ".velk/codex-trusted-hooks.json"));
}

TEST_F(HookInstallerTest, KimiKeepsAHookListWithEntries) {
  // Only the empty default list goes: a list with entries is the person's and is not dropped, so
  // the merge would not parse and the file stays.
  const std::string own = "hooks = [{event = \"Stop\", command = \"mine\"}]\n";
  put(".kimi/config.toml", own);
  const auto out = lines_of(bash(hook_install_command().installer).out);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out[0].starts_with("KIMI-HOOKS-SKIPPED (config.toml would not parse: ")) << out[0];
  EXPECT_EQ(read(".kimi/config.toml"), own);
  // A missing config.toml in an existing folder is empty text: it gains the four blocks.
  put(".kimi-code/x", "");
  bash(hook_install_command().installer);
  EXPECT_TRUE(read(".kimi-code/config.toml").starts_with("\n\n[[hooks]]\nevent = \"SessionStart\"\n"));
  // The empty default list goes also with blanks inside its brackets.
  put(".kimi-code/config.toml", "model = \"k2\"\n  hooks = [ ]\n");
  bash(hook_install_command().installer);
  const std::string merged = read(".kimi-code/config.toml");
  EXPECT_TRUE(merged.starts_with("model = \"k2\"\n\n[[hooks]]\nevent = \"SessionStart\"\n")) << merged;
  EXPECT_EQ(merged.find("hooks = ["), std::string::npos);
}

// --- the hook script against the program ---

class HookScriptTest : public TempHome {
 protected:
  // The prompt jobs the hooks move and the tabs route lists.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // The program's own probes on the real clock.
  ThreadRoutes thread_routes_{{.probe = workspace::wsl_exec_velk,
                               .clock = base::system_clock(),
                               .poll_clock = base::system_clock(),
                               .jobs = jobs_, .cache = process_thread_cache(), .census = td::test::slot_census_run()}};
  HookScriptTest() {
    td::test::fresh_hook_sessions();
    td::test::fresh_claude_sessions();
    install_prompt_jobs(hook_events_);
    install_thread_routes(thread_routes_);
    td::test::fresh_thread_cache();
    td::test::spit(root_ / "hook.sh", std::string(hook_script_source()));
  }
  // A census refresh a hook started ends within the test that started it.
  ~HookScriptTest() override { base::wait_for_spawned_tasks(std::chrono::seconds(10)); }
  void point_at(const std::string& url) { put(".velk/tessaren-control-url", url); }
  base::ChildResult hook(std::vector<std::pair<std::string, std::string>> env, std::string input,
                         std::vector<std::string> remove = {}, std::string path = {}) {
    if (!path.empty()) env.emplace_back("PATH", path);
    return bash("exec /bin/bash " + (root_ / "hook.sh").string(), std::move(env), std::move(input), std::move(remove));
  }

  // The census a hook starts is refused, so the thread cache stays as the test left it.
  base::AsyncMutex delivery_lock_;
  HookEvents hook_events_{{.clock = base::system_clock(), .jobs = jobs_, .delivery_lock = delivery_lock_,
                           .telemetry = td::test::test_telemetry(), .cache = td::ai::process_thread_cache(),
                           .refresh = CensusRefreshSource{.cache = td::ai::process_thread_cache(),
      .census = []() -> boost::asio::awaitable<nlohmann::json> { co_return nlohmann::json{{"ok", false}}; },
      .census_with_intent = {}}}};
  ::td::test::DispatchHarness harness_;
};

TEST_F(HookScriptTest, PostsTheEventToTheProgram) {
  point_at(harness_.url(""));
  const json payload = {{"session_id", "c-1"}, {"source", "startup"}, {"cwd", "/w"}};
  const auto run = hook({{"TD_HOOK_EVENT", "SessionStart"}}, payload.dump() + "\n\n", {"TD_HOOK_AI"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(ai_threads_hook_count(td::ai::process_thread_cache()), 1u);
  EXPECT_EQ(ai_threads_hook_last(td::ai::process_thread_cache())->body, json({{"hook", "SessionStart"}, {"ai", "claude"}, {"payload", payload.dump()}}));
  EXPECT_TRUE(::td::test::wait_for_log("[ai-threads] hook event #1: SessionStart (claude)"));
  EXPECT_EQ(harness_.get("/ai-threads/tabs").json()["claude_sessions"][0]["via"], "hook");

  // Unset names fall back; names with quotes, backslashes and line breaks arrive as they are.
  hook({}, "", {"TD_HOOK_EVENT", "TD_HOOK_AI"});
  EXPECT_EQ(ai_threads_hook_last(td::ai::process_thread_cache())->body, json({{"hook", "unknown"}, {"ai", "claude"}, {"payload", ""}}));
  hook({{"TD_HOOK_EVENT", "Stop\",\"ai\":\"x"}, {"TD_HOOK_AI", "co\\dex\nnext"}}, "{}");
  EXPECT_EQ(ai_threads_hook_last(td::ai::process_thread_cache())->body, json({{"hook", "Stop\",\"ai\":\"x"}, {"ai", "co\\dex\nnext"}, {"payload", "{}"}}));
  EXPECT_EQ(ai_threads_hook_count(td::ai::process_thread_cache()), 3u);
}

TEST_F(HookScriptTest, ALongInputIsCutAt16000BytesAndStaysText) {
  point_at(harness_.url(""));
  // "é" takes bytes 16000 and 16001: the cut splits it, and the half becomes U+FFFD.
  const std::string input = std::string(15999, 'a') + "\xc3\xa9" + std::string(5000, 'b');
  hook({{"TD_HOOK_EVENT", "PreToolUse"}, {"TD_HOOK_AI", "codex"}}, input);
  ASSERT_EQ(ai_threads_hook_count(td::ai::process_thread_cache()), 1u);
  EXPECT_EQ(ai_threads_hook_last(td::ai::process_thread_cache())->body["payload"], std::string(15999, 'a') + "\xef\xbf\xbd");
}

TEST_F(HookScriptTest, WithoutPythonTheNamesStillArriveAndThePayloadIsEmpty) {
  point_at(harness_.url(""));
  // A PATH with the shell tools the script uses and no python3.
  const fs::path tools = root_ / "tools";
  fs::create_directories(tools);
  for (const char* tool : {"cat", "head", "tr", "curl"}) {
    auto found = base::run({.argv = {"bash", "-c", std::string("command -v ") + tool}});
    ASSERT_TRUE(found && found->success()) << tool;
    fs::create_symlink(std::string(base::trim(found->out)), tools / tool);
  }
  hook({{"TD_HOOK_EVENT", "Stop\"\\\x01x"}, {"TD_HOOK_AI", "kimi"}}, "{\"session_id\":\"k\"}", {}, tools.string());
  ASSERT_EQ(ai_threads_hook_count(td::ai::process_thread_cache()), 1u);
  EXPECT_EQ(ai_threads_hook_last(td::ai::process_thread_cache())->body, json({{"hook", "Stop\"\\x"}, {"ai", "kimi"}, {"payload", ""}}));
}

TEST_F(HookScriptTest, AFailedFirstTryIsSentOnceMore) {
  point_at(harness_.url(""));
  // A curl that fails its first call as an unreachable host would (exit 7) and then is curl.
  const fs::path tools = root_ / "tools";
  fs::create_directories(tools);
  auto real = base::run({.argv = {"bash", "-c", "command -v curl"}});
  ASSERT_TRUE(real && real->success());
  td::test::spit(tools / "curl", fmt::format("#!/bin/bash\necho call >> \"{}\"\n"
                                             "[ -f \"{}\" ] || {{ touch \"{}\"; exit 7; }}\nexec {} \"$@\"\n",
                                             (root_ / "calls").string(), (root_ / "failed").string(),
                                             (root_ / "failed").string(), base::trim(real->out)));
  fs::permissions(tools / "curl", fs::perms::owner_all);
  const std::string path = tools.string() + ":/usr/bin:/bin";
  EXPECT_EQ(hook({{"TD_HOOK_EVENT", "Stop"}}, "{}", {}, path).exit_code, 0);
  EXPECT_EQ(td::test::slurp(root_ / "calls"), "call\ncall\n");
  EXPECT_EQ(ai_threads_hook_count(td::ai::process_thread_cache()), 1u);

  // An HTTP error is an answer: no second try.
  fs::remove(root_ / "calls");
  point_at(harness_.url("/no-such-route"));
  EXPECT_EQ(hook({{"TD_HOOK_EVENT", "Stop"}}, "{}", {}, path).exit_code, 0);
  EXPECT_EQ(td::test::slurp(root_ / "calls"), "call\n");
}

TEST_F(HookScriptTest, NoUrlFileOrNobodyListeningEndsQuietly) {
  // No URL file: nothing is sent.
  auto run = hook({{"TD_HOOK_EVENT", "Stop"}}, "{}");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out + run.err, "");

  // A dead URL: both tries are refused, nothing is said and the agent's chain goes on. A curl that
  // notes each call and then is curl counts the tries.
  const fs::path tools = root_ / "tools";
  fs::create_directories(tools);
  auto real = base::run({.argv = {"bash", "-c", "command -v curl"}});
  ASSERT_TRUE(real && real->success());
  td::test::spit(tools / "curl", fmt::format("#!/bin/bash\necho call >> \"{}\"\nexec {} \"$@\"\n",
                                             (root_ / "calls").string(), base::trim(real->out)));
  fs::permissions(tools / "curl", fs::perms::owner_all);
  point_at(fmt::format("http://127.0.0.1:{}", ::td::test::free_port()));
  run = hook({{"TD_HOOK_EVENT", "Stop"}}, "{}", {}, tools.string() + ":/usr/bin:/bin");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(td::test::slurp(root_ / "calls"), "call\ncall\n");
  EXPECT_EQ(ai_threads_hook_count(td::ai::process_thread_cache()), 0u);
}

}  // namespace
}  // namespace td::ai
