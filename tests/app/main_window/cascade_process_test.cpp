// The set-up cascade in the running program under a display, started from a page in the "td"
// window: a second run asked for while one works is turned away at once; the program killed
// (SIGKILL) in the middle of a step leaves the steps before it done and that step running; the
// next program resumes there.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "support/fixture_server.h"
#include "support/requirement.h"

namespace td::app {
namespace {

// The page starts the cascades here; the launch-time resume would start one of its own meanwhile.
const std::pair<const std::string, std::string> kNoLaunchResume{"TD_TEST_LAUNCH_RESUME_MS", "600000"};

using testing_support::AppHome;
using testing_support::AppProcess;
using testing_support::FixtureServer;
using testing_support::read_text;

std::string url_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The page's reports, tag and JSON text, in the order the server got them.
std::vector<std::pair<std::string, std::string>> reports(const FixtureServer& server) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(server.log());
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find("GET /report?");
    if (start == std::string::npos) continue;
    const auto from = start + 12;
    const std::string text = url_decode(line.substr(from, line.find(' ', from) - from));
    const auto bar = text.find('|');
    if (bar != std::string::npos) out.emplace_back(text.substr(0, bar), text.substr(bar + 1));
  }
  return out;
}

std::vector<nlohmann::json> answers_of(const FixtureServer& server, const std::string& command) {
  std::vector<nlohmann::json> out;
  for (const auto& [tag, text] : reports(server)) {
    if (tag == "answer " + command) out.push_back(nlohmann::json::parse(text));
  }
  return out;
}

TEST(CascadeProcess, ASecondRunIsTurnedAwayAndAKilledRunResumesAtItsStep) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
  AppHome home;
  const auto fixture = std::filesystem::path(TD_SOURCE_DIR) / "tests/fixtures/setup-page";
  for (const char* name : {"index.html", "setup-page.js"}) std::filesystem::copy_file(fixture / name, home.root() / name);
  std::ofstream(home.config() / "hold-os-baseline") << "";
  const auto config = [&](const std::string& name) { return read_text(home.config() / name); };

  {
    FixtureServer server(home.root(), home.root() / "server-1.log");
    AppProcess app(home, {},
                   {{"TD_DEV_SHELL", server.url("/index.html?mode=cascade")}, {"TD_TEST_STEP_BODY", "cascade"},
                    kNoLaunchResume});
    ASSERT_TRUE(server.wait_for("/report?second%20answered")) << server.log() << read_text(home.log());
    const auto second = answers_of(server, "run_all_setup_steps");
    ASSERT_EQ(second.size(), 1u) << server.log();
    EXPECT_EQ(second[0].dump(), R"({"ok":true,"value":{"ok":false,"reason":"already_running","skipped":true}})");
    EXPECT_EQ(home.count("[run_all] already running — ignoring duplicate invocation"), 1u);
    EXPECT_EQ(home.count("[cascade] setup OWNS the editor (opportunistic healers stand down)"), 1u);

    // Killed in the middle of os-baseline.
    app.signal(SIGKILL);
    EXPECT_EQ(app.wait(), 128 + SIGKILL);
  }
  EXPECT_EQ(config("workspace-progress.txt"), "3/8 os-baseline RUNNING");
  EXPECT_FALSE(std::filesystem::exists(home.config() / "setup-timing-workspace.json"));
  const auto store = nlohmann::json::parse(config("setup-steps-workspace.json"));
  EXPECT_EQ(store["ensure-workspace"]["status"], "done");
  EXPECT_EQ(store["wait-codeserver"]["status"], "done");
  EXPECT_EQ(store["os-baseline"]["status"], "running");
  EXPECT_EQ(store["os-baseline"]["output"], "Running os-baseline");
  EXPECT_FALSE(store.contains("ensure-velk-bridge-cli"));
  // No temporary file of a write cut short is left beside the store.
  for (const auto& entry : std::filesystem::directory_iterator(home.config())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }

  std::filesystem::remove(home.config() / "hold-os-baseline");
  const size_t lines_before = home.lines().size();
  FixtureServer server(home.root(), home.root() / "server-2.log");
  AppProcess app(home, {},
                 {{"TD_DEV_SHELL", server.url("/index.html?mode=resume")}, {"TD_TEST_STEP_BODY", "cascade"},
                  kNoLaunchResume});
  ASSERT_TRUE(server.wait_for("/report?done")) << server.log() << read_text(home.log());
  const auto answer = answers_of(server, "run_all_setup_steps");
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["value"]["ok"], true);
  EXPECT_EQ(answer[0]["value"]["completed"], 8);
  EXPECT_EQ(answer[0]["value"]["timings"].size(), 6u);
  const auto lines = home.lines();
  std::string resumed;
  for (size_t i = lines_before; i < lines.size(); ++i) resumed += lines[i] + "\n";
  for (const char* line : {"[run_all] SKIP 'ensure-workspace' (already done)", "[run_all] SKIP 'wait-codeserver' (already done)",
                           "[run_all] RUN 'os-baseline' (status was Running)", "[run_all] RUN 'open-welcome' (status was Pending)"}) {
    EXPECT_NE(resumed.find(line), std::string::npos) << line << "\n" << resumed;
  }
  EXPECT_EQ(config("workspace-progress.txt"), "8/8 open-welcome DONE");
  EXPECT_EQ(config("setup-state.txt"), "complete");
  EXPECT_TRUE(std::filesystem::exists(home.config() / "setup-timing-workspace.json"));
}

}  // namespace
}  // namespace td::app
