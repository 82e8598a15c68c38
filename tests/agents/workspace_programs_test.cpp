// The harness's shell lines and workspace programs, run by bash and python3 as the workspace runs
// them, in a private HOME with the rig's stand-in CLIs on PATH.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/harness/providers.h"
#include "agents/harness/scripts.h"
#include "base/base64.h"
#include "base/child_process.h"
#include "agents/test_files.h"
#include "workspace/fake_tools.h"

namespace td::agents::harness {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using workspace::testing::read_file;
using testing::write_file;

class WorkspacePrograms : public ::testing::Test {
 protected:
  WorkspacePrograms() {
    char tmpl[] = "/tmp/td-agents-programs-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    fs::create_directories(home() / ".local/bin");
    fs::create_directories(root_ / "state");
  }
  ~WorkspacePrograms() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path home() const { return root_ / "home"; }
  void tool(const std::string& name) {
    fs::create_symlink(fs::path(TD_SOURCE_DIR) / "tests/standins/agent-clis" / name, home() / ".local/bin" / name);
  }

  struct Run {
    int code = -1;
    std::string out;
  };
  Run sh(const std::string& line, std::optional<std::string> input = std::nullopt,
         std::vector<std::pair<std::string, std::string>> env = {}) {
    base::ChildLaunch launch{.argv = {"bash", "-c", line}};
    launch.env = {{"HOME", home().string()},
                  {"PATH", (home() / ".local/bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
                  {"TD_RIG_STATE", (root_ / "state").string()}};
    launch.env.insert(launch.env.end(), env.begin(), env.end());
    launch.env_remove = {"KIMI_CODE_HOME", "KIMI_CODE_BASE_URL", "http_proxy", "HTTP_PROXY", "https_proxy",
                         "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    launch.stdin_data = std::move(input);
    launch.cwd = home().string();
    auto r = base::run(launch, 60s);
    if (!r) return {};
    return {r->exit_code.value_or(-1), r->out + r->err};
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  fs::path root_;
};

TEST_F(WorkspacePrograms, ApiKeysAreReadOnStandardInputAndStoredPrivately) {
  tool("claude");
  tool("codex");
  const std::string key = "sk-ant-0123456789abcdefghijKLMN";
  const Provider& claude = *find("claude");
  EXPECT_EQ(claude.apikey_cmd.find("__KEY__"), std::string::npos);
  write_file(home() / ".claude.json", R"({"customApiKeyResponses":{"approved":["old"],"rejected":["abcdefghijKLMN"]}})");
  for (int round = 0; round < 2; ++round) {
    const Run run = sh(claude.apikey_cmd, base::base64_encode(key) + "\n");
    EXPECT_EQ(run.out, "written\n");
  }
  const json settings = json::parse(read_file(home() / ".claude/settings.json"));
  EXPECT_EQ(settings["env"]["ANTHROPIC_API_KEY"], key);
  EXPECT_EQ(mode_of(home() / ".claude/settings.json"), 0600u);
  const json state = json::parse(read_file(home() / ".claude.json"));
  const std::string tail = key.substr(key.size() - 20);
  EXPECT_EQ(state["customApiKeyResponses"]["approved"], json::array({"old", tail}));
  EXPECT_EQ(state["customApiKeyResponses"]["rejected"], json::array({"abcdefghijKLMN"}));
  EXPECT_EQ(mode_of(home() / ".claude.json"), 0600u);
  EXPECT_TRUE(json::parse(sh(claude.status_cmd).out.substr(sh(claude.status_cmd).out.find('{')))["loggedIn"]);
  EXPECT_EQ(sh(claude.logout_cmd).out, "ok\n");
  EXPECT_FALSE(json::parse(read_file(home() / ".claude/settings.json")).contains("env"));

  const Provider& codex = *find("codex");
  EXPECT_EQ(sh(codex.status_cmd).out, "");
  EXPECT_EQ(sh(codex.apikey_cmd, base::base64_encode("sk-codex-1")).out, "written\n");
  EXPECT_EQ(mode_of(home() / ".codex/auth.json"), 0600u);
  EXPECT_EQ(sh(codex.status_cmd).out, "authed\n");
  EXPECT_EQ(sh(codex.apikey_cmd, "").out, "");  // nothing on standard input: nothing written
  (void)sh(codex.logout_cmd);
  EXPECT_EQ(sh(codex.status_cmd).out, "");
}

TEST_F(WorkspacePrograms, KimiKeyStatusAndSignOut) {
  const Provider& kimi = *find("kimi");
  write_file(home() / ".kimi-code/config.toml",
             "[general]\nx = 1\n\n[providers.\"managed:kimi-code\"]\napi_key = \"old\"\n\n[models.k]\nprotocol = \"a\"\n");
  EXPECT_EQ(sh(kimi.status_cmd).out, "authed\n");
  EXPECT_EQ(sh(kimi.apikey_cmd, base::base64_encode("k\"ey\\1")).out, "written\n");
  const std::string config = read_file(home() / ".kimi-code/config.toml");
  EXPECT_NE(config.find("[general]\nx = 1"), std::string::npos) << config;
  EXPECT_NE(config.find("[models.k]"), std::string::npos) << config;
  EXPECT_EQ(config.find("\"old\""), std::string::npos) << config;
  EXPECT_NE(config.find("api_key = \"k\\\"ey\\\\1\""), std::string::npos) << config;
  EXPECT_EQ(mode_of(home() / ".kimi-code/config.toml"), 0600u);

  write_file(home() / ".kimi-code/credentials/kimi-code.json", R"({"access_token":"t"})");
  write_file(home() / ".kimi-code/config.toml",
             config + "\n[providers.\"managed:kimi-code\".oauth]\nkey = \"x\"\n[other]\ny = 2\n");
  EXPECT_EQ(sh(kimi.logout_cmd).out, "ok\n");
  const std::string after = read_file(home() / ".kimi-code/config.toml");
  EXPECT_EQ(after.find("managed:kimi-code"), std::string::npos) << after;
  EXPECT_NE(after.find("[other]\ny = 2"), std::string::npos) << after;
  EXPECT_FALSE(fs::exists(home() / ".kimi-code/credentials/kimi-code.json"));
  EXPECT_EQ(sh(kimi.status_cmd).out, "");
}

TEST_F(WorkspacePrograms, DetectLines) {
  tool("kimi");
  const Provider& kimi = *find("kimi");
  EXPECT_EQ(sh(kimi.detect_cmd, std::nullopt, {{"TD_RIG_KIMI_VERSION", "1.9.3"}}).out, "");
  EXPECT_EQ(sh(kimi.detect_cmd, std::nullopt, {{"TD_RIG_KIMI_VERSION", "2.0.1"}}).out,
            (home() / ".local/bin/kimi").string() + "\n");

  const Provider& agy = *find("antigravity");
  EXPECT_NE(sh(agy.detect_cmd).code, 0);
  fs::create_directories(home() / ".gemini/bin");
  fs::create_symlink(fs::path(TD_SOURCE_DIR) / "tests/standins/agent-clis/agy", home() / ".gemini/bin/agy");
  EXPECT_EQ(sh(agy.detect_cmd).out, (home() / ".local/bin/agy").string() + "\n");
  EXPECT_TRUE(fs::is_symlink(home() / ".local/bin/agy"));

  // Antigravity's status copies a good token to the side that lacks one.
  write_file(home() / ".gemini/antigravity-cli/antigravity-oauth-token", R"({"token":{"refresh_token":"r"}})");
  EXPECT_EQ(json::parse(sh(agy.status_cmd).out),
            json::parse(R"({"authed":true,"cli":true,"extension":true,"synced":"cli->extension"})"));
  EXPECT_EQ(mode_of(home() / ".gemini/jetski-standalone-oauth-token"), 0600u);
  EXPECT_EQ(sh(agy.logout_cmd).out, "ok\n");
  EXPECT_EQ(json::parse(sh(agy.status_cmd).out)["authed"], false);
}

TEST_F(WorkspacePrograms, FactsOfAFixtureHome) {
  const fs::path ext = home() / ".local/share/code-server/extensions";
  write_file(ext / "openai.chatgpt-1.10.0-linux-x64/package.json", std::string(1000, 'x'));
  write_file(ext / "openai.chatgpt-1.9.9-linux-x64/package.json", std::string(500, 'y'));
  write_file(ext / ".obsolete", R"({"openai.chatgpt-1.9.9-linux-x64":true})");
  write_file(ext / "anthropic.claude-code-2.0.0/resources/native-binary/claude", "#!/bin/sh\n");
  // codex: an npm package; a second copy under ~/.codex/bin.
  write_file(home() / ".npm-global/lib/node_modules/@openai/codex/bin/codex.js", "#!/usr/bin/env node\n");
  fs::create_symlink(home() / ".npm-global/lib/node_modules/@openai/codex/bin/codex.js", home() / ".local/bin/codex");
  fs::permissions(home() / ".npm-global/lib/node_modules/@openai/codex/bin/codex.js", fs::perms::owner_all);
  write_file(home() / ".codex/bin/codex-old", std::string(300, 'z'));
  write_file(home() / ".codex/config.toml", std::string(200, 'c'));
  // claude: a wrapper onto the extension's binary.
  write_file(home() / ".local/bin/claude",
             "#!/bin/sh\nexec \"$HOME/.local/share/code-server/extensions/anthropic.claude-code-*/resources/native-binary/claude\" \"$@\"\n");
  fs::permissions(home() / ".local/bin/claude", fs::perms::owner_all);
  write_file(home() / ".claude/projects/a.jsonl", std::string(100, 'p'));
  // agy: a binary the extension's installer put under ~/.gemini/bin; kimi: a Python entry point
  // whose module is not installed.
  write_file(home() / ".gemini/bin/agy", std::string("\x7f" "ELF") + std::string(600, '\0'));
  fs::permissions(home() / ".gemini/bin/agy", fs::perms::owner_all);
  fs::create_symlink(home() / ".gemini/bin/agy", home() / ".local/bin/agy");
  write_file(home() / ".local/bin/kimi", "#!/usr/bin/python3\nfrom td_no_such_module.cli import main\nmain()\n");
  fs::permissions(home() / ".local/bin/kimi", fs::perms::owner_all);
  write_file(home() / ".claude.json", "{}");

  json input = json::array();
  for (const Provider& p : providers()) {
    input.push_back({{"cli", p.cli_bin}, {"ext_ids", p.ext_ids}, {"key", p.key}, {"state_dirs", p.state_dirs}});
  }
  const Run run = sh(fmt::format("echo {} | base64 -d | python3 - {}", base::base64_encode(facts_script()),
                                 base::base64_encode(input.dump())));
  ASSERT_EQ(run.code, 0) << run.out;
  const json facts = json::parse(run.out);

  const json& codex = facts["codex"];
  EXPECT_EQ(codex["ext"]["version"], "1.10.0");
  EXPECT_EQ(codex["ext"]["dir"], "openai.chatgpt-1.10.0-linux-x64");
  EXPECT_EQ(codex["cli"]["kind"], "npm");
  EXPECT_EQ(codex["cli"]["target"], (home() / ".npm-global/lib/node_modules/@openai/codex").string());
  std::vector<std::string> whats;
  for (const json& d : codex["dupes"]) whats.push_back(d["what"]);
  EXPECT_EQ(whats, (std::vector<std::string>{
                       "an older copy of the VS Code extension (1.9.9), already marked obsolete: the editor removes it "
                       "on its next restart",
                       "a second copy of the codex CLI"}));
  // The second copy inside ~/.codex is not counted twice.
  const json& data = codex["data"][0];
  EXPECT_EQ(data["dir"], "~/.codex");
  const std::int64_t copy = codex["dupes"][1]["bytes"];
  EXPECT_EQ(codex["total_bytes"].get<std::int64_t>(),
            codex["ext"]["bytes"].get<std::int64_t>() + codex["cli"]["bytes"].get<std::int64_t>() +
                codex["data_bytes"].get<std::int64_t>() + codex["dupe_bytes"].get<std::int64_t>());
  EXPECT_GE(copy, 300);

  const json& claude = facts["claude"];
  EXPECT_EQ(claude["cli"]["kind"], "wrapper");
  EXPECT_EQ(claude["cli"]["bytes"], 0);
  EXPECT_EQ(claude["cli"]["target_exists"], true);
  ASSERT_EQ(claude["data"].size(), 1u);  // ~/.claude measured, ~/.claude.json (a file) not
  EXPECT_EQ(claude["data"][0]["dir"], "~/.claude");
  const json& agy = facts["antigravity"]["cli"];
  EXPECT_EQ(agy["kind"], "standalone");
  EXPECT_EQ(agy["from_extension"], true);
  EXPECT_EQ(agy["target"], (home() / ".gemini/bin/agy").string());
  std::vector<std::string> agy_dupes;
  for (const json& d : facts["antigravity"]["dupes"]) agy_dupes.push_back(d["path"]);
  EXPECT_TRUE(agy_dupes.empty()) << facts["antigravity"].dump();  // the link is the same copy
  const json& kimi = facts["kimi"]["cli"];
  EXPECT_EQ(kimi["kind"], "python");
  EXPECT_EQ(kimi["target_exists"], false);
  EXPECT_EQ(kimi["target"], (home() / ".local/bin/kimi").string());
  EXPECT_EQ(facts["grok"]["ext"], nullptr);
}

TEST_F(WorkspacePrograms, AccountAddresses) {
  const std::string payload = base::base64url_encode(R"({"email":"codex@example.com","sub":"1"})");
  write_file(home() / ".claude.json", R"({"oauthAccount":{"emailAddress":"claude@example.com"}})");
  write_file(home() / ".codex/auth.json", json{{"tokens", {{"id_token", "h." + payload + ".s"}}}}.dump());
  write_file(home() / ".gemini/jetski-standalone-oauth-token", "{\"who\":\"g.user+1@example.co\"}");
  write_file(home() / ".kimi-code/credentials/a.json",
             json{{"access_token", "good-token"}, {"expires_at", 4102444800}}.dump());

  const fs::path port_file = root_ / "kimi-port";
  base::ChildLaunch stub_launch{.argv = {"python3", std::string(TD_SOURCE_DIR) + "/tests/agents/kimi_account_stub.py",
                                         port_file.string(), (root_ / "kimi-requests").string()}};
  stub_launch.stdout_mode = base::OutputMode::discard;
  auto stub = base::Child::spawn(stub_launch);
  ASSERT_TRUE(stub) << stub.error();
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(port_file) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(port_file));
  const std::string base = fmt::format("http://127.0.0.1:{}/coding/v1/", read_file(port_file));

  const std::string accounts = fmt::format("echo {} | base64 -d | python3 -", base::base64_encode(accounts_script()));
  const Run run = sh(accounts, std::nullopt, {{"KIMI_CODE_BASE_URL", base}});
  EXPECT_EQ(run.out,
            "VELK_ACCOUNTS={\"claude\": \"claude@example.com\", \"codex\": \"codex@example.com\", \"antigravity\": "
            "\"g.user+1@example.co\", \"kimi\": \"kimi@example.com\"}\n");
  EXPECT_EQ(read_file(root_ / "kimi-requests"), "/coding/v1/me\n");
  // The address once learned stays, also when the token has expired since.
  write_file(home() / ".kimi-code/credentials/a.json", json{{"access_token", "good-token"}, {"expires_at", 1}}.dump());
  fs::remove(home() / ".claude.json");
  EXPECT_EQ(sh(accounts, std::nullopt, {{"KIMI_CODE_BASE_URL", base}}).out,
            "VELK_ACCOUNTS={\"claude\": null, \"codex\": \"codex@example.com\", \"antigravity\": "
            "\"g.user+1@example.co\", \"kimi\": \"kimi@example.com\"}\n");
  EXPECT_EQ(read_file(root_ / "kimi-requests"), "/coding/v1/me\n");
}

TEST_F(WorkspacePrograms, SkillsMirror) {
  const std::string mirror =
      fmt::format("echo {} | base64 -d | python3 -", base::base64_encode(skills_mirror_script()));
  write_file(home() / ".claude/skills/review/SKILL.md", "review");
  write_file(home() / ".claude/skills/review/notes/a.txt", "a");
  write_file(home() / ".claude/skills/deploy/SKILL.md", "deploy");
  fs::create_directories(home() / ".claude/skills/no-skill-file");
  fs::create_directory_symlink(home() / ".claude/skills/review", home() / ".claude/skills/linked");
  // Someone's own "deploy" in Codex's folder, and a stale manifest naming "old" and a path outside.
  write_file(home() / ".codex/skills/deploy/SKILL.md", "mine");
  write_file(home() / ".codex/skills/old/SKILL.md", "old");
  write_file(home() / "x/keep.txt", "keep");
  write_file(home() / ".codex/skills/.tessaren-mirror.json", R"({"old":"0","../../x":"0"})");

  EXPECT_EQ(sh(mirror, std::nullopt, {{"AUTHED", "claude codex"}}).out,
            "codex: mirrored=1 copied=1 foreign=1 stale=1\n");
  EXPECT_EQ(read_file(home() / ".codex/skills/review/notes/a.txt"), "a");
  EXPECT_EQ(read_file(home() / ".codex/skills/deploy/SKILL.md"), "mine");
  EXPECT_FALSE(fs::exists(home() / ".codex/skills/old"));
  EXPECT_FALSE(fs::exists(home() / ".codex/skills/linked"));
  EXPECT_TRUE(fs::exists(home() / "x/keep.txt"));
  EXPECT_EQ(json::parse(read_file(home() / ".codex/skills/.tessaren-mirror.json")).size(), 1u);

  EXPECT_EQ(sh(mirror, std::nullopt, {{"AUTHED", "codex kimi"}, {"KIMI_CODE_HOME", (home() / "kc").string()}}).out,
            "codex: mirrored=1 copied=0 foreign=1 stale=0; kimi: mirrored=2 copied=2 foreign=0 stale=0\n");
  EXPECT_TRUE(fs::exists(home() / "kc/skills/review/SKILL.md"));
  EXPECT_EQ(sh(mirror, std::nullopt, {{"AUTHED", ""}, {"KIMI_CODE_HOME", (home() / "kc").string()}}).out,
            "codex: cleared=1; kimi: cleared=2\n");
  EXPECT_FALSE(fs::exists(home() / ".codex/skills/review"));
  EXPECT_TRUE(fs::exists(home() / ".codex/skills/deploy"));
  EXPECT_EQ(sh(mirror, std::nullopt, {{"AUTHED", ""}}).out, "nothing to do\n");
}

}  // namespace
}  // namespace td::agents::harness
