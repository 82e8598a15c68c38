// POST /ai-threads/inject over real HTTP against this build's control server: the roads it
// chooses, the refusals, the headless back road run for real through bash with fake agent tools
// in a temporary HOME, and the fall back to the open tab. The editor side is scripted.

#include "ai/jobs/inject_routes.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/jobs/back_mode.h"
#include "ai/job_state/job_table.h"
#include "base/host_shim.h"
#include "base/slot.h"
#include "control/dispatch_harness.h"
#include "job_clock_fixture.h"
#include "workspace/exec/editor_exec.h"

namespace td::ai {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using workspace::RouteResult;

// ---- the back road's pure steps ----

TEST(BackMode, SessionIdForm) {
  const std::pair<std::string, bool> cases[] = {
      {"abc", true}, {"0e3f-41a2_x.y", true}, {"A", true}, {std::string(128, 'a'), true},
      {std::string(129, 'a'), false}, {"", false}, {"-x", false}, {".x", false}, {"_x", false},
      {"a b", false}, {"a'b", false}, {"a;b", false}, {"a/b", false}, {"\u00e9", false},
  };
  for (const auto& [sid, ok] : cases) EXPECT_EQ(valid_back_sid(sid), ok) << sid;
}

TEST(BackMode, CommandsQuoteBothWords) {
  EXPECT_EQ(back_mode_command("claude", "s1", "it's"),
            "export PATH=$HOME/.local/bin:$PATH; cd ~/project 2>/dev/null; claude -p --resume 's1' -- 'it'\\''s' "
            "< /dev/null 2>&1");
  EXPECT_EQ(back_mode_command("codex", "s1", "p"),
            "export PATH=$HOME/.local/bin:$PATH; cd ~/project 2>/dev/null; codex exec --skip-git-repo-check resume "
            "'s1' -- 'p' < /dev/null 2>&1");
  EXPECT_EQ(back_mode_command("kimi", "s1", "p"),
            "export PATH=$HOME/.local/bin:$PATH; cd ~/project 2>/dev/null; (command -v kimi >/dev/null && kimi "
            "--print -r 's1' -p 'p' || kimi-cli --print -r 's1' -p 'p') < /dev/null 2>&1");
  EXPECT_EQ(back_mode_command("Claude", "s1", "p"), std::nullopt);
  EXPECT_EQ(back_mode_command("antigravity", "s1", "p"), std::nullopt);
}

TEST(BackMode, TimeLimit) {
  const std::pair<json, std::uint64_t> cases[] = {
      {json{{"timeoutSec", 5}}, 30},   {json{{"timeoutSec", 5000}}, 900}, {json{{"timeoutSec", -1}}, 180},
      {json{{"timeoutSec", "60"}}, 180}, {json{{"timeoutSec", 60.5}}, 180}, {json{{"timeoutSec", 0}}, 30},
      {json{{"timeoutSec", 300}}, 300}, {json::object(), 180},             {json(), 180},
  };
  for (const auto& [body, limit] : cases) EXPECT_EQ(back_time_limit(body), limit) << body.dump();
}

TEST(BackMode, OutputToResult) {
  struct Case {
    std::string raw;
    bool failed;
    std::string type;
    bool ok;
    json answer;
    json error;
  };
  const std::string long_error = "Error: " + std::string(500, 'e');
  const Case cases[] = {
      {"Warning: slow disk\nHello there\n", false, "claude", true, "Hello there", nullptr},
      {"header\ncodex\nThe fix is in place.\ntokens used: 1,234\n", false, "codex", true, "The fix is in place.",
       nullptr},
      {"a\ncodex\nfirst\ncodex\nsecond\n", false, "codex", true, "second", nullptr},
      {"no marker here\n2024 ERROR codex_core: x\nkept\n", false, "codex", true, "no marker here\nkept", nullptr},
      {"x\ncodex\ntokens used 3\n", false, "codex", true, "x\ncodex\ntokens used 3", nullptr},  // empty reply
      {"codex\nreply\n", false, "claude", true, "codex\nreply", nullptr},  // only Codex is cut
      {"Error: session not found\n", false, "claude", false, nullptr, "Error: session not found"},
      {long_error, false, "claude", false, nullptr, long_error.substr(0, 400)},
      {"done, but it already has an active writer", false, "codex", false, nullptr, kWriterConflict},
      {"exit 127: claude: not found", true, "claude", false, nullptr, "exit 127: claude: not found"},
      {std::string(kContainerNoAnswer), true, "kimi", false, nullptr, kContainerNoAnswer},
  };
  for (const Case& c : cases) {
    const json result = back_mode_result({c.raw, c.failed}, c.type, "s1");
    EXPECT_EQ(result["ok"], c.ok) << c.raw;
    EXPECT_EQ(result["answer"], c.answer) << c.raw;
    EXPECT_EQ(result["error"], c.error) << c.raw;
    EXPECT_EQ(result["mode"], "back");
    EXPECT_EQ(result["type"], c.type);
    EXPECT_EQ(result["sid"], "s1");
    EXPECT_EQ(result["_hints"]["note"], kBackNote);
  }
}

// ---- the route ----

// The workspace: commands run by bash in a temporary HOME holding fake agent tools, or no
// workspace at all.
struct Workspace {
  fs::path home;
  bool answers = true;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::uint64_t>> commands;

  RouteResult run(const std::string& command, std::uint64_t limit) {
    {
      std::lock_guard lock(mutex);
      commands.emplace_back(command, limit);
    }
    if (!answers) return RouteResult::unusable(RouteResult::Unusable::unanswered);
    const std::string line = fmt::format("env HOME={} bash -c {} 2>&1", base::shell_quote(home.string()),
                                         base::shell_quote(command));
    FILE* pipe = popen(line.c_str(), "r");
    if (!pipe) return RouteResult::failure("popen failed");
    std::string out;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    const int status = pclose(pipe);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code != 0) return RouteResult::failure(fmt::format("exit {}: {}", code, out));
    return RouteResult::output(out);
  }
};

// Every argument on its own line between brackets, so a test sees exactly what the tool got.
constexpr const char* kEchoTool = R"(#!/bin/bash
echo "Warning: a fake tool"
for a in "$@"; do printf '[%s]\n' "$a"; done
)";

struct Editor {
  std::mutex mutex;
  std::deque<std::optional<std::pair<std::string, std::string>>> resolves;  // the last one repeats
  int resolve_calls = 0;
  std::optional<std::string> shown;
  std::vector<json> injects;
  std::vector<json> commands;
  std::vector<json> antigravity;  // answers, in order
  int deliveries = 0;
};

class InjectRouteTest : public test::JobClockTest {
 protected:
  InjectRouteTest() {
    install_inject_routes();
    ws_->home = fs::temp_directory_path() / fmt::format("td-inject-{}", ::getpid());
    fs::remove_all(ws_->home);
    fs::create_directories(ws_->home / ".local/bin");
    for (const char* tool : {"claude", "codex"}) write_tool(tool, kEchoTool);
  }
  ~InjectRouteTest() override { fs::remove_all(ws_->home); }

  void write_tool(const std::string& name, const std::string& text) {
    const fs::path path = ws_->home / ".local/bin" / name;
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
  }

  json post(const json& body) { return post_text(body.dump()); }
  json post_text(const std::string& body) {
    const auto reply = harness_.post("/ai-threads/inject", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }

  std::size_t job_count() {
    std::size_t n = 0;
    with_job_table([&](JobMap& jobs) { n = jobs.size(); });
    return n;
  }

  json wait_finished(const std::string& id) {
    for (int i = 0; i < 500; ++i) {
      const auto job = ai_threads_backend_job(id);
      if (job && job_state_terminal(job->value("state", ""))) return *job;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "job " << id << " did not finish";
    return json();
  }

  std::shared_ptr<Workspace> ws_ = std::make_shared<Workspace>();
  std::shared_ptr<Editor> ed_ = std::make_shared<Editor>();
  base::ScopedInstall<workspace::EditorRoute> route_{
      workspace::editor_route(),
      workspace::EditorRoute{.run = [w = ws_](const std::string& c, std::uint64_t l) { return w->run(c, l); }}};
  base::ScopedInstall<InjectRouteTiming> timing_{
      inject_route_timing(), InjectRouteTiming{.resolve_retry = std::chrono::milliseconds(1),
                                               .antigravity_focus = std::chrono::milliseconds(1),
                                               .codex_open_poll = std::chrono::milliseconds(1)}};
  base::ScopedInstall<InjectRouteSteps> steps_{inject_route_steps(), [e = ed_](InjectRouteSteps& s) {
    s.wake = [](std::uint64_t) -> boost::asio::awaitable<void> { co_return; };
    s.antigravity_deliver = [e](std::string prompt, bool submit) -> boost::asio::awaitable<json> {
      std::lock_guard lock(e->mutex);
      const std::size_t i = std::size_t(e->deliveries++);
      json answer = e->antigravity.empty() ? json{{"ok", true}}
                                           : e->antigravity[std::min(i, e->antigravity.size() - 1)];
      answer["prompt_seen"] = prompt;
      answer["submit_seen"] = submit;
      co_return answer;
    };
    s.extension_command = [e](json body, std::uint64_t limit) -> boost::asio::awaitable<void> {
      std::lock_guard lock(e->mutex);
      body["limit"] = limit;
      e->commands.push_back(std::move(body));
      co_return;
    };
    s.resolve_sid = [e](std::string) -> boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> {
      std::lock_guard lock(e->mutex);
      ++e->resolve_calls;
      if (e->resolves.empty()) co_return std::nullopt;
      auto next = e->resolves.front();
      if (e->resolves.size() > 1) e->resolves.pop_front();
      co_return next;
    };
    s.live_mismatch = [e](std::string, std::string) -> boost::asio::awaitable<std::optional<std::string>> {
      co_return e->shown;
    };
    s.inject = [e](std::optional<std::string> tid, std::string key, std::string prompt, bool submit,
                   bool allow_focus) -> boost::asio::awaitable<json> {
      json seen = {{"ok", true}, {"tid", tid ? json(*tid) : json()}, {"key", key}, {"prompt", prompt},
                   {"submit", submit}, {"allow_focus", allow_focus}};
      std::lock_guard lock(e->mutex);
      e->injects.push_back(seen);
      co_return seen;
    };
    s.wait = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
  }};
  ::td::test::DispatchHarness harness_;
};

TEST_F(InjectRouteTest, RefusalsBeforeAnythingRuns) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"not json", "missing 'prompt'"},
      {R"({"prompt":5,"tid":"g0t0"})", "missing 'prompt'"},
      {R"({"prompt":"hi","mode":"front","sid":"s1"})", std::string(
           "missing 'tid', 'label' or 'sid' (for a conversation that is not open, pass sid + type and mode back)")},
      {R"({"prompt":"hi","mode":"back","tid":"g0t0"})", "mode back needs 'sid' (and 'type': claude|codex|kimi)"},
      {R"({"prompt":"hi","mode":"back","sid":"s1","type":"Claude"})", "no back mode for 'Claude' (claude|codex|kimi)"},
      {R"({"prompt":"hi","mode":"back","sid":"-x"})", std::string(kInvalidSid)},
      {R"({"prompt":"hi","sid":"a;rm -rf ~"})", std::string(kInvalidSid)},  // auto, no tab: the back road
      {R"({"prompt":"hi","mode":"back","sid":"s1'x","type":"codex"})", std::string(kInvalidSid)},
  };
  for (const Case& c : cases) {
    const json answer = post_text(c.body);
    EXPECT_EQ(answer["ok"], false) << c.body;
    EXPECT_EQ(answer["error"], c.error) << c.body;
  }
  EXPECT_EQ(job_count(), 0u);
  EXPECT_TRUE(ws_->commands.empty());
  EXPECT_TRUE(ed_->injects.empty());
  // The invalid-sid answer as a caller reads it.
  EXPECT_EQ(harness_.post("/ai-threads/inject", R"({"prompt":"x","sid":"-x","mode":"back"})").body,
            R"({"error":"invalid 'sid': letters, digits, '.', '_' and '-' only, not starting with '-'","ok":false})");
}

TEST_F(InjectRouteTest, FrontRoad) {
  // Only `text` and a tid: both flags stay on; a "false" text is not the boolean.
  json answer = post({{"text", "hello"}, {"tid", "g0t1"}, {"submit", "false"}});
  EXPECT_EQ(answer["mode"], "front");
  EXPECT_EQ(answer["key"], "g0t1");
  EXPECT_EQ(answer["submit"], true);
  EXPECT_EQ(answer["allow_focus"], true);
  answer = post({{"prompt", "p"}, {"label", "Fix"}, {"tid", "g0t1"}, {"submit", false}, {"allow_focus", false}});
  EXPECT_EQ(answer["key"], "Fix");
  EXPECT_EQ(answer["submit"], false);
  EXPECT_EQ(answer["allow_focus"], false);

  // Auto with a sid an open tab carries (found on the second lookup): typed into that tab.
  ed_->resolves = {std::nullopt, std::pair<std::string, std::string>{"g1t0", "Title"}};
  answer = post({{"prompt", "p"}, {"sid", "s1"}});
  EXPECT_EQ(answer["mode"], "front");
  EXPECT_EQ(answer["tid"], "g1t0");
  EXPECT_EQ(ed_->resolve_calls, 2);
  EXPECT_TRUE(ws_->commands.empty());
}

TEST_F(InjectRouteTest, LiveMismatchRefusesToType) {
  ed_->shown = "other-conv";
  const json answer = post({{"prompt", "p"}, {"sid", "want"}, {"tid", "g0t2"}});
  EXPECT_EQ(answer, (json{{"ok", false},
                          {"sid", "want"},
                          {"tid", "g0t2"},
                          {"live_conversation", "other-conv"},
                          {"error", "tab g0t2 is showing conversation other-conv, not want: nothing was typed"},
                          {"_hints",
                           {{"note", "GET /ai-threads again for the current tab of that sid; if no open tab carries "
                                     "it, use mode back."}}}}));
  EXPECT_TRUE(ed_->injects.empty());
  // Without a sid there is nothing to compare: typed.
  EXPECT_EQ(post({{"prompt", "p"}, {"tid", "g0t2"}})["ok"], true);
}

TEST_F(InjectRouteTest, AntigravityRoad) {
  // The kind is compared exactly, the label ignoring case.
  post({{"prompt", "p"}, {"type", "Antigravity"}, {"tid", "g0t0"}});
  EXPECT_EQ(ed_->deliveries, 0);
  ed_->antigravity = {json{{"ok", false}, {"error", "no Antigravity frame yet"}},
                      json{{"ok", true}, {"surface", "editor"}}};
  const json answer = post({{"prompt", "p"}, {"label", "ANTIGRAVITY"}, {"submit", false}});
  EXPECT_EQ(ed_->deliveries, 2);
  ASSERT_EQ(ed_->commands.size(), 1u);
  EXPECT_EQ(ed_->commands[0], (json{{"command", "antigravity.panel.focus"}, {"args", json::array()}, {"limit", 20}}));
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["mode"], "front");
  EXPECT_EQ(answer["type"], "antigravity");
  EXPECT_EQ(answer["surface"], "editor");
  EXPECT_EQ(answer["inject"]["submit_seen"], false);
  EXPECT_TRUE(answer["_hints"]["note"].get<std::string>().starts_with("Typed into the Antigravity conversation"));
  // An answer without `ok` or `surface`.
  ed_->antigravity = {json::object()};
  ed_->deliveries = 0;
  const json bare = post({{"prompt", "p"}, {"type", "antigravity"}});
  EXPECT_EQ(bare["ok"], false);
  EXPECT_EQ(bare["surface"], nullptr);
}

TEST_F(InjectRouteTest, BackRoadRunsTheToolWithThePromptAsOneWord) {
  const std::string prompt = "-rf it's \"quoted\" $(touch pwned) `x`";
  const json answer = post({{"prompt", prompt}, {"mode", "back"}, {"sid", "sess-1"}, {"timeoutSec", 5}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["mode"], "back");
  EXPECT_EQ(answer["type"], "claude");
  EXPECT_EQ(answer["answer"], fmt::format("[-p]\n[--resume]\n[sess-1]\n[--]\n[{}]", prompt));
  EXPECT_FALSE(fs::exists(ws_->home / "pwned"));
  ASSERT_EQ(ws_->commands.size(), 1u);
  EXPECT_EQ(ws_->commands[0].second, 30u);
  ASSERT_TRUE(answer.contains("job"));
  const auto job = ai_threads_backend_job(answer["job"]);
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["state"], "done");
  EXPECT_EQ((*job)["mode"], "back");
  EXPECT_EQ((*job)["sid"], "sess-1");
  EXPECT_EQ((*job)["result"]["answer"], answer["answer"]);

  // Codex: the reply after its "codex" line.
  write_tool("codex", "#!/bin/bash\necho header\necho codex\nprintf 'got %s\\n' \"${@: -1}\"\necho 'tokens used 5'\n");
  const json codex = post({{"prompt", "-h"}, {"mode", "back"}, {"sid", "c1"}, {"type", "codex"}});
  EXPECT_EQ(codex["answer"], "got -h");

  // A tool that fails: the job fails with the tool's text.
  write_tool("claude", "#!/bin/bash\necho 'Error: no conversation found with session ID' \nexit 1\n");
  const json failed = post({{"prompt", "p"}, {"mode", "back"}, {"sid", "gone"}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"], "exit 1: Error: no conversation found with session ID");
  EXPECT_EQ((*ai_threads_backend_job(failed["job"]))["state"], "failed");
}

TEST_F(InjectRouteTest, NoWorkspaceFailsTheBackgroundJob) {
  ws_->answers = false;
  const json answer = post({{"prompt", "p"}, {"mode", "back"}, {"sid", "s1"}, {"background", true}});
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["state"], "backend_running");
  EXPECT_EQ(answer["related"], json::array({"/ai-threads/run-prompt/status"}));
  const json job = wait_finished(answer["job"]);
  EXPECT_EQ(job["state"], "failed");
  EXPECT_EQ(job["result"]["error"], "the container did not answer");
  EXPECT_EQ(job["result"]["answer"], nullptr);
}

TEST_F(InjectRouteTest, ATaskThatDiesFailsItsJob) {
  base::ScopedInstall<workspace::EditorRoute> broken{
      workspace::editor_route(), workspace::EditorRoute{.run = [](const std::string&, std::uint64_t) -> RouteResult {
        throw std::runtime_error("runner broke");
      }}};
  const json answer = post({{"prompt", "p"}, {"mode", "back"}, {"sid", "s1"}});
  EXPECT_EQ(answer, (json{{"ok", false}, {"error", "the back-mode task died"}}));
  std::vector<json> jobs;
  with_job_table([&](JobMap& all) {
    for (auto& [id, job] : all) jobs.push_back(job);
  });
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["state"], "failed");  // not left running for good
}

TEST_F(InjectRouteTest, WriterConflictFallsBackToTheOpenTab) {
  write_tool("claude", "#!/bin/bash\necho 'session already has an active writer'\n");
  // Auto: no tab on the two first lookups, then the tab turns up.
  ed_->resolves = {std::nullopt, std::nullopt, std::pair<std::string, std::string>{"g0t3", "Its title"}};
  json answer = post({{"prompt", "p"}, {"sid", "s1"}});
  EXPECT_EQ(answer["mode"], "front");
  EXPECT_EQ(answer["note"], "back refused (the conversation is open), typed into its tab instead");
  EXPECT_EQ(answer["tid"], "g0t3");
  EXPECT_EQ(answer["key"], "Its title");

  // Mode back: the back answer unchanged.
  ed_->injects.clear();
  answer = post({{"prompt", "p"}, {"sid", "s1"}, {"mode", "back"}});
  EXPECT_EQ(answer["error"], kWriterConflict);
  EXPECT_EQ(answer["mode"], "back");
  EXPECT_TRUE(ed_->injects.empty());
}

TEST_F(InjectRouteTest, CodexTabThatNeverOpens) {
  write_tool("codex", "#!/bin/bash\necho 'already has an active writer'\n");
  const json answer = post({{"prompt", "p"}, {"sid", "c-9"}, {"type", "codex"}});
  EXPECT_EQ(answer["error"], kWriterConflict);
  EXPECT_EQ(ed_->resolve_calls, 2 + 1 + 4);
  ASSERT_EQ(ed_->commands.size(), 1u);
  EXPECT_EQ(ed_->commands[0],
            (json{{"command", "vscode.openWith"},
                  {"args", json::array({json{{"__uri", "openai-codex://route/local/c-9"}},
                                        "chatgpt.conversationEditor", json{{"preview", false}}})},
                  {"limit", 25}}));
  EXPECT_TRUE(ed_->injects.empty());
}

}  // namespace
}  // namespace td::ai
