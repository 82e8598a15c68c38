// The Claude session scan of a workspace with many transcripts, through the stand-in editor
// extension's real exec routes: the answer grows past what the exec route keeps (64,000 bytes), and
// the whole list still arrives.

#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/sessions/claude_sessions.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/tasks.h"
#include "core/workspace/exec/editor_exec.h"
#include "workspace/extension_standin.h"
#include "support/fresh_session_caches.h"

namespace td::ai {
namespace {

using nlohmann::json;

std::string transcript(int n) {
  const std::string words = fmt::format("conversation {} about the login page and its tests, with enough words to fill "
                                        "the kept text of a message to its full length of 120 characters",
                                        n);
  std::string out;
  out += json{{"type", "user"},
              {"timestamp", "2026-03-01T10:00:00Z"},
              {"message", {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "Please look at " + words}}}}}}}
             .dump() +
         "\n";
  for (int i = 0; i < 3; ++i) {
    out += json{{"type", "assistant"},
                {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", fmt::format("Answer {}: {}", i, words)}}}}}}}
               .dump() +
           "\n";
  }
  out += json{{"type", "ai-title"}, {"aiTitle", fmt::format("Login page review number {}", n)}}.dump() + "\n";
  return out;
}

class ManyTranscripts : public workspace::testing::ExtensionClientTest {};

TEST_F(ManyTranscripts, ThreeHundredTranscriptsArriveWhole) {
  auto& host = start_on(0);
  std::set<std::string> ids;
  const auto project = host.home() / ".claude/projects/-home-velk-project";
  std::filesystem::create_directories(project);
  for (int n = 0; n < 300; ++n) {
    const std::string id = fmt::format("{:08x}-1111-4222-8333-{:012x}", n, n);
    ids.insert(id);
    workspace::testing::write_file(project / (id + ".jsonl"), transcript(n));
  }
  // The exec route alone cuts the one JSON line short, and a cut line is no list at all.
  const auto capped = workspace::wsl_exec_velk(python_heredoc_command(claude_sessions_script()));
  ASSERT_TRUE(capped) << capped.error();
  EXPECT_NE(capped->find("output truncated at 64000"), std::string::npos);
  EXPECT_FALSE(last_line_json_list(*capped));

  td::test::fresh_disk_sessions();
  const ConversationRecords records =
      boost::asio::co_spawn(base::task_executor(), ai_threads_disk_sessions(SessionScriptRunner{}), boost::asio::use_future).get();
  ASSERT_EQ(records.size(), 300u);
  EXPECT_GT(records.dump().size(), workspace::kExecStreamCap);
  std::set<std::string> found;
  for (const auto& record : records) {
    found.insert(record["session_id"].get<std::string>());
    EXPECT_EQ(record["texts"].size(), 4u);
  }
  EXPECT_EQ(found, ids);
  EXPECT_EQ(host.requests_to("/exec/stream").size(), 1u);
}

TEST_F(ManyTranscripts, AnExtensionThatStoppedAnsweringIsNotReplacedByTheRootHelper) {
  settings_.exec_capable_ttl = std::chrono::milliseconds(0);  // each command asks the ports afresh
  apply();
  auto& host = start_on(0);
  const auto scan = [] {
    return boost::asio::co_spawn(base::task_executor(), ai_threads_disk_sessions_raw(SessionScriptRunner{}), boost::asio::use_future).get();
  };
  ASSERT_TRUE(workspace::wsl_exec_velk("true"));  // the extension has answered in this run
  EXPECT_TRUE(scan().empty());  // no transcripts yet
  ASSERT_EQ(host.requests_to("/exec/stream").size(), 1u);
  host.stop();
  EXPECT_TRUE(scan().empty());
  EXPECT_TRUE(env_.helper_calls().empty()) << env_.helper_calls().front();
}

}  // namespace
}  // namespace td::ai
