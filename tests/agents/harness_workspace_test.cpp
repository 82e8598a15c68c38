// The "/agents/" verbs as the dispatcher answers them, with the stand-in editor extension running
// the harness's shell lines for real in a private HOME where the agents' CLIs are the rig's
// stand-ins, and the fake root helper recording every call.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/harness/bar_facts.h"
#include "agents/harness/catalog.h"
#include "agents/harness/dispatcher.h"
#include "agents/harness/exec_client.h"
#include "agents/harness/host_app.h"
#include "agents/harness/install.h"
#include "agents/harness/memory.h"
#include "agents/harness/oracle.h"
#include "agents/harness/signin_session.h"
#include "agents/harness/upkeep.h"
#include "ai/mirror/agent_tools.h"
#include "base/async_mutex.h"
#include "base/base64.h"
#include "base/process_stores.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/child_process.h"
#include "base/host_shim.h"
#include "net/loopback_test_support.h"
#include "net/http_client.h"
#include "net/port_probe.h"
#include "agents/test_files.h"
#include "bridge/standin_bridge.h"
#include "control/dock_wire.h"
#include "shell/temp_dir.h"
#include "shell/recording_app_shell.h"
#include "core/workspace/exec/editor_exec.h"
#include "workspace/extension_standin.h"
#include "support/test_clock.h"

namespace td::agents::harness {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using workspace::testing::read_file;
using testing::write_file;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class AgentsVerbs : public workspace::testing::ExtensionClientTest {
 protected:
  void SetUp() override {
    ExtensionClientTest::SetUp();
  }
  void TearDown() override {
    base::wait_for_spawned_tasks(20s);
    ExtensionClientTest::TearDown();
  }

  // The stand-in's home as a workspace user's: the rig's agent CLIs on PATH through ~/.local/bin.
  workspace::testing::StandIn& start_workspace(const std::vector<std::string>& tools) {
    const fs::path home = env_.root() / "standin-0" / "home";
    fs::create_directories(home / ".local/bin");
    fs::create_directories(home / ".rig-state");
    for (const auto& tool : tools) {
      fs::create_symlink(fs::path(TD_SOURCE_DIR) / "tests/standins/agent-clis" / tool, home / ".local/bin" / tool);
    }
    write_file(home / ".bash_profile",
               fmt::format("export PATH=\"$HOME/.local/bin:$PATH\"\nexport TD_RIG_STATE=\"$HOME/.rig-state\"\n"));
    return start_on(0);
  }

  json call(const std::string& method, const std::string& target, std::optional<json> body = std::nullopt) {
    const auto q = target.find('?');
    const std::string path = target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    net::Request request;
    request.method = method;
    request.target = target;
    if (body) request.set_body(body->is_string() ? body->get<std::string>() : body->dump());
    auto answer = boost::asio::co_spawn(base::task_executor(),
                                        handle(memory_, *signin_, method, path, query, std::move(request), app_),
                                        boost::asio::use_future)
                      .get();
    EXPECT_TRUE(answer);
    if (!answer) return nullptr;
    EXPECT_EQ(answer->status, 200u) << answer->body;
    return json::parse(answer->body, nullptr, false);
  }

  fs::path appdata(const std::string& name) const { return env_.appdata() / name; }

  std::shared_ptr<shell::RecordingAppShell> app_ = std::make_shared<shell::RecordingAppShell>();
  // The sign-ins the requests start from now on (their watchers copy the options).
  // What the harness remembers: each test starts from nothing.
  Memory memory_;
  void use_signin(SignIn::Options options) {
    signin_.emplace(SignIn::Boundaries{.clock = base::system_clock(), .memory = memory_}, options);
  }
  std::optional<SignIn> signin_{SignIn({.clock = base::system_clock(), .memory = memory_})};
};

TEST_F(AgentsVerbs, TheSetUpMarkerPerMachine) {
  EXPECT_EQ(call("GET", "/agents/setup-state"),
            json::parse(R"({"agents":[],"at":null,"done":false,"ok":true,"presented":false,"skipped":false})"));
  EXPECT_EQ(call("POST", "/agents/setup-done?machine=", json::parse(R"({"skipped":"yes","agents":["codex","nobody","claude","codex",5]})")),
            json::parse(R"({"agents":["codex","claude","codex"],"done":true,"ok":true,"skipped":false})"));
  const std::string stored = read_file(appdata("agent-harnesses.json"));
  const json marker = json::parse(stored);
  EXPECT_EQ(marker["agents"], json::parse(R"(["codex","claude","codex"])"));
  EXPECT_EQ(stored.find(' '), std::string::npos);

  const json presented = call("POST", "/agents/present", json{{"manage", true}});
  EXPECT_EQ(presented["done"], true);
  EXPECT_EQ(presented["emitted"], true);
  EXPECT_EQ(presented["manage"], true);
  EXPECT_EQ(presented["machine"], "default");
  EXPECT_EQ(read_file(appdata("agent-harnesses.json")), stored);  // a finished stage is left as it is
  const auto emits = app_->calls_of("emit");
  ASSERT_EQ(emits.size(), 1u);
  EXPECT_EQ(emits[0].event, "agent-setup");
  EXPECT_EQ(emits[0].payload["active"], true);
  EXPECT_EQ(emits[0].payload["machine"], "default");
  EXPECT_GT(emits[0].payload["stamp"].get<std::uint64_t>(), 0u);

  // Another machine has a file of its own; "Default" is another machine.
  EXPECT_EQ(call("POST", "/agents/present?machine=Default", "{bad")["done"], false);
  EXPECT_TRUE(fs::exists(appdata("agent-harnesses@Default.json")));
  EXPECT_EQ(call("GET", "/agents/setup-state?machine=Default")["presented"], true);
  EXPECT_EQ(call("POST", "/agents/setup-reset?machine=Default", json{{"x", 1}}),
            json::parse(R"({"done":false,"ok":true,"presented":false})"));
  EXPECT_FALSE(fs::exists(appdata("agent-harnesses@Default.json")));

  // Hand-written markers are read as they are.
  write_file(appdata("agent-harnesses@hand.json"), "\xEF\xBB\xBF{\"done\":\"true\",\"agents\":\"claude\"}");
  EXPECT_EQ(call("GET", "/agents/setup-state?machine=hand"),
            json::parse(R"({"agents":"claude","at":null,"done":false,"ok":true,"presented":true,"skipped":false})"));
  write_file(appdata("agent-harnesses@hand.json"), "[]");
  EXPECT_EQ(call("GET", "/agents/setup-state?machine=hand")["agents"], json::array());
}

TEST_F(AgentsVerbs, UnknownRoutesBadMachinesAndMissingKeys) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* error;
  };
  for (const Case& c : {Case{"GET", "/agents/present", nullptr, "no such /agents route: /agents/present"},
                        Case{"POST", "/agents/catalog", "{}", "no such /agents route: /agents/catalog"},
                        Case{"GET", "/agents/bar/", nullptr, "no such /agents route: /agents/bar/"},
                        Case{"GET", "/agents/Bar", nullptr, "no such /agents route: /agents/Bar"},
                        Case{"OPTIONS", "/agents/catalog", nullptr, "no such /agents route: /agents/catalog"},
                        Case{"POST", "/agents/present?machine=a/b", "{}",
                             "invalid machine name: use 1-64 letters, digits, '.', '_', '-' or '%'"},
                        Case{"POST", "/agents/setup-done?machine=..", "{}",
                             "invalid machine name: use 1-64 letters, digits, '.', '_', '-' or '%'"},
                        Case{"GET", "/agents/status", nullptr, "missing ?key="},
                        Case{"GET", "/agents/status?keys=claude", nullptr, "missing ?key="},
                        Case{"GET", "/agents/status?key=", nullptr, "unknown agent ''"},
                        Case{"POST", "/agents/open-panel", nullptr, "unknown agent ''"},
                        Case{"POST", "/agents/logout", "{\"key\":5}", "missing 'key'"},
                        Case{"POST", "/agents/logout", R"({"key":"antigravitY"})", "unknown agent 'antigravitY'"},
                        Case{"POST", "/agents/apikey", R"({"key":"codex"})", "need {key, value} (value = base64)"},
                        Case{"POST", "/agents/apikey", R"({"key":"codex","value":"a b"})",
                             "value must be the base64 of the API key"},
                        Case{"POST", "/agents/apikey", R"({"key":"codex","value":"abc-"})",
                             "value must be the base64 of the API key"},
                        Case{"POST", "/agents/apikey", R"({"key":"antigravity","value":"YQ=="})",
                             "Antigravity takes no API key — POST /agents/login instead"},
                        Case{"POST", "/agents/apikey", R"({"key":"grok","value":"YQ=="})",
                             "Grok Bot takes no API key — POST /agents/login instead"},
                        Case{"POST", "/agents/install", R"({"key":42})", "missing 'key'"}}) {
    const json answer = call(c.method, c.target, c.body ? std::optional<json>(std::string(c.body)) : std::nullopt);
    EXPECT_EQ(answer, (json{{"error", c.error}, {"ok", false}})) << c.method << " " << c.target;
  }
  fs::create_directories(env_.appdata());
  for (const auto& entry : fs::directory_iterator(env_.appdata())) {
    EXPECT_EQ(entry.path().filename().string().find("agent-harnesses"), std::string::npos) << entry.path();
  }
  EXPECT_TRUE(env_.helper_calls().empty());
}

// With no workspace answering, the catalog says the workspace is still starting and lists every
// agent; the bridge is not running, so the host app says so.
TEST_F(AgentsVerbs, CatalogAndFactsWhileTheWorkspaceIsSilent) {
  env_.respond("exit 1\n");  // the root helper cannot reach a machine either
  const json catalog = call("GET", "/agents/catalog");
  EXPECT_EQ(catalog["ok"], false);
  EXPECT_EQ(catalog["retryable"], true);
  EXPECT_EQ(catalog["error"], "Your workspace is still starting. This takes a minute; checking again shortly.");
  std::vector<std::string> keys;
  for (const json& row : catalog["agents"]) keys.push_back(row["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"claude", "codex", "antigravity", "kimi", "grok"}));
  EXPECT_EQ(catalog["agents"][0]["unreachable"], true);
  EXPECT_EQ(catalog["agents"][0]["installed"], nullptr);
  EXPECT_EQ(catalog["agents"][4]["detail"], "Grok Bot needs Velk Bridge, which is not running (start the Velk Bridge app)");
  EXPECT_FALSE(ready_ais(memory_));

  const json facts = call("GET", "/agents/facts");
  EXPECT_EQ(facts["ok"], false);
  EXPECT_EQ(facts["error"], "editor exec route (:8821) is not answering; status unknown until it is back");
  EXPECT_EQ(facts["agents"]["kimi"], json::parse(R"({"cli_bin":"kimi","extension_signin_separate":false,"shared_auth":true})"));
}

// The key reaches the CLI on its standard input only: no command, request log line, helper
// argument, answer or log line holds it or its base64.
TEST_F(AgentsVerbs, AnApiKeyTravelsOnStandardInputOnly) {
  auto& host = start_workspace({"codex"});
  const std::string key = "sk-rig-0123456789-secret-key";
  const std::string encoded = base::base64_encode(key);
  const json answer = call("POST", "/agents/apikey", json{{"key", "codex"}, {"value", encoded}});
  EXPECT_EQ(answer, json::parse(R"({"authed":true,"detail":"signed in","key":"codex","ok":true})"));

  const json auth = json::parse(read_file(host.home() / ".codex/auth.json"));
  EXPECT_EQ(auth["OPENAI_API_KEY"], key);
  struct stat st{};
  ASSERT_EQ(::stat((host.home() / ".codex/auth.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  bool sent_on_stdin = false;
  for (const json& request : host.requests_to("/exec")) {
    const std::string command = request["body"].value("command", "");
    EXPECT_EQ(command.find(key), std::string::npos);
    EXPECT_EQ(command.find(encoded), std::string::npos);
    if (request["body"].contains("stdin")) sent_on_stdin = request["body"]["stdin"] == encoded.size();
  }
  EXPECT_TRUE(sent_on_stdin);
  const std::string calls = read_file(host.home() / ".rig-state/cli/calls.jsonl");
  EXPECT_NE(calls.find(R"("args": ["login", "--with-api-key"])"), std::string::npos) << calls;
  EXPECT_EQ(calls.find(key), std::string::npos);
  for (const auto& line : env_.helper_calls()) EXPECT_EQ(line.find(encoded), std::string::npos) << line;
  const std::string log = env_.log();
  EXPECT_NE(log.find(fmt::format("[agents] apikey codex: written ({} b64 chars)", encoded.size())), std::string::npos)
      << log;
  EXPECT_EQ(log.find(encoded), std::string::npos);
  EXPECT_EQ(log.find(key), std::string::npos);

  // Within 5 s the oracle answers what the key's check found, without running the CLI again.
  const auto status_runs = [&] { return count_of(read_file(host.home() / ".rig-state/cli/calls.jsonl"), "\"status\""); };
  const size_t before = status_runs();
  const Verdict cached = boost::asio::co_spawn(base::task_executor(), oracle_cached(memory_, "default", *find("codex")),
                                               boost::asio::use_future)
                             .get();
  EXPECT_EQ(cached, (Verdict{true, "signed in"}));
  EXPECT_EQ(status_runs(), before);

  // Signing out: the CLI's own sign-out, then a fresh verdict.
  EXPECT_EQ(call("POST", "/agents/logout", json{{"key", "codex"}}),
            json::parse(R"({"authed":false,"command_ok":true,"detail":"not signed in","key":"codex","ok":true})"));
  EXPECT_FALSE(fs::exists(host.home() / ".codex/auth.json"));
}

// Before the editor route has ever answered, the key goes to the root helper's standard input,
// never into its arguments.
TEST_F(AgentsVerbs, AnApiKeyThroughTheRootHelperGoesOnItsStandardInput) {
  env_.capture_stdin();
  env_.respond("cat >/dev/null; printf 'written\\n__RC=0\\n'\n");
  const std::string encoded = base::base64_encode("sk-helper-secret-0123456789");
  const json answer = call("POST", "/agents/apikey", json{{"key", "codex"}, {"value", encoded}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  const auto calls = env_.helper_calls();
  ASSERT_FALSE(calls.empty());
  bool fed = false;
  for (size_t n = 0; n < calls.size(); ++n) {
    EXPECT_EQ(calls[n].find(encoded), std::string::npos) << calls[n];
    if (calls[n].find("login --with-api-key") != std::string::npos) fed = env_.helper_stdin(int(n) + 1) == encoded;
  }
  EXPECT_TRUE(fed) << calls.front();
  EXPECT_EQ(env_.log().find(encoded), std::string::npos);
}

// Status and the catalog with the workspace answering: the CLIs found, the oracle's verdicts, the
// ready list, the saved sign-ins and the published bar.
TEST_F(AgentsVerbs, StatusCatalogAndBarWithTheWorkspaceAnswering) {
  auto& host = start_workspace({"claude", "codex"});
  write_file(host.home() / ".claude/.credentials.json", R"({"claudeAiOauth":{"accessToken":"x"}})");
  write_file(host.home() / ".claude.json", R"({"oauthAccount":{"emailAddress":"rig@example.com"}})");

  EXPECT_EQ(call("GET", "/agents/status?key=claude"),
            json::parse(R"j({"auth_kind":"oauth","authed":true,"detail":"signed in (rig@example.com)","installed":true,"key":"claude","ok":true})j"));
  EXPECT_EQ(call("GET", "/agents/status?key=kimi"),
            json::parse(R"({"auth_kind":"oauth","authed":false,"detail":"not installed","installed":false,"key":"kimi","ok":true})"));

  const json catalog = call("GET", "/agents/catalog");
  ASSERT_EQ(catalog["ok"], true) << catalog.dump();
  EXPECT_EQ(catalog["machine"], "default");
  const json& claude = catalog["agents"][0];
  EXPECT_EQ(claude["installed"], true);
  EXPECT_EQ(claude["cli"], true);
  EXPECT_EQ(claude["extension"], nullptr);  // the stand-in lists no providers
  EXPECT_EQ(claude["extension_id"], "anthropic.claude-code");
  EXPECT_EQ(claude["authed"], true);
  EXPECT_EQ(claude["account"], "rig@example.com");
  EXPECT_FALSE(claude.contains("unreachable"));
  const json& codex = catalog["agents"][1];
  EXPECT_EQ(codex["installed"], true);
  EXPECT_EQ(codex["authed"], false);
  EXPECT_EQ(codex["account"], nullptr);
  EXPECT_EQ(catalog["agents"][3]["detail"], "not installed");
  ASSERT_TRUE(ready_ais(memory_));
  EXPECT_EQ(ready_ais(memory_)->keys, (std::vector<std::string>{"claude", "codex"}));

  const json saved = json::parse(read_file(appdata("ai-signin-last.json")));
  EXPECT_EQ(saved["default"]["claude"], json::parse(R"j({"authed":true,"detail":"signed in (rig@example.com)"})j"));
  EXPECT_EQ(signed_in_ais(memory_), (std::vector<std::string>{"claude"}));
  EXPECT_EQ(call("GET", "/agents/bar"), json::parse(R"({"authed":["claude"],"machine":"default","ok":true})"));

  ASSERT_TRUE(base::wait_for_spawned_tasks(20s));
  const json bar = json::parse(read_file(host.home() / ".velk/agent-bar.json"));
  EXPECT_EQ(bar["authed"], json::array({"claude"}));
  EXPECT_EQ(bar["agents"][0], json::parse(R"({"authed":true,"cli":true,"extension":null,"extension_id":"anthropic.claude-code","key":"claude"})"));
}

// The catalog probes the agents side by side, so an agent's facts may come after the last sign-in
// verdict: the bar in the workspace follows them, whichever note came last.
TEST_F(AgentsVerbs, FactsNotedAfterTheLastVerdictReachTheBar) {
  auto& host = start_workspace({"claude"});
  const auto claude_in_bar = [&] {
    EXPECT_TRUE(base::wait_for_spawned_tasks(20s));
    return json::parse(read_file(host.home() / ".velk/agent-bar.json"))["agents"][0];
  };
  bar_note(memory_, "default", "claude", true);
  EXPECT_EQ(claude_in_bar()["cli"], false);
  facts_note(memory_, "default", "claude", true, std::nullopt);
  EXPECT_EQ(claude_in_bar()["cli"], true);
  EXPECT_EQ(claude_in_bar()["authed"], true);
  facts_note(memory_, "default", "claude", false, false);
  EXPECT_EQ(claude_in_bar()["cli"], false);
  EXPECT_EQ(claude_in_bar()["extension"], false);
}

// Twenty pages polling one agent's sign-in at once share one run of its status line.
TEST_F(AgentsVerbs, ConcurrentPollsShareOneStatusRun) {
  auto& host = start_workspace({"codex"});
  const Provider& codex = *find("codex");
  std::vector<std::future<Verdict>> polls;
  for (int i = 0; i < 20; ++i) {
    polls.push_back(boost::asio::co_spawn(base::task_executor(), oracle_recent(memory_, "default", codex, 15s),
                                          boost::asio::use_future));
  }
  int checking = 0;
  for (auto& poll : polls) {
    const Verdict v = poll.get();
    EXPECT_FALSE(v.authed);
    checking += v.detail == "checking";
  }
  EXPECT_GE(checking, 1);
  const std::string calls = read_file(host.home() / ".rig-state/cli/calls.jsonl");
  EXPECT_EQ(count_of(calls, R"(["login", "status"])"), 1u) << calls;
}

// A verdict is reused for just under 5 s whatever age the caller allows; a saved verdict that did
// not change leaves the file alone; a verdict outlives a silent workspace.
TEST_F(AgentsVerbs, OracleWindowSavedSignInsAndASilentWorkspace) {
  // The harness's clock, moved by hand.
  test::TestClock clock(test::TestClock::Mode::manual);
  auto& host = start_workspace({"codex"});
  const Provider& codex = *find("codex");
  const auto ask = [&] {
    return boost::asio::co_spawn(base::task_executor(), oracle_recent(memory_, "default", codex, 60s, {}, clock),
                                 boost::asio::use_future)
        .get();
  };
  const auto status_runs = [&] { return count_of(read_file(host.home() / ".rig-state/cli/calls.jsonl"), "\"status\""); };
  EXPECT_EQ(ask(), (Verdict{false, "not signed in"}));
  EXPECT_EQ(status_runs(), 1u);
  const fs::path saved = appdata("ai-signin-last.json");
  struct stat first{};
  ASSERT_EQ(::stat(saved.c_str(), &first), 0);
  clock.advance(4900ms);
  EXPECT_EQ(ask(), (Verdict{false, "not signed in"}));
  EXPECT_EQ(status_runs(), 1u);
  clock.advance(100ms);
  EXPECT_EQ(ask(), (Verdict{false, "not signed in"}));
  EXPECT_EQ(status_runs(), 2u);
  struct stat second{};
  ASSERT_EQ(::stat(saved.c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);  // the same verdict: the file was not written again

  // The workspace goes silent: the verdict kept is the last known one, rechecking.
  write_file(host.home() / ".codex/auth.json", R"({"OPENAI_API_KEY":"x"})");
  clock.advance(5s);
  EXPECT_EQ(ask(), (Verdict{true, "signed in"}));
  host.behave("/exec", {{"status", 404}});
  clock.advance(5s);
  EXPECT_EQ(ask(), (Verdict{true, "signed in, rechecking (the workspace is not answering yet)"}));
  EXPECT_EQ(json::parse(read_file(saved))["default"]["codex"], json::parse(R"({"authed":true,"detail":"signed in"})"));
  EXPECT_NE(env_.log().find("[agents] oracle codex: workspace not answering, kept authed=true"), std::string::npos)
      << env_.log();
}

// A run that never finished stops counting as under way 90 s after it began.
TEST_F(AgentsVerbs, AStaleRunNoLongerHoldsOffANewOne) {
  // The harness's clock, moved by hand.
  test::TestClock clock(test::TestClock::Mode::manual);
  // A hung probe ends in seconds rather than the program's minute.
  const ExecLimits quick{.probe_limit = 3s, .probe_command_secs = 1};
  auto& host = start_workspace({"codex"});
  const Provider& codex = *find("codex");
  const auto poll = [&] {
    return boost::asio::co_spawn(base::task_executor(), oracle_recent(memory_, "default", codex, 15s, quick, clock),
                                 boost::asio::use_future);
  };
  ASSERT_TRUE(workspace::wsl_exec_velk("true"));
  const size_t before = host.requests_to("/exec").size();
  host.behave("/exec", {{"hang", true}});
  auto first = poll();
  ASSERT_TRUE(workspace::testing::eventually([&] { return host.requests_to("/exec").size() == before + 1; }));
  EXPECT_EQ(poll().get(), (Verdict{false, "checking"}));  // answered at once, nothing new sent
  EXPECT_EQ(host.requests_to("/exec").size(), before + 1);
  clock.advance(90s);
  auto third = poll();
  EXPECT_TRUE(workspace::testing::eventually([&] { return host.requests_to("/exec").size() == before + 2; }));
  EXPECT_EQ(first.get().detail, "checking: workspace probe timed out (60 s)");
  EXPECT_EQ(third.get().detail, "checking: workspace probe timed out (60 s)");
  host.behave("/exec");
}

TEST_F(AgentsVerbs, OpenPanelAndTheChangeFeed) {
  auto& host = start_workspace({});
  const json answer = call("POST", "/agents/open-panel", json{{"key", "claude"}});
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"].get<std::string>().rfind("velk-vscode answered 404: ", 0), 0u) << answer.dump();
  const auto posted = host.requests_to("/ai/new");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["body"], json::parse(R"({"surface":"sidebar","type":"claude"})"));

  const std::uint64_t now = base::welcome_changes::current();
  EXPECT_EQ(call("GET", "/agents/changes?since=0&wait=100"), (json{{"gen", now}, {"ok", true}}));
}


using workspace::testing::eventually;

std::string session_file(workspace::testing::StandIn& host, const std::string& suffix) {
  return (host.home() / ".velk" / ("agent-login-codex" + suffix)).string();
}

// The codex stand-in signs in only on a terminal: it asks a browser to open its sign-in page and
// then a foreign one, listens for the callback and reads a pasted code. The poll offers the
// captured sign-in page, the code reaches the tool on standard input only, and the watcher stops
// the session and brings the main window back once the agent reports signed in.
TEST_F(AgentsVerbs, CodexSignsInThroughItsOwnTerminal) {
  use_signin({.watch_period = 200ms});
  app_->add_window("td");
  auto& host = start_workspace({"codex"});
  const json started = call("POST", "/agents/login", json{{"key", "codex"}});
  EXPECT_EQ(started["ok"], true) << started;
  EXPECT_EQ(started["started"], true);
  EXPECT_TRUE(started["_hints"]["note"].get<std::string>().starts_with("Login pty started. Poll GET /agents/login-url"));

  json polled;
  ASSERT_TRUE(eventually([&] {
    polled = call("GET", "/agents/login-url?key=codex");
    return polled.value("callback_reachable", false);
  }, 20s)) << polled << read_file(session_file(host, ".log"));
  const std::string url = polled["url"];
  EXPECT_TRUE(url.starts_with("https://auth.openai.com/oauth/authorize?")) << url;
  EXPECT_EQ(polled["url_source"], "browser-capture");
  EXPECT_EQ(polled["alive"], true);
  EXPECT_EQ(polled["authed"], false);
  EXPECT_EQ(polled["callback_port"], callback_port(url).value_or(0));
  EXPECT_NE(read_file(session_file(host, ".url")).find("https://evil.test/"), std::string::npos);

  const std::string code = "rig-code-4711-pasted";
  const std::string encoded = base::base64_encode(code);
  EXPECT_EQ(call("POST", "/agents/login-input", json{{"key", "codex"}, {"value", encoded}}),
            json::parse(R"({"key":"codex","ok":true,"sent":true})"));
  ASSERT_TRUE(eventually([&] { return read_file(host.home() / ".codex/auth.json").find(code) != std::string::npos; }));
  // Once the tool has ended, pasted input is refused at once instead of waiting for a reader.
  json refused;
  EXPECT_TRUE(eventually([&] {
    refused = call("POST", "/agents/login-input", json{{"key", "codex"}, {"value", encoded}});
    return refused.value("error", "") == "no login session running — POST /agents/login first";
  })) << refused;

  EXPECT_TRUE(eventually([&] {
    return env_.log().find("[agents] codex: sign-in detected — refocused Tessaren (self-activation, no popup)") !=
           std::string::npos;
  }, 20s)) << env_.log();
  const std::string log = env_.log();
  EXPECT_NE(log.find("[agents] codex: signed in, login process ended (true)"), std::string::npos) << log;
  const auto focused = app_->calls_of("focus");
  ASSERT_EQ(focused.size(), 1u);
  EXPECT_EQ(focused[0].label, "td");
  EXPECT_EQ(call("GET", "/agents/login-url?key=codex"),
            json::parse(R"({"authed":true,"detail":"signed in","key":"codex","ok":true})"));

  // No query of a sign-in URL and no pasted code in any log line, command or helper argument.
  EXPECT_EQ(log.find(url.substr(url.find('?'))), std::string::npos);
  EXPECT_EQ(log.find("state="), std::string::npos);
  EXPECT_NE(log.find("[agents] login-capture codex: ignored a captured URL on evil.test"), std::string::npos);
  EXPECT_NE(log.find(fmt::format("[agents] login codex: pasted input ({} b64 chars) -> sent", encoded.size())),
            std::string::npos);
  for (const std::string& secret : {code, encoded}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
    for (const json& request : host.requests_to("/exec")) {
      EXPECT_EQ(request["body"].value("command", "").find(secret), std::string::npos);
    }
    for (const auto& line : env_.helper_calls()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

// The other agents' stand-ins sign in only on a terminal too, each its own way: Claude Code asks
// a browser 2 s after it printed its page and also takes a pasted code; Antigravity shows a menu
// first, answered with one Enter, then prints its page and waits for the callback; Kimi Code
// shows a device code and waits until the site approves it.
TEST_F(AgentsVerbs, EachAgentSignsInOnItsOwnTerminal) {
  use_signin({.watch_period = 200ms});
  app_->add_window("td");
  auto& host = start_workspace({"claude", "agy", "kimi"});
  struct Case {
    std::string key, page, source;
    bool needs_input;
    std::optional<std::string> code;
    bool callback;
  };
  const std::vector<Case> cases = {
      {"claude", "https://claude.ai/cai/oauth/authorize?", "browser-capture", true, std::nullopt, false},
      {"antigravity", "https://accounts.google.com/o/oauth2/v2/auth?", "transcript", true, std::nullopt, true},
      {"kimi", "https://www.kimi.com/code/device?", "transcript", false, "ABCD-EFGH", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const fs::path transcript = host.home() / ".velk" / ("agent-login-" + c.key + ".log");
    ASSERT_EQ(call("POST", "/agents/login", json{{"key", c.key}})["started"], true);
    json polled;
    ASSERT_TRUE(eventually([&] {
      polled = call("GET", "/agents/login-url?key=" + c.key);
      return polled.value("url_source", "") == c.source;
    }, 20s)) << polled << read_file(transcript);
    const std::string url = polled["url"];
    EXPECT_TRUE(url.starts_with(c.page)) << url;
    EXPECT_EQ(polled.value("needs_input", false), c.needs_input) << polled;
    EXPECT_EQ(polled.contains("code") ? std::optional<std::string>(polled["code"]) : std::nullopt, c.code) << polled;
    EXPECT_EQ(polled.value("callback_reachable", false), c.callback) << polled;

    if (c.key == "claude") {
      EXPECT_EQ(call("POST", "/agents/login-input", json{{"key", "claude"}, {"value", base::base64_encode("rig-claude")}})
                    .value("sent", false), true);
    } else if (c.key == "antigravity") {
      const std::string state = url.substr(url.find("&state=") + 7);
      net::HttpRequest back;
      back.url = fmt::format("http://127.0.0.1:{}/oauth2callback?code=rig-google&state={}",
                             polled["callback_port"].get<int>(), state);
      const auto answered = net::fetch(back);
      ASSERT_TRUE(answered) << answered.error();
      EXPECT_EQ(answered->status, 200);
    } else {
      write_file(host.home() / ".rig-state/cli/kimi-device.json", R"({"approved":"ABCD-EFGH"})");
    }
    // Signed in: the short answer alone (Claude's detail names the account).
    EXPECT_TRUE(eventually([&] {
      const json signed_in = call("GET", "/agents/login-url?key=" + c.key);
      return signed_in.value("authed", false) && signed_in.size() == 4 && signed_in["key"] == c.key &&
             signed_in["detail"].get<std::string>().starts_with("signed in");
    }, 20s)) << read_file(transcript);
    EXPECT_TRUE(eventually([&] {
      return env_.log().find(fmt::format("[agents] {}: sign-in detected — refocused Tessaren", c.key)) !=
             std::string::npos;
    }, 20s));
  }
  // Antigravity's menu was answered once, by the poll.
  const std::string log = env_.log();
  EXPECT_EQ(count_of(log, "[agents] login antigravity: auto_input #0 (/Select login method/ matched) sent \"\\r\" -> sent"),
            1u) << log;
  size_t enters = 0;
  const std::string calls = read_file(host.home() / ".rig-state/cli/calls.jsonl");
  for (std::string_view line : base::split_lines(calls)) {
    const json entry = json::parse(line, nullptr, false);
    enters += entry.is_object() && entry.value("tool", "") == "agy" && entry.value("login", "") == "enter";
  }
  EXPECT_EQ(enters, 1u);

  // Without a terminal none of them signs in.
  for (const auto& [tool, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"claude", {"auth", "login"}}, {"codex", {"login"}}, {"agy", {}}, {"kimi", {"login", "--region", "global"}}}) {
    SCOPED_TRACE(tool);
    base::ChildLaunch launch{.argv = {(fs::path(TD_SOURCE_DIR) / "tests/standins/agent-clis" / tool).string()},
                             .env = {{"HOME", (env_.root() / "no-terminal").string()}}};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    const auto ran = base::run(launch, 10s);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->exit_code, 1);
    EXPECT_NE(ran->err.find("needs a terminal"), std::string::npos) << ran->err;
  }
}

// A stop ends the tool (its callback listener closes), removes the pid file and the pipe and keeps
// the transcript.
TEST_F(AgentsVerbs, AStopEndsTheToolAndKeepsTheTranscript) {
  use_signin({.watch_period = 200ms, .watch_limit = 1s});
  auto& host = start_workspace({"codex"});
  EXPECT_EQ(call("POST", "/agents/login", json{{"key", "codex"}})["started"], true);
  json polled;
  ASSERT_TRUE(eventually([&] {
    polled = call("GET", "/agents/login-url?key=codex");
    return polled.value("callback_reachable", false);
  })) << polled;
  const auto port = static_cast<std::uint16_t>(polled["callback_port"].get<int>());
  EXPECT_EQ(call("POST", "/agents/login-stop", json{{"key", "codex"}}),
            json::parse(R"({"key":"codex","ok":true,"stopped":true})"));
  EXPECT_TRUE(eventually([&] { return !net::loopback_connects(port, 400ms); }));
  EXPECT_FALSE(fs::exists(session_file(host, ".pid")));
  EXPECT_FALSE(fs::exists(session_file(host, ".in")));
  EXPECT_TRUE(fs::exists(session_file(host, ".log")));
  EXPECT_EQ(call("GET", "/agents/login-url?key=codex")["alive"], false);
}

// A tool that ends without a sign-in link: the poll says so with the transcript's last lines, and
// the warning's copy of them shows every URL cut before its query, as every logged URL is.
TEST_F(AgentsVerbs, ASessionEndingWithoutALinkLogsItsTailWithoutQueries) {
  use_signin({.watch_period = 200ms, .watch_limit = 1s});
  auto& host = start_workspace({});
  const fs::path tool = host.home() / ".local/bin/codex";
  write_file(tool, "#!/bin/sh\nprintf 'fetching 1/2\\rfetching 2/2\\n'\n"
                   "echo 'codex: no route to https://status.example.test/incident?state=s3cr3t&code_challenge=c0de "
                   "(offline)'\nexit 3\n");
  fs::permissions(tool, fs::perms(0755));
  EXPECT_EQ(call("POST", "/agents/login", json{{"key", "codex"}})["started"], true);
  json polled;
  ASSERT_TRUE(eventually([&] {
    polled = call("GET", "/agents/login-url?key=codex");
    return polled.contains("error");
  }, 20s)) << polled;
  EXPECT_EQ(polled["error"], "login session ended before printing a sign-in link");
  EXPECT_EQ(polled["alive"], false);
  EXPECT_NE(polled["tail"].get<std::string>().find("?state=s3cr3t&code_challenge=c0de"), std::string::npos) << polled;
  // Every carriage return of the transcript is a line break of the tail.
  EXPECT_NE(polled["tail"].get<std::string>().find("fetching 1/2\nfetching 2/2\n"), std::string::npos) << polled;
  EXPECT_EQ(polled["tail"].get<std::string>().find('\r'), std::string::npos) << polled;
  const std::string log = env_.log();
  // The log writes the tail's line breaks as "\n".
  EXPECT_NE(log.find(R"([agents] login codex: session ended without a URL; transcript tail:\n)"), std::string::npos) << log;
  EXPECT_NE(log.find("codex: no route to https://status.example.test/incident (offline)"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
  EXPECT_EQ(log.find("c0de"), std::string::npos) << log;
}

// Refusals of the sign-in verbs, and a host app's connect with no companion bridge app.
TEST_F(AgentsVerbs, SignInRefusalsAndAHostAppWithoutTheBridge) {
  start_workspace({});
  struct Case {
    std::string method, target, body, error;
  };
  const std::vector<Case> cases = {
      {"POST", "/agents/login", "{}", "missing 'key'"},
      {"POST", "/agents/login", R"({"key":"nobody"})", "unknown agent 'nobody'"},
      {"POST", "/agents/login-stop", R"({"key":5})", "missing 'key'"},
      {"POST", "/agents/login-stop", R"({"key":"nobody"})", "unknown agent 'nobody'"},
      {"POST", "/agents/login-input", R"({"key":"codex"})", "need {key, value} (value = base64)"},
      {"POST", "/agents/login-input", R"({"key":"codex","value":"   "})", "empty input"},
      {"POST", "/agents/login-input", R"({"key":"grok","value":"eA=="})",
       "no login session running — POST /agents/login first"},
      {"POST", "/agents/login-input", R"({"key":"codex","value":"eA=="})",
       "no login session running — POST /agents/login first"},
      {"GET", "/agents/login-url", "", "missing ?key="},
      {"GET", "/agents/login-url?key=nobody", "", "unknown agent 'nobody'"},
      {"POST", "/agents/install", R"({"key":"nobody"})", "unknown agent 'nobody'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const json answer = c.method == "GET" ? call("GET", c.target) : call("POST", c.target, json(c.body));
    EXPECT_EQ(answer, (json{{"error", c.error}, {"ok", false}}));
  }
  EXPECT_EQ(call("POST", "/agents/login-stop", json{{"key", "claude"}}),
            json::parse(R"({"key":"claude","ok":true,"stopped":true})"));

  // No menu entry in this HOME: the connect goes on to the bridge.
  const testing_support::ScopedEnv home("HOME", (env_.root() / "desktop-home").string());
  const json grok = call("POST", "/agents/login", json{{"key", "grok"}});
  EXPECT_EQ(grok["ok"], false) << grok;
  EXPECT_EQ(grok["bound"], false);
  EXPECT_EQ(grok["host_app"], true);
  for (const char* member : {"opened", "ensured", "login"}) EXPECT_TRUE(grok[member].is_null()) << member;
  EXPECT_FALSE(signin_->watch_running("grok"));
}

std::string sha256_of(const std::string& bytes) {
  base::ChildLaunch launch{.argv = {"sha256sum"}, .stdin_data = bytes};
  auto result = base::run(launch, 10s);
  return result ? result->out.substr(0, 64) : std::string();
}

// Sets an environment variable of this process for one test.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name_.c_str()); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
};

// Kimi Code's downloaded installer, served from a local file server, runs only with the pinned
// digest: a tampered one and an unset digest run nothing, and the answer says why the tool is
// still missing.
TEST_F(AgentsVerbs, AnInstallerRunsOnlyWithItsPinnedDigest) {
  auto& host = start_workspace({});
  const std::string installer =
      "mkdir -p \"$HOME/.kimi-code/bin\"\nprintf '#!/bin/sh\\necho \"kimi, version 2.1.0\"\\n' > "
      "\"$HOME/.kimi-code/bin/kimi\"\nchmod +x \"$HOME/.kimi-code/bin/kimi\"\necho \"no PATH change: "
      "$KIMI_NO_MODIFY_PATH\" > \"$HOME/installer-ran\"\n";
  std::atomic<int> served{0};
  std::string body = "touch \"$HOME/tampered-ran\"\n" + installer;
  // A plain file server: the workspace user's curl is its client.
  net::ServerOptions open_to_all;
  open_to_all.access.check_peer = false;
  open_to_all.access.check_headers = false;
  test::TestServer files(
      [&](net::Request) -> boost::asio::awaitable<net::HandlerResult> {
        ++served;
        co_return net::Response::text(200, body);
      },
      open_to_all);
  ScopedEnv http("TD_TEST_INSTALLER_HTTP", "1");
  ScopedEnv url("TESSAREN_AGENT_INSTALLER_KIMI_URL", files.url("/install.sh"));
  const json request = {{"key", "kimi"}, {"cli_only", true}};

  // No digest set: nothing is downloaded or run.
  json answer = call("POST", "/agents/install", request);
  EXPECT_EQ(answer["installed"], false) << answer;
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["error"], nullptr);
  // The installer's words are in the log line, not the answer.
  EXPECT_NE(env_.log().find("[agents] install kimi: cli=false (ERR the Kimi Code installer digest is not set to a "
                            "SHA-256 digest: nothing was run)"),
            std::string::npos)
      << env_.log();
  EXPECT_EQ(served.load(), 0);

  // A digest that the served file does not have: downloaded, compared, not run.
  ScopedEnv pin("TESSAREN_AGENT_INSTALLER_KIMI_SHA256", sha256_of(installer));
  answer = call("POST", "/agents/install", request);
  EXPECT_EQ(answer["installed"], false) << answer;
  EXPECT_EQ(answer["error"], nullptr);
  EXPECT_NE(env_.log().find("[agents] install kimi: cli=false (ERR installer digest mismatch: expected " +
                            sha256_of(installer)),
            std::string::npos)
      << env_.log();
  EXPECT_EQ(served.load(), 1);
  EXPECT_FALSE(fs::exists(host.home() / "tampered-ran"));

  // The pinned file runs, with its environment, and the tool is found.
  body = installer;
  answer = call("POST", "/agents/install", request);
  EXPECT_EQ(answer, (json{{"cli", true}, {"error", nullptr}, {"extension", {{"skipped", true}}},
                          {"installed", true}, {"key", "kimi"}, {"ok", true}}));
  EXPECT_EQ(read_file(host.home() / "installer-ran"), "no PATH change: 1\n");
  EXPECT_NE(env_.log().find("[agents] install kimi: cli=true ("), std::string::npos) << env_.log();

  // The tool on PATH: no installer runs again.
  EXPECT_EQ(call("POST", "/agents/install", request)["installed"], true);
  EXPECT_EQ(served.load(), 2);
}

// An address must be https; a loopback http one only under the test setting.
TEST(AgentInstallers, PinnedInstallerAddresses) {
  const Provider& kimi = *find("kimi");
  const std::string digest(64, 'a');
  struct Case {
    std::string url;
    bool test_http;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"https://code.kimi.com/install.sh", false, true},
      {"http://code.kimi.com/install.sh", false, false},
      {"http://127.0.0.1:8000/install.sh", false, false},
      {"http://127.0.0.1:8000/install.sh", true, true},
      {"http://example.test/install.sh", true, false},
      {"ftp://127.0.0.1/install.sh", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ScopedEnv url("TESSAREN_AGENT_INSTALLER_KIMI_URL", c.url);
    ScopedEnv pin("TESSAREN_AGENT_INSTALLER_KIMI_SHA256", digest);
    std::optional<ScopedEnv> http;
    if (c.test_http) http.emplace("TD_TEST_INSTALLER_HTTP", "1");
    const std::string command = cli_install_command(kimi);
    EXPECT_EQ(command.find("installer address is not an https URL") == std::string::npos, c.taken) << command;
    EXPECT_EQ(command.find(base::shell_quote(c.url)) != std::string::npos, c.taken);
  }
  // Without the overrides, the table's address and no digest: refused.
  EXPECT_NE(cli_install_command(kimi).find("digest is not set"), std::string::npos);
  EXPECT_NE(cli_install_command(*find("antigravity")).find("digest is not set"), std::string::npos);
}

}  // namespace
}  // namespace td::agents::harness

namespace td::agents::harness {
namespace {

// A private HOME whose discovery file points the bridge client at a stand-in bridge app on a port
// of its own, and the stand-in AppImage the bridge reports as installed.
class HostAppInstallVerbs : public AgentsVerbs {
 protected:
  void SetUp() override {
    AgentsVerbs::SetUp();
    use_signin({.host_app_start_wait = 10ms});
    fs::create_directories(home_ / ".velk");
    fs::permissions(home_ / ".velk", fs::perms(0700));
    fs::create_directories(home_ / "apps");
    fs::copy_file(fs::path(TD_SOURCE_DIR) / "tests/standins/host-appimage/grok-bot-appimage", appimage_);
    fs::permissions(appimage_, fs::perms(0755));
  }
  std::unique_ptr<bridge::testing::StandInBridge> start_bridge(std::vector<std::string> options) {
    const std::uint16_t port = workspace::testing::free_port();
    write_file(home_ / ".velk/direct-api-port", fmt::format("127.0.0.1:{}", port));
    fs::permissions(home_ / ".velk/direct-api-port", fs::perms(0600));
    auto bridge = std::make_unique<bridge::testing::StandInBridge>(
        bridge::testing::StandInBridge::Options{.port = port, .extra_args = std::move(options)});
    EXPECT_TRUE(bridge->listening());
    return bridge;
  }
  static std::string status(const json& record) { return json{{"output", record.dump()}}.dump(); }
  // The dock's reply the install answered with; its `ok` must be the dock's own.
  static json dock_outcome(const json& answer) {
    EXPECT_EQ(answer.value("key", ""), "grok") << answer.dump();
    EXPECT_EQ(answer.value("via", ""), "dock") << answer.dump();
    const json reply = answer.value("reply", json());
    EXPECT_EQ(answer.value("ok", json()), json(reply.is_object() && reply.value("ok", false))) << answer.dump();
    EXPECT_EQ(answer.size(), 4u) << answer.dump();
    return reply;
  }
  bool logged(const std::string& line) {
    return eventually([&] { return env_.log().find(line) != std::string::npos; }, 20s);
  }

  testing_support::TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path appimage_ = home_ / "apps/grok-bot.AppImage";
  testing_support::ScopedEnv home_env_{"HOME", home_.string()};
  // No main page answers the dock's launch here.
  std::optional<HostAppInstaller> installer_{
      HostAppInstaller({.clock = base::system_clock(), .memory = memory_},
                       {.dock_limit = 1s, .poll_wait = 20ms, .polls = 4})};
  base::ScopedInstall<HostAppInstall> wired_{
      host_app_install(), HostAppInstall{.answer = [this](std::shared_ptr<shell::AppShell> app, std::string machine,
                                                          const Provider& provider) {
        return installer_->answer(std::move(app), std::move(machine), provider);
      }}};
};

// No main page answers the dock's launch; the bridge still installs the plug-in it lacked, then
// the app, whose AppImage becomes the menu entry the connect starts the app from.
TEST_F(HostAppInstallVerbs, TheGrokBotAppIsInstalledAndStartedFromItsMenuEntry) {
  const json done{{"state", "done"}, {"paths", {appimage_.string(), "/elsewhere"}}};
  auto bridge = start_bridge({"--grok-plugin-missing", "--grok-status",
                              fmt::format("[{}, {}]", status(json{{"state", "installing"}}), status(done))});
  const json answer = call("POST", "/agents/install", json{{"key", "grok"}});
  EXPECT_EQ(answer["ok"], false) << answer.dump();
  const json reply = dock_outcome(answer);
  EXPECT_EQ(reply["error"], "the dock did not report back within 1s") << reply.dump();
  EXPECT_EQ(reply["pending"], true);
  const fs::path entry = home_ / ".local/share/applications/grok-bot.desktop";
  ASSERT_TRUE(logged(fmt::format("[agents] install grok: {} installed; menu entry {} (2 icon file(s))",
                                 appimage_.string(), entry.string())))
      << env_.log();
  EXPECT_NE(env_.log().find("[agents] install grok: Velk Bridge bridge_install -> installed"), std::string::npos);
  const std::vector<std::string> verbs = bridge->verbs();
  EXPECT_EQ(verbs, (std::vector<std::string>{"grok_readiness", "bridge_install", "grok_install", "grok_install_status",
                                             "grok_install_status"}));
  json plugin;
  for (const json& request : bridge->requests()) {
    if (request["body"].is_object() && request["body"].value("command", "") == "bridge_install") {
      plugin = request["body"]["args"];
    }
  }
  ASSERT_TRUE(plugin.is_object());
  EXPECT_EQ(plugin["reason"], "Install Grok Bot from Tessaren's Your AIs");
  EXPECT_TRUE(plugin["manifestUrl"].get<std::string>().starts_with("https://")) << plugin;

  const fs::path mark = dir_.path() / "ran";
  const testing_support::ScopedEnv mark_env("TD_TEST_APP_MARK", mark.string());
  const json connected = call("POST", "/agents/login", json{{"key", "grok"}});
  EXPECT_EQ(connected["host_app"], true) << connected;
  EXPECT_TRUE(eventually([&] { return read_file(mark) == "ran --no-sandbox\n"; })) << env_.log();
  EXPECT_NE(env_.log().find("[agents] connect grok: started "), std::string::npos) << env_.log();
}

// A dock that does not answer in time: its pending reply is the answer's, and the install still
// starts.
struct DockLaunches {
  static inline std::vector<json> seen;
  static boost::asio::awaitable<json> command(control::SharedApp, std::string action, json args,
                                              std::chrono::seconds limit) {
    seen.push_back(json{{"action", action}, {"args", args}, {"limit", limit.count()}});
    co_return json{{"ok", false}, {"pending", true}};
  }
};
TEST_F(HostAppInstallVerbs, ADockTimeOutStillStartsTheInstall) {
  DockLaunches::seen.clear();
  // The launch's own limit, as the program has it.
  installer_.emplace(
      HostAppInstaller::Boundaries{.clock = base::system_clock(),
                                   .memory = memory_,
                                   .dock = control::DockWire{&DockLaunches::command}},
      HostAppInstaller::Options{.poll_wait = 20ms, .polls = 4});
  auto bridge = start_bridge({});
  const json answer = call("POST", "/agents/install", json{{"key", "grok"}});
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(dock_outcome(answer), (json{{"ok", false}, {"pending", true}}));
  EXPECT_EQ(DockLaunches::seen, (std::vector<json>{json{{"action", "launch"},
                                                        {"args", {{"id", "grok"}, {"relaunch", false}, {"timeoutSec", 240}}},
                                                        {"limit", 245}}}));
  EXPECT_TRUE(logged("[agents] install grok: grok_install finished without an AppImage path")) << env_.log();
}

// The answer waits for the dock: it comes once the dock has answered its launch, with the dock's
// reply, and the install task starts after it.
struct HeldDock {
  static base::AsyncMutex& door() {
    static base::AsyncMutex mutex;
    return mutex;
  }
  static inline std::atomic<bool> answered{false};
  static boost::asio::awaitable<json> command(control::SharedApp, std::string, json, std::chrono::seconds) {
    auto through = co_await door().lock();
    answered = true;
    co_return json{{"launched", "grok"}, {"ok", true}};
  }
};
TEST_F(HostAppInstallVerbs, TheInstallAnswersWithTheDocksReplyOnceTheDockAnswers) {
  HeldDock::answered = false;
  auto shut = HeldDock::door().try_lock();
  ASSERT_TRUE(shut);
  installer_.emplace(
      HostAppInstaller::Boundaries{.clock = base::system_clock(),
                                   .memory = memory_,
                                   .dock = control::DockWire{&HeldDock::command}},
      HostAppInstaller::Options{.dock_limit = 1s, .poll_wait = 20ms, .polls = 4});
  auto bridge = start_bridge({});
  net::Request request;
  request.method = "POST";
  request.target = "/agents/install";
  request.set_body(json{{"key", "grok"}}.dump());
  auto asked = boost::asio::co_spawn(base::task_executor(), handle(memory_, *signin_, "POST", "/agents/install", "", std::move(request), app_),
                                     boost::asio::use_future);
  EXPECT_TRUE(eventually([] { return HeldDock::door().waiting() == 1; })) << "the dock was never asked";
  // While the dock holds its launch there is no answer and the bridge is not asked.
  EXPECT_EQ(asked.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(bridge->verbs().empty());
  shut.reset();
  ASSERT_EQ(asked.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(HeldDock::answered);
  const auto reply = asked.get();
  ASSERT_TRUE(reply);
  const json answer = json::parse(reply->body, nullptr, false);
  EXPECT_EQ(answer["ok"], true) << reply->body;
  EXPECT_EQ(dock_outcome(answer), (json{{"launched", "grok"}, {"ok", true}}));
  EXPECT_TRUE(logged("[agents] install grok: grok_install finished without an AppImage path")) << env_.log();
}

// How the install task ends when the bridge reports a failure, never finishes or cannot start it.
TEST_F(HostAppInstallVerbs, InstallsThatEndWithoutAMenuEntry) {
  struct Case {
    std::vector<std::string> options;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"--grok-status", fmt::format("[{}]", json{{"state", "failed"}}.dump())},
       "[agents] install grok: grok_install failed: \n"},
      {{"--grok-status", fmt::format("[{}]", status(json{{"state", "error"}, {"error", "disk full"}}))},
       "[agents] install grok: grok_install failed: disk full"},
      {{"--grok-status", "[\"not a record\"]"}, "[agents] install grok: grok_install did not finish in 15 minutes"},
      // A readiness answer that names an unknown verb but knows the app asks for no plug-in.
      {{"--grok-readiness", R"({"ok": false, "error": "Unknown verb x", "hostAppInstalled": null})"},
       "[agents] install grok: grok_install finished without an AppImage path"},
      {{"--grok-status", fmt::format("[{}]", json{{"state", "done"}, {"paths", {"apps/relative.AppImage"}}}.dump())},
       "[agents] install grok: apps/relative.AppImage installed, but no menu entry: not a usable AppImage: "
       "apps/relative.AppImage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto bridge = start_bridge(c.options);
    EXPECT_EQ(call("POST", "/agents/install", json{{"key", "grok"}})["via"], "dock");
    EXPECT_TRUE(logged(c.line)) << env_.log();
    base::wait_for_spawned_tasks(20s);
    EXPECT_EQ(bridge->verbs().front(), "grok_readiness");
  }
  EXPECT_EQ(env_.log().find("bridge_install"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_ / ".local/share/applications"));
}

}  // namespace
}  // namespace td::agents::harness
