// The Claude session index: its script runs here with python3 as the workspace would run it,
// with HOME at a fixture home, and its output becomes the session log records.

#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/sessions/claude_session_index.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/child_process.h"
#include "base/tasks.h"
#include "net/loopback_test_support.h"
#include "support/run_on_tasks.h"

namespace td::ai {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using td::test::run_on_tasks;

class SessionIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int count = 0;
    home_ = test::test_dir() / fmt::format("claude-home-{}", ++count);
    fs::create_directories(home_);
    scripts_ = SessionScriptRunner{.exec = [home = home_, commands = commands_](const std::string& command) {
      commands->push_back(command);
      auto r = base::run({.argv = {"bash", "-c", command}, .env = {{"HOME", home.string()}}});
      if (!r) return workspace::ExecResult(std::unexpected(r.error()));
      if (r->exit_code != 0) {
        return workspace::ExecResult(std::unexpected(fmt::format("exit {}: {}", r->exit_code.value_or(-1), r->err)));
      }
      return workspace::ExecResult(r->out);
    }};
  }

  // A log in a project folder, written whole, its modification time set.
  fs::path log(const std::string& sid, const std::vector<json>& lines, std::int64_t mtime = 1'700'000'000,
               const std::string& project = "-home-velk-repo") {
    const fs::path path = home_ / ".claude" / "projects" / project / (sid + ".jsonl");
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    for (const auto& line : lines) out << (line.is_string() ? line.get<std::string>() : line.dump()) << "\n";
    out.close();
    const struct timeval times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 500'000}};
    ::utimes(path.c_str(), times);
    return path;
  }

  static json user(json content) { return {{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}}; }
  static json assistant(const std::string& text) {
    return {{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", text}}}};
  }
  static json title(const std::string& text) { return {{"type", "ai-title"}, {"aiTitle", text}}; }

  fs::path home_;
  std::shared_ptr<std::vector<std::string>> commands_ = std::make_shared<std::vector<std::string>>();
  // The index's scripts run here with HOME at the test's own folder.
  SessionScriptRunner scripts_;
};

TEST_F(SessionIndexTest, NoProjectsFolderGivesAnEmptyList) {
  EXPECT_TRUE(run_on_tasks(claude_session_index(scripts_)).empty());
  ASSERT_EQ(commands_->size(), 1u);
  // The script travels as base64 inside the command, nothing of it as shell text.
  EXPECT_TRUE(commands_->front().starts_with("printf %s '"));
  EXPECT_TRUE(commands_->front().ends_with("' | base64 -d | python3"));
  fs::create_directories(home_ / ".claude" / "projects" / "empty");
  EXPECT_TRUE(run_on_tasks(claude_session_index(scripts_)).empty());
}

TEST_F(SessionIndexTest, ReadsTitleAndFirstUserMessageOfEachLog) {
  log("plain", {json("not json \"role\" \"user\""), assistant("hi \"user\""), user("Fix the login page"),
                title(""), title("Login fix"), title("Later title")},
      1'700'000'300);
  // An image-only first user message: the next user message with text is the one.
  log("image-first",
      {user(json::array({{{"type", "image"}, {"source", "x"}}})),
       user(json::array({{{"type", "tool_result"}}, {{"type", "text"}, {"text", "Describe this"}}}))},
      1'700'000'200);
  const std::string long_message(250, 'x');
  const std::string accented = std::string("\u00e9") + std::string(249, 'y');
  log("long", {user(long_message)}, 1'700'000'100);
  log("accented", {user(accented)}, 1'700'000'050, "-home-velk-other");
  // A line that parses to something other than an object ends the search for a user message.
  log("odd", {json("[\"role\", \"user\"]"), user("never reached")}, 1'700'000'000);
  // Undecodable bytes are dropped.
  log("bytes", {json(std::string("{\"message\":{\"role\":\"user\",\"content\":\"a\xff" "b\"}}"))}, 1'699'999'000);

  const auto logs = run_on_tasks(claude_session_index(scripts_));
  const std::vector<SessionLog> expected = {
      {"plain", "Login fix", "Fix the login page", 1'700'000'300},
      {"image-first", "", "Describe this", 1'700'000'200},
      {"long", "", std::string(200, 'x'), 1'700'000'100},
      {"accented", "", accented.substr(0, 2 + 199), 1'700'000'050},
      {"odd", "", "", 1'700'000'000},
      {"bytes", "", "ab", 1'699'999'000},
  };
  EXPECT_EQ(logs, expected);
}

TEST_F(SessionIndexTest, KeepsTheSixtyNewestLogs) {
  for (int i = 0; i < 61; ++i) log(fmt::format("s{:02}", i), {user(fmt::format("m{}", i))}, 1'700'000'000 + i * 10);
  const auto logs = run_on_tasks(claude_session_index(scripts_));
  ASSERT_EQ(logs.size(), 60u);
  EXPECT_EQ(logs.front().s, "s60");
  EXPECT_EQ(logs.front().m, 1'700'000'600);
  EXPECT_EQ(logs.back().s, "s01");
  for (std::size_t i = 1; i < logs.size(); ++i) EXPECT_GT(logs[i - 1].m, logs[i].m);
}

TEST_F(SessionIndexTest, ALogThatVanishedBeforeItsStatIsLeftOut) {
  log("kept", {user("here")});
  const fs::path dangling = home_ / ".claude" / "projects" / "-home-velk-repo" / "gone.jsonl";
  fs::create_symlink(home_ / "nowhere.jsonl", dangling);
  const auto logs = run_on_tasks(claude_session_index(scripts_));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].s, "kept");
}

TEST_F(SessionIndexTest, AFailedCommandGivesAnEmptyList) {
  scripts_ = SessionScriptRunner{.exec = [](const std::string&) {
    return workspace::ExecResult(std::unexpected(std::string("exit 1: no workspace")));
  }};
  EXPECT_TRUE(run_on_tasks(claude_session_index(scripts_)).empty());
}

TEST(SessionLogOutput, RecordsFromTheScanOutput) {
  EXPECT_TRUE(session_logs_from_output("").empty());
  EXPECT_TRUE(session_logs_from_output("not json").empty());
  EXPECT_TRUE(session_logs_from_output(R"({"s":"x"})").empty());
  EXPECT_TRUE(session_logs_from_output("[]\n[]").empty());
  const auto logs = session_logs_from_output(
      " [{\"s\":\"a\",\"t\":\"T\",\"u\":\"U\",\"m\":12},{\"s\":3},\"x\",{\"t\":\"no id\"},"
      "{\"s\":\"b\",\"t\":null,\"u\":5,\"m\":1.5},{\"s\":\"c\",\"m\":18446744073709551615},{\"s\":\"d\",\"m\":-4}]\n");
  const std::vector<SessionLog> expected = {{"a", "T", "U", 12}, {"b", "", "", 0}, {"c", "", "", 0}, {"d", "", "", -4}};
  EXPECT_EQ(logs, expected);
}

}  // namespace
}  // namespace td::ai
