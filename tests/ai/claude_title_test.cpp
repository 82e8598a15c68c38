// Claude Code's own title of a conversation: the two records appended to the transcript by a real
// shell in a private HOME laid out as the workspace's, and the close-and-open of an idle tab
// through the editor extension (its curl commands answered here, the way the extension answers).

#include "ai/claude/claude_title.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/thread_stores.h"
#include "base/base64.h"
#include "base/host_shim.h"
#include "base/tasks.h"
#include "net/loopback_test_support.h"
#include "support/run_on_tasks.h"
#include "support/test_clock.h"
#include "support/fresh_stores.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using td::test::run_on_tasks;

// Runs the title code against a throwaway HOME, with real bash for the transcript and canned
// answers for the editor. A test goes through write(), which runs claude_title_write to its end
// with io_; that object's exec records the command, passes it to bash_in when it holds no curl,
// and otherwise answers from opens_. The test then compares the JSON result, the transcript's
// bytes, the recorded commands and the log. Recorded commands and queued answers live in the
// fixture, so the tests that loop over cases clear commands_ before each write.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs a command in bash with HOME set to the given folder; its standard output.
workspace::ExecResult bash_in(const fs::path& home, const std::string& command) {
  // Two shells read this line: the one popen starts and the bash it launches. Quoting the whole
  // command makes it a single argument, so its variables expand in the inner bash, where HOME is
  // already the private folder. The assignment prefix leaves the test process's own HOME
  // unchanged.
  const std::string line = "HOME=" + base::shell_quote(home.string()) + " bash -c " + base::shell_quote(command);
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return std::unexpected(std::string("popen failed"));
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // pclose waits for the shell and gives its wait status. Anything but zero, death by a signal
  // included, becomes an error that still carries the output read so far.
  const int status = ::pclose(pipe);
  if (status != 0) return std::unexpected(fmt::format("exit {}: {}", status, out));
  return out;
}

// The JSON body a curl command of the reopen sends (its base64 echoed into base64 -d).
json body_of(const std::string& command, std::string_view path) {
  const auto at = command.find(path);
  // Searching backwards from the path picks the nearest echo before it, so in a command that sends
  // two bodies each path finds its own. A missing path leaves the position at npos, which rfind
  // accepts, so both results can be tested together below.
  const auto echo = command.rfind("echo ", at);
  if (at == std::string::npos || echo == std::string::npos) return nullptr;
  // The 5 is the length of "echo ", and base64 holds no space, so the next space ends the payload.
  // With the echo at 10 and that space at 23, the payload is the 8 characters from 15.
  const auto end = command.find(' ', echo + 5);
  const auto decoded = base::base64_decode(command.substr(echo + 5, end - echo - 5));
  return decoded ? json::parse(*decoded, nullptr, false) : json(nullptr);
}

class ClaudeTitleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    td::test::fresh_thread_activity();
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/td-claude-title-XXXXXX";
    home_ = ::mkdtemp(pattern);
    transcript_ = home_ / ".claude/projects/-home-velk-project" / (kSid + ".jsonl");
    fs::create_directories(transcript_.parent_path());
    // The temporary stream closes at the end of this statement, so the line is on disk before a
    // command reads it. Its final newline lets an appended record start on a line of its own.
    std::ofstream(transcript_) << R"({"type":"user","sessionId":")" << kSid << "\"}\n";
    wire();
  }
  void TearDown() override {
    // Activity is set without naming a store, so it outlives the fixture; a thread left busy here
    // would change what a later test sees.
    td::test::fresh_thread_activity();
    fs::remove_all(home_);
  }
  // The workspace is the private HOME; the extension's answers to /claude/open-session are taken
  // in turn from `opens` (the last one again once they run out).
  void wire() {
    // The lambdas read the fixture's members at call time, so a test may fill opens_ after this
    // has run.
    io_ = ClaudeTitleIo{
        .exec = [this](const std::string& command) -> workspace::ExecResult {
          std::lock_guard lock(mutex_);
          commands_.push_back(command);
          // A command holding curl is not executed at all: one queued answer stands for the output
          // of its close, sleep and open together, so no request leaves the test and the sleep
          // costs no time.
          if (command.find("curl") == std::string::npos) return bash_in(home_, command);
          if (opens_.empty()) return std::string();
          const std::string answer = opens_.front();
          if (opens_.size() > 1) opens_.erase(opens_.begin());
          return answer;
        },
        .port = [] { return std::uint16_t{8823}; }};
  }
  json write(const std::string& name, const std::string& label = "Fix the login", bool reopen = true,
             std::string sid = kSid) {
    return run_on_tasks(claude_title_write(io_, clock_, std::move(sid), name, label, reopen));
  }
  // Reads commands_ without the lock, which holds because write() has returned by then and no
  // command is still running.
  std::vector<std::string> curl_commands() {
    std::vector<std::string> found;
    for (const auto& command : commands_) {
      if (command.find("curl") != std::string::npos) found.push_back(command);
    }
    return found;
  }

  // Static because write() uses it as a default argument, which a non-static member cannot be.
  static inline const std::string kSid = "0f3c2a9e-77b1-4c1e-9d7a-5b2e8f6a1c40";
  ClaudeTitleIo io_;
  td::test::TestClock clock_;
  fs::path home_;
  fs::path transcript_;
  std::mutex mutex_;
  std::vector<std::string> commands_;
  std::vector<std::string> opens_;
};

TEST_F(ClaudeTitleTest, RecordsAreTwoCompactLinesWhateverTheName) {
  const auto records = claude_title_records("ABCDEF-0123", "say \"hi\" \\ now\nthen — ünï");
  ASSERT_TRUE(records);
  // The members come in alphabetical order, as nlohmann's default object sorts its keys. The
  // name's newline is escaped, which keeps each record on one line, while the non-ASCII letters
  // stay as UTF-8.
  EXPECT_EQ(*records,
            "{\"customTitle\":\"say \\\"hi\\\" \\\\ now\\nthen — ünï\",\"sessionId\":\"ABCDEF-0123\",\"type\":\"custom-title\"}\n"
            "{\"agentName\":\"say \\\"hi\\\" \\\\ now\\nthen — ünï\",\"sessionId\":\"ABCDEF-0123\",\"type\":\"agent-name\"}\n");
  // "ghij" is refused while "ABCDEF-0123" passes above: letters beyond the hexadecimal ones are
  // not accepted in an id, nor are a slash, a space or a semicolon.
  for (const auto& [sid, name] : std::vector<std::pair<std::string, std::string>>{
           {"", "name"}, {kSid, ""}, {"abc/def", "name"}, {"abc def", "name"}, {"abc;rm", "name"}, {"ghij", "name"}}) {
    EXPECT_FALSE(claude_title_records(sid, name)) << sid << " / " << name;
  }
}

TEST_F(ClaudeTitleTest, RefusedInputRunsNothingAndLogsNothing) {
  // The log may already hold rename lines from other tests, so the count before and after is
  // compared instead of expecting none.
  const std::size_t logged = test::count_of(test::log_text(), "[ai-threads] rename");
  EXPECT_EQ(write("Name", "Label", true, "../x"), json(nullptr));
  EXPECT_EQ(write("", "Label"), json(nullptr));
  EXPECT_TRUE(commands_.empty());
  EXPECT_EQ(test::count_of(test::log_text(), "[ai-threads] rename"), logged);
}

TEST_F(ClaudeTitleTest, AnIdleThreadGetsItsRecordsAndItsTabReopened) {
  opens_ = {R"({"ok":true,"sessionId":"x"})"};
  const std::string before = read_text(transcript_);
  EXPECT_EQ(write("Login \"fix\""), json({{"busy", false}, {"reopened", true}, {"written", true}}));
  // The old bytes must come first and unchanged: the records are appended, not merged into the
  // file.
  EXPECT_EQ(read_text(transcript_), before + *claude_title_records(kSid, "Login \"fix\""));
  const auto curls = curl_commands();
  ASSERT_EQ(curls.size(), 1u);
  EXPECT_EQ(body_of(curls[0], "/tabs/close"), json({{"kind", "claude"}, {"label", "Fix the login"}}));
  EXPECT_EQ(body_of(curls[0], "/claude/open-session"), json({{"sessionId", kSid}}));
  EXPECT_NE(curls[0].find("curl -s -m 8 -X POST http://127.0.0.1:8823/tabs/close"), std::string::npos);
  EXPECT_NE(curls[0].find("sleep 1; "), std::string::npos);
  EXPECT_NE(curls[0].find("curl -s -m 15 -X POST http://127.0.0.1:8823/claude/open-session"), std::string::npos);
  EXPECT_NE(test::log_text().find("[ai-threads] rename " + kSid +
                                  ": Claude title written to the session (tab reopened, the new name shows now)"),
            std::string::npos);
}

TEST_F(ClaudeTitleTest, WhenTheTabIsLeftAlone) {
  struct Case {
    const char* name;
    const char* activity;  // none when null
    bool reopen;
    const char* label;
    bool busy;
    const char* logged;
  };
  // Each row has one reason to leave the tab alone, and the title is written in all of them.
  // "busy" and "attention" both count as busy; "idle" and no recorded activity do not.
  const Case cases[] = {
      {"busy", "busy", true, "L", true, "thread busy: the tab shows it on its next open"},
      {"needs attention", "attention", true, "L", true, "thread busy: the tab shows it on its next open"},
      {"reopen off", "idle", false, "L", false, "tab not reopened"},
      {"no label", nullptr, true, "", false, "tab not reopened"},
  };
  for (const Case& c : cases) {
    td::test::fresh_thread_activity();
    if (c.activity) ai_threads_activity_set(clock_, kSid, c.activity);
    wire();
    commands_.clear();
    EXPECT_EQ(write("Named", c.label, c.reopen), json({{"busy", c.busy}, {"reopened", false}, {"written", true}}))
        << c.name;
    EXPECT_TRUE(curl_commands().empty()) << c.name;
    EXPECT_NE(test::log_text().find(fmt::format("[ai-threads] rename {}: Claude title written to the session ({})",
                                                kSid, c.logged)),
              std::string::npos)
        << c.name;
  }
  // Activity is keyed by the bare session id: a typed key is another thread's.
  td::test::fresh_thread_activity();
  ai_threads_activity_set(clock_, "claude:" + kSid, "busy");
  opens_ = {R"({"ok":true})"};
  wire();
  EXPECT_EQ(write("Named")["busy"], false);
}

TEST_F(ClaudeTitleTest, AnOpenThatFailsLeavesTheTabClosed) {
  for (const char* open : {R"({"ok":false,"error":"no panel"})", ""}) {
    SCOPED_TRACE(open);
    commands_.clear();
    // The second answer would succeed, so a retry would show up as reopened being true. Both an
    // explicit refusal and empty output must count as a failed open.
    opens_ = {open, R"({"ok":true})"};
    const auto before = clock_.now();
    EXPECT_EQ(write("Lost"), json({{"busy", false}, {"reopened", false}, {"written", true}}));
    // One command closed and tried to open; nothing opens the tab again.
    EXPECT_EQ(curl_commands().size(), 1u);
    // An unchanged test clock shows that the failed open was not followed by a wait on it.
    EXPECT_EQ(clock_.now(), before);
    EXPECT_NE(test::log_text().find("[ai-threads] rename " + kSid +
                                    ": Claude title written to the session (tab not reopened)"),
              std::string::npos);
  }
}

TEST_F(ClaudeTitleTest, NoTranscriptWritesNothingAndReopensNothing) {
  fs::remove(transcript_);
  opens_ = {R"({"ok":true})"};
  EXPECT_EQ(write("Name"), json({{"busy", false}, {"reopened", false}, {"written", false}}));
  EXPECT_TRUE(curl_commands().empty());
  // A bare shell append would create the missing file, so its absence shows that existence is
  // checked first.
  EXPECT_FALSE(fs::exists(transcript_));
  EXPECT_NE(test::log_text().find("[ai-threads] rename " + kSid +
                                  ": Claude title NOT written (session file not found) (tab not reopened)"),
            std::string::npos);
  // A failed workspace command counts as not written.
  io_ = ClaudeTitleIo{
      .exec = [](const std::string&) { return workspace::ExecResult(std::unexpected(std::string("exit 1: down"))); },
      .port = [] { return std::uint16_t{8823}; }};
  EXPECT_EQ(write("Name")["written"], false);
}

}  // namespace
}  // namespace td::ai
