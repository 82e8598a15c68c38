// The editor state's two workspace programs run for real (bash and python3 on this computer, HOME
// at a fixture home): the Claude extension's manifest and the Claude transcripts on disk.

#include <cstdio>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/editor/editor_state.h"
#include "base/appdata_fixture.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "base/host_shim.h"
#include "support/run_on_tasks.h"
#include "support/test_clock.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using td::test::run_on_tasks;

workspace::ExecResult bash_in(const fs::path& home, const std::string& command) {
  const std::string line = "HOME=" + base::shell_quote(home.string()) + " bash -c " + base::shell_quote(command);
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return std::unexpected(std::string("popen failed"));
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::unexpected("failed: " + out);
  return out;
}

class EditorStateProgramsTest : public ::testing::Test {
 protected:
  void put(const std::string& relative, const std::string& text, int age_s = 0) {
    const fs::path path = home_ / relative;
    fs::create_directories(path.parent_path());
    test::spit(path, text);
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
  }

  fs::path home_ = test::make_temp_dir();
  EditorStateSources sources() const {
    EditorStateSources s = program_editor_state_sources(td::test::installed_frame_bus(), process_extension_client(), SessionScriptRunner{}, workspace::EditorRoute{});
    s.velk_run = [home = home_](const std::string& command) { return bash_in(home, command); };
    return s;
  }
  td::test::TestClock clock_;
  EditorState state_{{.sources = sources(), .clock = clock_}};
};

TEST_F(EditorStateProgramsTest, RegistryReadsTheLastManifestInNameOrder) {
  EXPECT_EQ(run_on_tasks(state_.extension_registry()), json({{"found", false}}));

  const std::string dir = ".local/share/code-server/extensions/";
  put(dir + "anthropic.claude-code-1.0.0/package.json", R"({"version": "1.0.0"})");
  put(dir + "anthropic.claude-code-2.0.1/package.json",
      R"({"version": "2.0.1", "contributes": {"commands": [{"command": "claude.b"}, {"title": "no id"},
          {"command": "claude.a"}]}})");
  put(dir + "other.tool-9/package.json", R"({"version": "9"})");
  EXPECT_EQ(run_on_tasks(state_.extension_registry()), json({{"found", true},
                                                 {"version", "2.0.1"},
                                                 {"commands", {"claude.b", "claude.a"}},
                                                 {"fingerprint", "c1fa1a3684c89817"}}));

  // No version and no commands: the fingerprint of "|".
  put(dir + "zz-claude/package.json", "{}");
  EXPECT_EQ(run_on_tasks(state_.extension_registry()),
            json({{"found", true}, {"version", nullptr}, {"commands", json::array()}, {"fingerprint", "cbe5cfdf7c2118a9"}}));
  // A manifest that is not JSON: the run fails.
  put(dir + "zzz-claude/package.json", "{broken");
  EXPECT_EQ(run_on_tasks(state_.extension_registry()), json({{"found", false}}));
}

TEST_F(EditorStateProgramsTest, TranscriptsSummariseTurnsTitleAndGenerating) {
  EXPECT_EQ(run_on_tasks(state_.conversations_disk()), json::array());

  const std::string project = ".claude/projects/-home-velk-project/";
  const std::string lines =
      R"({"type": "user", "message": {"content": "<command-name>/clear</command-name>"}})"
      "\n"
      R"({"type": "user", "message": {"content": [{"type": "image"}, {"type": "text", "text": " Fix the"},)"
      R"( {"type": "text", "text": "parser "}]}})"
      "\n"
      "not json\n"
      R"({"type": "summary", "aiTitle": ""})"
      "\n"
      R"({"type": "assistant", "aiTitle": "Parser fix", "message": {"content": "ok"}})"
      "\n"
      R"({"type": "user", "message": {"content": "again"}})"
      "\n"
      R"({"type": "", "aiTitle": "Later title"})"
      "\n"
      R"({"type": "assistant", "message": {"content": "done"}})"
      "\n";
  put(project + "recent.jsonl", lines, 30);
  put(project + "older.jsonl", lines, 180);
  put(project + "asked.jsonl", R"({"type": "user", "message": {"content": ")" + std::string(130, 'x') + "\"}}\n",
      60);

  const json summaries = run_on_tasks(state_.conversations_disk());
  ASSERT_TRUE(summaries.is_array() && summaries.size() == 3) << summaries.dump();
  // Newest first.
  EXPECT_EQ(summaries[0]["session"], "recent");
  EXPECT_EQ(summaries[1]["session"], "asked");
  EXPECT_EQ(summaries[2]["session"], "older");
  EXPECT_EQ(summaries[0]["title"], "Parser fix");
  EXPECT_EQ(summaries[0]["turns"], 2);
  EXPECT_EQ(summaries[0]["first_user"], "Fix the parser");
  EXPECT_EQ(summaries[0]["generating"], true);
  EXPECT_GE(summaries[0]["mtime_age_s"].get<int>(), 29);
  EXPECT_EQ(summaries[2]["generating"], false);  // the same file, three minutes old
  EXPECT_EQ(summaries[1]["first_user"], std::string(120, 'x'));
  EXPECT_TRUE(summaries[1]["title"].is_null());
  EXPECT_EQ(summaries[1]["generating"], false);  // the last word is the user's
}

}  // namespace
}  // namespace td::ai
