// The agents' sessions as the workspace scripts read them: each script runs here with python3,
// as the workspace would run it, with HOME at a fixture home in a temporary folder.

#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "ai/sessions/claude_sessions.h"
#include "ai/sessions/codex_keybinding.h"
#include "ai/sessions/kimi_sessions.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/base64.h"
#include "base/child_process.h"
#include "base/tasks.h"
#include "support/fresh_session_caches.h"
#include "support/run_on_tasks.h"
#include "workspace/extension_standin.h"
#include "ai/pages/extension_client.h"
#include "workspace/fake_tools.h"
#include "ai/installed_session_scripts.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using workspace::testing::count_of;
using workspace::testing::read_file;
using workspace::testing::WorkspaceEnv;
using workspace::testing::write_file;
namespace fs = std::filesystem;

using td::test::run_on_tasks;

// Runs the workspace commands on this computer: bash with HOME at the fixture home.
class LocalWorkspace {
 public:
  explicit LocalWorkspace(fs::path home) : state_(std::make_shared<State>()) {
    state_->home = std::move(home);
    fs::create_directories(state_->home);
    td::ai::testing::session_script_slot().install(runner());
  }
  // The runner an owner or a scan is handed.
  SessionScriptRunner runner() const {
    return SessionScriptRunner{
        .exec = [state = state_](const std::string& command) { return state->exec(command); },
        .exec_streamed = [state = state_](const std::string& command, std::chrono::milliseconds) {
          return state->exec(command);
        }};
  }
  ~LocalWorkspace() {
    td::ai::testing::session_script_slot().reset();
    release();
  }

  const fs::path& home() const { return state_->home; }
  int runs() const { return state_->runs.load(); }
  // The next commands fail with this text without running.
  void fail_with(std::string text) {
    std::lock_guard lock(state_->mutex);
    state_->failure = std::move(text);
  }
  void answer_normally() {
    std::lock_guard lock(state_->mutex);
    state_->failure.reset();
  }
  // The next commands wait (without running) until release().
  void hold() {
    std::lock_guard lock(state_->mutex);
    state_->held = std::make_shared<std::promise<void>>();
    state_->gate = state_->held->get_future().share();
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    if (state_->held) state_->held->set_value();
    state_->held.reset();
  }

 private:
  struct State {
    fs::path home;
    std::atomic<int> runs{0};
    std::mutex mutex;
    std::optional<std::string> failure;
    std::shared_ptr<std::promise<void>> held;
    std::shared_future<void> gate;

    workspace::ExecResult exec(const std::string& command) {
      ++runs;
      std::shared_future<void> wait_for;
      {
        std::lock_guard lock(mutex);
        if (failure) return std::unexpected(*failure);
        if (held) wait_for = gate;
      }
      if (wait_for.valid()) {
        wait_for.wait();
        return std::unexpected(std::string("released"));
      }
      auto r = base::run({.argv = {"bash", "-c", command}, .env = {{"HOME", home.string()}}});
      if (!r) return std::unexpected(r.error());
      if (r->exit_code != 0) return std::unexpected(fmt::format("exit {}: {}", r->exit_code.value_or(-1), r->err));
      return r->out;
    }
  };
  std::shared_ptr<State> state_;
};

std::string line(const json& record) { return record.dump() + "\n"; }

json text_content(const std::string& text) { return json::array({{{"type", "text"}, {"text", text}}}); }
json user(const std::string& text, const std::string& timestamp = "2026-03-01T10:00:00.500Z") {
  return {{"type", "user"}, {"message", {{"role", "user"}, {"content", text_content(text)}}}, {"timestamp", timestamp}};
}
json assistant(const std::string& text) {
  return {{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", text_content(text)}}}};
}
json assistant_using(const std::string& tool, json input) {
  return {{"type", "assistant"},
          {"message", {{"role", "assistant"}, {"content", json::array({{{"type", "tool_use"}, {"name", tool},
                                                                         {"input", std::move(input)}}})}}}};
}
json tool_result(json content) {
  return {{"type", "user"},
          {"message", {{"role", "user"}, {"content", json::array({{{"type", "tool_result"}, {"content", content}}})}}}};
}
json ai_title(const std::string& title) { return {{"type", "ai-title"}, {"aiTitle", title}}; }
json custom_title(const std::string& title) { return {{"type", "custom-title"}, {"customTitle", title}}; }

// Transcript lines that carry no text and no title, `bytes` long with their line feed.
std::string padding(std::size_t bytes, std::size_t line_bytes = 1000) {
  std::string out;
  while (out.size() < bytes) {
    const std::size_t left = bytes - out.size();
    std::size_t size = left < line_bytes + 40 ? left : line_bytes;
    const std::string head = R"({"type":"progress","data":")";
    const std::string tail = "\"}\n";
    if (size < head.size() + tail.size()) size = head.size() + tail.size();
    out += head + std::string(size - head.size() - tail.size(), 'x') + tail;
  }
  return out;
}

class ClaudeSessionScan : public ::testing::Test {
 protected:
  void SetUp() override { td::test::fresh_disk_sessions(); }
  void TearDown() override { td::test::fresh_disk_sessions(); }

  fs::path project() const {
    const auto dir = workspace_.home() / ".claude/projects/-home-velk-app";
    fs::create_directories(dir);
    return dir;
  }
  void transcript(const std::string& sid, const std::string& text) const {
    write_file(project() / (sid + ".jsonl"), text);
  }
  fs::path memo_path() const { return workspace_.home() / ".cache/velk-tessaren/claude-titles.json"; }
  json memo() const { return json::parse(read_file(memo_path()), nullptr, false); }
  void write_memo(const json& memo) const {
    fs::create_directories(memo_path().parent_path());
    write_file(memo_path(), memo.dump());
  }
  ordered_json scan() const { return run_on_tasks(ai_threads_disk_sessions_raw(workspace_.runner())); }
  ordered_json scan_one(const std::string& sid) const {
    for (const auto& record : scan()) {
      if (record["session_id"] == sid) return record;
    }
    return nullptr;
  }

  WorkspaceEnv env_;
  LocalWorkspace workspace_{env_.root() / "home"};
};

TEST_F(ClaudeSessionScan, RecordsCarryTitlesTextsLiveProcessAndBirth) {
  std::string s1 = line(user("  Fix the login page  ")) + line(ai_title("Login fix"));
  for (int i = 1; i <= 5; ++i) s1 += line(assistant("answer " + std::to_string(i)));
  s1 += line(custom_title("My login")) + line(ai_title("Login page fix")) + line({{"type", "system"}}) + "{cut";
  transcript("s1", s1);
  transcript("s2", line(user(std::string(200, 'x'), "2026-03-01T10:00:00")));
  const auto sessions = workspace_.home() / ".claude/sessions";
  fs::create_directories(sessions);
  write_file(sessions / "1.json", json{{"pid", ::getpid()}, {"sessionId", "s1"}}.dump());
  write_file(sessions / "2.json", json{{"pid", 2147483646}, {"sessionId", "s2"}}.dump());
  write_file(sessions / "3.json", "{not json");

  const ordered_json one = scan_one("s1");
  std::vector<std::string> members;
  for (const auto& [key, value] : one.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"session_id", "jsonl", "title", "ai_title", "pid", "mtime", "born",
                                               "texts", "last_type", "automation"}));
  EXPECT_EQ(one["jsonl"], (project() / "s1.jsonl").string());
  EXPECT_EQ(one["title"], "My login");
  EXPECT_EQ(one["ai_title"], "Login page fix");
  EXPECT_EQ(one["pid"], ::getpid());
  EXPECT_EQ(one["born"], 1772359200);
  struct stat st {};
  ASSERT_EQ(::stat((project() / "s1.jsonl").c_str(), &st), 0);
  EXPECT_EQ(one["mtime"], st.st_mtime);
  EXPECT_EQ(one["texts"], json({"Fix the login page", "answer 3", "answer 4", "answer 5"}));
  EXPECT_EQ(one["last_type"], "system");
  EXPECT_TRUE(one["automation"].is_null());

  const ordered_json two = scan_one("s2");
  EXPECT_TRUE(two["pid"].is_null()) << "its process has exited";
  EXPECT_TRUE(two["title"].is_null());
  EXPECT_EQ(two["texts"], json({std::string(120, 'x')}));
  EXPECT_EQ(two["born"], 1772359200) << "a time without a zone is read as UTC";
  EXPECT_EQ(memo()["s1"]["custom"], "My login");
  EXPECT_EQ(memo()["s1"]["first"], "Fix the login page");
}

TEST_F(ClaudeSessionScan, TheHeadIsItsFirst64KiB) {
  struct Case {
    const char* name;
    bool prompt_inside;
  };
  for (const Case c : {Case{"prompt ends at 65,536", true}, Case{"prompt starts at 65,536", false}}) {
    SCOPED_TRACE(c.name);
    const std::string prompt = line(user("first prompt"));
    std::string text = padding(c.prompt_inside ? 65536 - prompt.size() : 65536) + prompt;
    text += padding(300 * 1024) + line(custom_title("c")) + line(ai_title("a"));
    for (int i = 1; i <= 4; ++i) text += line(assistant("answer " + std::to_string(i)));
    transcript("head", text);
    const json want = c.prompt_inside ? json({"first prompt", "answer 2", "answer 3", "answer 4"})
                                      : json({"answer 1", "answer 2", "answer 3", "answer 4"});
    EXPECT_EQ(scan_one("head")["texts"], want);
  }
}

TEST_F(ClaudeSessionScan, TheTailIsItsLast256KiB) {
  struct Case {
    const char* name;
    std::size_t title_offset_from_end;  // where the title line starts, counted back from the end
    json ai_title;
  };
  const std::string title = line(ai_title("Far title"));
  for (const Case& c : {Case{"starts 262,144 bytes before the end", 262144, "Far title"},
                        Case{"starts a byte earlier", 262145, nullptr}}) {
    SCOPED_TRACE(c.name);
    write_memo({{"tail", {{"deep", 1}}}});  // no slow read
    transcript("tail", line(user("p")) + padding(70000) + title + padding(c.title_offset_from_end - title.size()));
    const auto record = scan_one("tail");
    EXPECT_EQ(record["ai_title"], c.ai_title);
    EXPECT_EQ(record["texts"], json({"p"}));
  }
}

TEST_F(ClaudeSessionScan, ASlowReadFindsFarTitlesOnceAndTheMemoKeepsThem) {
  // The AI title's line straddles the first 1 MiB chunk back from the end: it is read whole with
  // the next chunk.
  const std::string far_ai = line(ai_title("Title A"));
  const std::string text = line(user("p")) + line(custom_title("Custom A")) + padding(600 * 1024) + far_ai +
                           padding(1024 * 1024 - 10, 997);
  transcript("far", text);
  auto record = scan_one("far");
  EXPECT_EQ(record["ai_title"], "Title A");
  EXPECT_EQ(record["title"], "Custom A");
  EXPECT_EQ(memo()["far"], json({{"deep", 1}, {"custom", "Custom A"}, {"ai", "Title A"}, {"first", "p"}}));

  // The transcript changes where only a slow read would see it: the memo answers.
  std::string changed = text;
  changed.replace(changed.find("Title A"), 7, "Title B");
  transcript("far", changed);
  EXPECT_EQ(scan_one("far")["ai_title"], "Title A");
  fs::remove(memo_path());
  EXPECT_EQ(scan_one("far")["ai_title"], "Title B");

  // Entries of transcripts that are gone are pruned at the next rewrite.
  write_memo({{"gone", {{"deep", 1}, {"ai", "old"}}}});
  (void)scan();
  EXPECT_FALSE(memo().contains("gone"));
  EXPECT_TRUE(memo().contains("far"));
}

TEST_F(ClaudeSessionScan, SlowReadsShareA64MiBBudgetPerScan) {
  // Three transcripts without a title or text, 40 MiB each (sparse): each slow read takes 16 MiB
  // backwards and 16 MiB from the head, so only two of them get one in a scan.
  for (const char* sid : {"big1", "big2", "big3"}) {
    transcript(sid, "");
    fs::resize_file(project() / (std::string(sid) + ".jsonl"), 40u << 20);
  }
  EXPECT_EQ(scan().size(), 3u);
  const auto slow_reads_done = [this] {
    const json kept = memo();
    int deep = 0;
    for (const auto& [sid, entry] : kept.items()) deep += entry.value("deep", 0);
    return deep;
  };
  EXPECT_EQ(slow_reads_done(), 2);
  (void)scan();
  EXPECT_EQ(slow_reads_done(), 3) << "the next scan reads the one left over";
}

TEST_F(ClaudeSessionScan, AutomationIsTheArmedWakeUpAndTheNewestMonitors) {
  struct Case {
    const char* name;
    std::vector<json> lines;
    json automation;
  };
  const json wake = assistant_using("ScheduleWakeup", {{"reason", "check CI " + std::string(130, 'r')},
                                                       {"delaySeconds", 600}});
  const std::vector<Case> cases = {
      {"wake-up confirmed by its result text",
       {wake, tool_result("Next wakeup scheduled for 2026-03-01T10:10:00Z (in 600 s)")},
       {{"wakeup", {{"reason", "check CI " + std::string(111, 'r')}, {"delay_s", 600}, {"at", "2026-03-01T10:10:00Z"}}},
        {"monitors", json::array()}}},
      {"result given as text items",
       {wake, tool_result(text_content("Next wakeup scheduled for 10:10"))},
       {{"wakeup", {{"reason", "check CI " + std::string(111, 'r')}, {"delay_s", 600}, {"at", "10:10"}}},
        {"monitors", json::array()}}},
      {"a stop clears it", {wake, assistant_using("ScheduleWakeup", {{"stop", true}})}, nullptr},
      {"monitors: the three newest, each once",
       {assistant_using("Monitor", {{"description", "one"}}), assistant_using("Monitor", {{"description", "two"}}),
        assistant_using("Monitor", {{"description", "one"}}), assistant_using("Monitor", {{"description", ""}}),
        assistant_using("Monitor", {{"description", "three"}}),
        assistant_using("Monitor", {{"description", std::string(130, 'f')}})},
       {{"wakeup", nullptr}, {"monitors", {"two", "three", std::string(100, 'f')}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = line(user("p"));
    for (const auto& l : c.lines) text += line(l);
    transcript("auto", text);
    EXPECT_EQ(json(scan_one("auto")["automation"]), c.automation);
  }
}

TEST_F(ClaudeSessionScan, TheLastGoodListIsReusedAndOutlivesFailures) {
  transcript("s1", line(user("p")));
  const auto first = run_on_tasks(ai_threads_disk_sessions(workspace_.runner()));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(run_on_tasks(ai_threads_disk_sessions(workspace_.runner())), first);
  EXPECT_EQ(workspace_.runs(), 1) << "a second caller within 8 s shares the scan";

  SessionScanLimits again;
  again.reuse = 0ms;
  workspace_.fail_with("workspace stopped by user, start it before running workspace commands");
  EXPECT_EQ(run_on_tasks(ai_threads_disk_sessions_raw(workspace_.runner(), again)), ordered_json::array());
  EXPECT_EQ(run_on_tasks(ai_threads_disk_sessions(workspace_.runner(), again)), first);

  workspace_.answer_normally();
  fs::remove(project() / "s1.jsonl");
  EXPECT_EQ(run_on_tasks(ai_threads_disk_sessions(workspace_.runner(), again)), first) << "a scan that finds nothing keeps the last list";

  again.scan = 50ms;
  workspace_.hold();
  EXPECT_EQ(run_on_tasks(ai_threads_disk_sessions(workspace_.runner(), again)), first) << "a scan that does not finish in time";
  workspace_.release();

  td::test::fresh_disk_sessions();
  EXPECT_EQ(run_on_tasks(ai_threads_disk_sessions(workspace_.runner(), again)), ordered_json::array());
}

TEST(WorkspaceScriptForms, TheScriptTravelsEncodedAndTheLastLineIsTheAnswer) {
  const std::string script = "import sys\nprint('noise $(touch x)')\nprint('[1, \"`id`\"]')";
  EXPECT_EQ(python_heredoc_command(script),
            "echo " + base::base64_encode("python3 - <<'TDPYEOF'\n" + script + "\nTDPYEOF") + " | base64 -d | bash");
  EXPECT_EQ(python_pipe_command(script), "echo " + base::base64_encode(script) + " | base64 -d | python3 -");
  WorkspaceEnv env;
  LocalWorkspace workspace(env.root() / "home");
  for (const auto& command : {python_heredoc_command(script), python_pipe_command(script)}) {
    const auto output = run_on_tasks(run_session_script(workspace.runner(), "forms", command, 30s));
    ASSERT_TRUE(output && *output);
    EXPECT_EQ(json(*last_line_json_list(**output)), json({1, "`id`"}));
  }
  EXPECT_FALSE(fs::exists(env.root() / "home/x"));
  EXPECT_EQ(last_output_line("a\r\n[2]\r\n \n"), "[2]");
  EXPECT_FALSE(last_line_json_list("[1]\n{\"a\": 1}"));
  EXPECT_FALSE(last_line_json_list(""));
}

// ---- Kimi ----

class KimiIndex : public ::testing::Test {
 protected:
  fs::path session(const std::string& name, const json& state) const {
    const auto dir = workspace_.home() / ".kimi-code/sessions" / name;
    fs::create_directories(dir);
    if (!state.is_null()) write_file(dir / "state.json", state.dump());
    return dir;
  }

  WorkspaceEnv env_;
  LocalWorkspace workspace_{env_.root() / "home"};
};

TEST_F(KimiIndex, TheScriptListsTheNewest40OpenSessions) {
  std::string index;
  for (int i = 1; i <= 61; ++i) {
    const auto dir = session("s" + std::to_string(i), {{"lastPrompt", "  prompt " + std::to_string(i) + "\n"},
                                                        {"title", " title " + std::to_string(i)},
                                                        {"updatedAt", 1000 + i}});
    index += json{{"sessionId", "s" + std::to_string(i)}, {"sessionDir", dir.string()}}.dump() + "\n";
  }
  const auto archived = session("archived", {{"archived", true}, {"updatedAt", 5000}});
  const auto no_state = session("no-state", nullptr);
  const auto bare = session("bare", json::object());
  index += json{{"sessionId", "archived"}, {"sessionDir", archived.string()}}.dump() + "\n";
  index += json{{"sessionId", "no-state"}, {"sessionDir", no_state.string()}}.dump() + "\n";
  index += json{{"sessionDir", bare.string()}}.dump() + "\n{oops\n";
  fs::create_directories(workspace_.home() / ".kimi-code");
  write_file(workspace_.home() / ".kimi-code/session_index.jsonl", index);

  const auto output = run_on_tasks(run_session_script(workspace_.runner(), "kimi index", python_heredoc_command(kimi_index_script()), 30s));
  ASSERT_TRUE(output && *output);
  const auto records = last_line_json_list(**output);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 40u);
  EXPECT_EQ(json((*records)[0]), json({{"id", "s61"}, {"prompt", "prompt 61"}, {"title", "title 61"},
                                       {"updated", 1061}}));
  EXPECT_EQ((*records)[39]["id"], "s22");
  for (const auto& r : *records) EXPECT_NE(r["id"], "archived");

  // Only the bare session is older than the cut: with a short index it is there, id null.
  write_file(workspace_.home() / ".kimi-code/session_index.jsonl",
             json{{"sessionDir", bare.string()}}.dump() + "\n" +
                 json{{"sessionId", "archived"}, {"sessionDir", archived.string()}}.dump() + "\n");
  const auto short_list = last_line_json_list(
      **run_on_tasks(run_session_script(workspace_.runner(), "kimi index", python_heredoc_command(kimi_index_script()), 30s)));
  EXPECT_EQ(json(*short_list), json::parse(R"([{"id":null,"prompt":"","title":"","updated":0}])"));

  fs::remove(workspace_.home() / ".kimi-code/session_index.jsonl");
  EXPECT_EQ(last_output_line(**run_on_tasks(run_session_script(workspace_.runner(), "kimi index", python_heredoc_command(kimi_index_script()), 30s))),
            "[]");
}

TEST(KimiIndexMatch, PromptsFirstThenTitlesAndTheFirstMatchDecides) {
  const json records = json::parse(R"([
    {"id": "newest", "prompt": "", "title": "Refactor the parser", "updated": 9},
    {"id": "k1", "prompt": "Refactor  THE\tparser module and its tests", "title": "x", "updated": 8},
    {"id": null, "prompt": "orphan prompt", "title": "", "updated": 7},
    {"id": "k3", "prompt": "orphan prompt too", "title": "", "updated": 6},
    {"id": "k4", "prompt": "", "title": "Ünïcode Title here", "updated": 5},
    {"id": "k5", "prompt": 12, "title": "short", "updated": 4}
  ])");
  struct Case {
    const char* title;
    std::optional<KimiSid> want;
  };
  const std::vector<Case> cases = {
      {"Refactor the parser …", KimiSid{"k1", std::string(kKimiFromPrompt)}},
      {"refactor the parser module and its tests, then more", KimiSid{"k1", std::string(kKimiFromPrompt)}},
      {"Orphan prompt", std::nullopt},
      {"ünïcode title...", KimiSid{"k4", std::string(kKimiFromTitle)}},
      {"SHORT", KimiSid{"k5", std::string(kKimiFromTitle)}},
      {"Short title that is longer", std::nullopt},
      {" … ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kimi_sid_from_index(c.title, records), c.want) << c.title;
  }
  EXPECT_EQ(kimi_normalised("  A\u00a0 B\n\nÇ  "), "a b ç");
}

class KimiLookup : public workspace::testing::ExtensionClientTest {
 protected:
  void SetUp() override {
    ExtensionClientTest::SetUp();
    td::test::fresh_kimi_sids();
    const auto dir = workspace_.home() / ".kimi-code/s1";
    fs::create_directories(dir);
    write_file(dir / "state.json", json{{"lastPrompt", "Write the release notes"}, {"updatedAt", 1}}.dump());
    write_file(workspace_.home() / ".kimi-code/session_index.jsonl",
               json{{"sessionId", "from-index"}, {"sessionDir", dir.string()}}.dump() + "\n");
  }
  void TearDown() override {
    td::test::fresh_kimi_sids();
    ExtensionClientTest::TearDown();
  }
  void panels(workspace::testing::StandIn& ext, const json& list) {
    ext.behave("/ai/panels", {{"status", 200}, {"body", json{{"panels", list}}.dump()}});
  }

  // Both steps through the workspace's runner and the stand-in extension the settings name.
  std::optional<KimiSid> lookup(std::string title) {
    return run_on_tasks(ai_threads_kimi_sid_for(scripts_, panels_, std::move(title)));
  }
  // The census's form on the test's own lookups.
  std::optional<std::string> cached(std::string title, KimiLookupLimits limits) {
    return run_on_tasks(ai_threads_kimi_sid_cached(base::system_clock(), {sids_, scripts_, panels_}, std::move(title), limits));
  }

  LocalWorkspace workspace_{env_.root() / "workspace-home"};
  const SessionScriptRunner scripts_ = workspace_.runner();
  const KimiPanelReach panels_{.port = process_extension_client().port, .peers = process_extension_client().peers};
  base::Guarded<KimiSidCache> sids_;
};

TEST_F(KimiLookup, ThePanelThatShowsTheTabWinsElseTheIndex) {
  auto& ext = start_on(0);
  panels(ext, json::parse(R"([{"title": "write the release notes", "session": "wrong-case"},
                               {"title": "  Write the release notes ", "session": "from-panel"}])"));
  EXPECT_EQ(lookup(" Write the release notes"),
            (KimiSid{"from-panel", std::string(kKimiFromPanel)}));
  EXPECT_EQ(workspace_.runs(), 0);

  panels(ext, json::parse(R"([{"title": "Write the release notes", "session": null},
                               {"title": "Write the release notes", "session": "later"}])"));
  EXPECT_EQ(lookup("Write the release notes"),
            (KimiSid{"from-index", std::string(kKimiFromPrompt)}));
  EXPECT_EQ(workspace_.runs(), 1);

  ext.behave("/ai/panels", {{"status", 500}, {"body", R"({"panels":[{"title":"Write the","session":"p500"}]})"}});
  EXPECT_EQ(lookup("Write the"), (KimiSid{"p500", std::string(kKimiFromPanel)}))
      << "the status is not looked at";

  const auto asked = ext.requests_to("/ai/panels").size();
  EXPECT_EQ(lookup(" \t "), std::nullopt);
  EXPECT_EQ(ext.requests_to("/ai/panels").size(), asked);
  EXPECT_EQ(workspace_.runs(), 1);

  ext.stop();
  workspace_.fail_with("the workspace did not answer within 120s");
  EXPECT_EQ(lookup("Write the release notes"), std::nullopt);
}

TEST_F(KimiLookup, TheCachedFormKeepsHitsLongerThanMisses) {
  auto& ext = start_on(0);
  panels(ext, json::array());
  KimiLookupLimits limits;
  EXPECT_EQ(cached("Write the release notes", limits), "from-index");
  EXPECT_EQ(cached("  WRITE the release notes ", limits), "from-index");
  EXPECT_EQ(workspace_.runs(), 1) << "one lookup per title (trimmed, lower-cased)";
  EXPECT_EQ(sids_.value.count("write the release notes"), 1u) << "kept in the lookups the caller handed";

  EXPECT_EQ(cached("Nothing like it", limits), std::nullopt);
  EXPECT_EQ(cached("Nothing like it", limits), std::nullopt);
  EXPECT_EQ(workspace_.runs(), 2);

  limits.miss_ttl = 0ms;
  EXPECT_EQ(cached("Nothing like it", limits), std::nullopt);
  EXPECT_EQ(cached("Write the release notes", limits), "from-index");
  EXPECT_EQ(workspace_.runs(), 3) << "a miss is asked again sooner than a hit";
  limits.hit_ttl = 0ms;
  EXPECT_EQ(cached("Write the release notes", limits), "from-index");
  EXPECT_EQ(workspace_.runs(), 4);
  EXPECT_EQ(cached("   ", limits), std::nullopt);
  EXPECT_EQ(workspace_.runs(), 4);
}

// ---- Codex keybinding ----

class CodexKeybindingSeed : public ::testing::Test {
 protected:
  void SetUp() override { td::test::fresh_codex_keybinding_seed(); }
  void TearDown() override { td::test::fresh_codex_keybinding_seed(); }

  fs::path file() const { return workspace_.home() / ".local/share/code-server/User/keybindings.json"; }
  void write(const std::string& text) const {
    fs::create_directories(file().parent_path());
    write_file(file(), text);
  }
  bool seed() const {
    CodexKeybindingTiming timing;
    timing.settle = 0ms;
    return run_on_tasks(ai_threads_ensure_codex_keybinding(base::system_clock(), workspace_.runner(), timing));
  }

  WorkspaceEnv env_;
  LocalWorkspace workspace_{env_.root() / "home"};
};

constexpr const char* kSeededLine =
    "[ai-threads] codex keybinding seed: ok (ctrl+alt+shift+f7 -> chatgpt.newCodexPanel)";

TEST_F(CodexKeybindingSeed, TheChordIsAddedBesideTheUsersBindings) {
  const json wanted = {{"key", "ctrl+alt+shift+f7"}, {"command", "chatgpt.newCodexPanel"}};
  struct Case {
    const char* name;
    std::optional<std::string> before;
    json after;
    bool moved_aside = false;
  };
  const std::vector<Case> cases = {
      {"no file yet", std::nullopt, json::array({wanted})},
      {"comment lines and an unrelated binding",
       "// my keys\n[\n  // save\n  {\"key\": \"ctrl+s\", \"command\": \"save\"}\n]\n",
       json::array({{{"key", "ctrl+s"}, {"command", "save"}}, wanted})},
      {"an end-of-line comment and a trailing comma",
       "[\n  {\"key\": \"ctrl+k\", \"command\": \"a\"}, // mine\n  /* also */ {\"key\": \"x\", \"command\": \"s//t\","
       " \"when\": \"a /* b */\"},\n]\n",
       json::array({{{"key", "ctrl+k"}, {"command", "a"}}, {{"key", "x"}, {"command", "s//t"}, {"when", "a /* b */"}},
                    wanted})},
      {"the command on another chord", R"([{"key": "f9", "command": "chatgpt.newCodexPanel"}, 3])",
       json::array({wanted})},
      {"an object instead of a list", R"({"key": "f9"})", json::array({wanted})},
      {"blank", "  \n", json::array({wanted})},
      {"not JSON even with comments allowed", "[{\"key\": \"f1\" \"command\": \"a\"}]", json::array({wanted}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    td::test::fresh_codex_keybinding_seed();
    fs::remove_all(workspace_.home() / ".local");
    if (c.before) write(*c.before);
    const auto log_before = count_of(env_.log(), kSeededLine);
    EXPECT_TRUE(seed());
    EXPECT_EQ(json::parse(read_file(file()), nullptr, false), c.after);
    EXPECT_EQ(count_of(env_.log(), kSeededLine), log_before + 1);
    // Only a file the editor could not read either is moved aside, whole.
    const fs::path aside = fs::path(file()) += ".bak";
    if (c.moved_aside) {
      EXPECT_EQ(read_file(aside), *c.before);
    } else {
      EXPECT_FALSE(fs::exists(aside));
    }
  }

  // Seeded: further calls in this run ask the workspace nothing and log nothing.
  const int runs = workspace_.runs();
  const std::string log = env_.log();
  EXPECT_TRUE(seed());
  EXPECT_EQ(workspace_.runs(), runs);
  EXPECT_EQ(env_.log(), log);
}

TEST_F(CodexKeybindingSeed, AChordTakenByAnotherCommandIsLeftAlone) {
  struct Case {
    const char* name;
    std::string before;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"clash", R"([{"key": "Shift+Ctrl+Alt+F7", "command": "mine"}])",
       R"((codex-kb-clash:[{"key": "Shift+Ctrl+Alt+F7", "command": "mine"}]))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.before);
    const std::string prefix =
        "[ai-threads] codex keybinding seed: not seeded yet, will retry; codex falls back to the palette meanwhile ";
    EXPECT_FALSE(seed());
    EXPECT_FALSE(seed()) << "each call tries again";
    EXPECT_EQ(count_of(env_.log(), prefix + c.logged), 2u) << env_.log();
    EXPECT_EQ(read_file(file()), c.before);
    EXPECT_FALSE(fs::exists(fs::path(file()) += ".bak"));
    EXPECT_FALSE(codex_keybinding_seeded());
  }

  workspace_.fail_with("workspace stopped by user, start it before running workspace commands");
  EXPECT_FALSE(seed());
  EXPECT_NE(env_.log().find("palette meanwhile (workspace stopped by user, start it before running workspace "
                            "commands)"),
            std::string::npos);
}

}  // namespace
}  // namespace td::ai
