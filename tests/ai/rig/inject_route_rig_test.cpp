// POST /ai-threads/inject against the editor rig: the front road refusing a tab whose chat shows
// another conversation, the back road through the agents' command-line stand-ins (the prompt
// reaches the tool as one argument, whatever it holds), and a refused back run typed into the
// conversation's tab once the editor opened it.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/activation.h"
#include "support/job_tables.h"
#include "ai/census/census.h"
#include "ai/jobs/inject_routes.h"
#include "ai/inject/typist.h"
#include "ai/jobs/run_prompt_routes.h"
#include "core/workspace/exec/editor_wake.h"
#include "core/ai/thread_cache.h"
#include "base/clock.h"
#include "control/dispatch_harness.h"
#include "rig/editor_rig.h"
#include "rig/rig_calls.h"
#include "support/fresh_stores.h"
#include "webview/webview_test_support.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kInjectRouteRigRegistered = (EditorRig::shared(), true);

constexpr const char* kOpen = "0199a0b2-0c3d-7e4f-8a9b-0c1d2e3f5a01";
constexpr const char* kElsewhere = "0199a0b2-0c3d-7e4f-8a9b-0c1d2e3f5a02";

class InjectRouteRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    td::test::fresh_thread_cache();
    ai_threads_activate();
    install_inject_routes(route_);
    install_run_prompt_routes(run_prompt_);
  }
  static EditorRig& rig() { return EditorRig::shared(); }
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // The route as the program makes it, on the machine's clock.
  Delivery delivery_{{.clock = base::system_clock(), .frames = test::host_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  InjectRoute route_{{.delivery = delivery_}};
  RunPromptRoutes run_prompt_{.delivery = delivery_, .wake_editor = workspace::wake_editor_for_work};

  json post(const json& body) {
    const ::td::test::Reply reply = test::send_on_rig(rig(), harness_, "POST", "/ai-threads/inject", body.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }

  // Opens a Codex conversation tab on that session and waits until a census shows it.
  static bool open_codex(const std::string& sid) {
    if (!rig().focus_group(0)) return false;
    const json args = json::array({{{"__uri", "openai-codex://route/local/" + sid}}, "chatgpt.conversationEditor",
                                   {{"preview", false}}});
    if (!rig().command("vscode.openWith", args)) return false;
    return rig().wait_until(
        [&] { return test::run_on_rig(rig(), td::test::slot_census({.intent = true})).dump().find(sid) != std::string::npos; },
        60s, 500ms);
  }

  static long codex_sends(const std::string& text) {
    const auto lines = rig().state_log("codex-sent.jsonl");
    return std::count_if(lines.begin(), lines.end(), [&](const json& line) {
      return line.value("type", "") == "send" && line.value("text", "") == text;
    });
  }

  // The argument lists the tool's stand-in was called with.
  static std::vector<json> cli_calls(const std::string& tool) {
    std::vector<json> calls;
    for (const json& line : rig().state_log("cli/calls.jsonl")) {
      if (line.value("tool", "") == tool && line.contains("args")) calls.push_back(line);
    }
    return calls;
  }

  test::DispatchHarness harness_;
};

TEST_F(InjectRouteRigTest, TheFrontRoadRefusesATabShowingAnotherConversation) {
  rig().set_agent_state("codex", {{"echo", true}});
  ASSERT_TRUE(open_codex(kOpen));
  // Until the panel has drawn its conversation there is no evidence either way and the route types,
  // as it must; a loaded machine can leave the census ahead of the panel.
  ASSERT_TRUE(rig().wait_until(
      [&] {
        const auto shown =
            test::run_on_rig(rig(), ai_threads_live_conv_mismatch_at_tid(test::host_frame_bus(), delivery_.ctx_routes(), ai::process_thread_cache(), base::system_clock(), td::test::slot_census_run(), "g0t0", kElsewhere, {.intent = true}));
        return shown == std::optional<std::string>(kOpen);
      },
      30s, 500ms));

  const std::string refused = "Not for this tab";
  json answer = post({{"prompt", refused}, {"tid", "g0t0"}, {"sid", kElsewhere}});
  EXPECT_EQ(answer["ok"], false) << answer.dump();
  EXPECT_EQ(answer["live_conversation"], kOpen) << answer.dump();
  EXPECT_EQ(answer["error"],
            std::string("tab g0t0 is showing conversation ") + kOpen + ", not " + kElsewhere + ": nothing was typed");
  EXPECT_EQ(codex_sends(refused), 0);

  // The right session on that tab, and the session alone (an open tab carries it): typed there.
  for (const json& address : {json{{"tid", "g0t0"}, {"sid", kOpen}}, json{{"sid", kOpen}}}) {
    const std::string prompt = "Front road " + address.dump();
    json body = address;
    body["prompt"] = prompt;
    answer = post(body);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["mode"], "front") << answer.dump();
    EXPECT_TRUE(rig().wait_until([&] { return codex_sends(prompt) >= 1; }, 10s)) << prompt;
    EXPECT_EQ(codex_sends(prompt), 1);
  }
}

TEST_F(InjectRouteRigTest, TheBackRoadHandsThePromptToTheToolAsOneArgument) {
  const std::string prompt = "-rf \"it's\" $(touch pwned) `touch pwned2`; echo hi";
  struct Case {
    const char* type;
    const char* tool;
    std::vector<std::string> args;
  };
  const std::string sid = "sess-1.a_b";
  const Case cases[] = {
      {"claude", "claude", {"-p", "--resume", sid, "--", prompt}},
      {"codex", "codex", {"exec", "--skip-git-repo-check", "resume", sid, "--", prompt}},
      {"kimi", "kimi", {"--print", "-r", sid, "-p", prompt}},
  };
  for (const Case& c : cases) {
    rig().set_cli_answers(c.tool, {{"default", {{"stdout", std::string("Resumed by ") + c.tool + "\n"}}}});
    const json answer = post({{"prompt", prompt}, {"sid", sid}, {"type", c.type}, {"mode", "back"}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["mode"], "back");
    EXPECT_EQ(answer["answer"], std::string("Resumed by ") + c.tool) << answer.dump();
    const auto calls = cli_calls(c.tool);
    ASSERT_FALSE(calls.empty()) << c.tool;
    EXPECT_EQ(calls.back()["args"], json(c.args)) << c.tool;
    const std::filesystem::path cwd = calls.back().value("cwd", "");
    for (const std::filesystem::path& folder : {rig().home(), cwd}) {
      EXPECT_FALSE(std::filesystem::exists(folder / "pwned")) << folder;
      EXPECT_FALSE(std::filesystem::exists(folder / "pwned2")) << folder;
    }
  }

  // A session id that would read as an option is refused before any job or command.
  const std::size_t before = rig().state_log("cli/calls.jsonl").size();
  const json refused = post({{"prompt", "x"}, {"sid", "-x"}, {"mode", "back"}});
  EXPECT_EQ(refused, json({{"error", "invalid 'sid': letters, digits, '.', '_' and '-' only, not starting with '-'"},
                           {"ok", false}}));
  EXPECT_EQ(rig().state_log("cli/calls.jsonl").size(), before);
}

TEST_F(InjectRouteRigTest, ACodexRunRefusedAsOpenInTheEditorIsTypedIntoItsTab) {
  rig().set_agent_state("codex", {{"echo", true}});
  rig().set_cli_answers("codex", {{"answers",
                                   {{{"args_prefix", {"exec", "--skip-git-repo-check", "resume"}},
                                     {"stdout", "Error: thread/resume failed: conversation already has an active writer\n"},
                                     {"exit", 1}}}}});
  // No tab carries the session: auto takes the back road, the tool refuses, the editor opens the
  // conversation and the prompt goes into its tab.
  const std::string prompt = "Continue where we left off";
  const json answer = post({{"prompt", prompt}, {"sid", kElsewhere}, {"type", "codex"}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["mode"], "front") << answer.dump();
  EXPECT_EQ(answer["note"], "back refused (the conversation is open), typed into its tab instead");
  EXPECT_EQ(cli_calls("codex").size(), 1u);
  EXPECT_TRUE(rig().wait_until([&] { return codex_sends(prompt) >= 1; }, 10s));
  EXPECT_EQ(codex_sends(prompt), 1);
  const auto tabs = rig().tabs();
  ASSERT_TRUE(tabs);
  EXPECT_NE(tabs->dump().find(kElsewhere), std::string::npos) << tabs->dump();
}

}  // namespace
}  // namespace td::ai
