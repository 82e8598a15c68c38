// Set-up in the running program under a display, with a private home: the state and step-list
// commands and the rollbacks called by a page in the "td" window through the page bridge, the
// live step log reaching that page and the store, the legacy reconcile and the first run at
// launch.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "support/fixture_server.h"
#include "support/requirement.h"

namespace td::app {
namespace {

using testing_support::AppHome;
using testing_support::AppProcess;
using testing_support::FixtureServer;
using testing_support::read_text;

// Decodes percent escapes only: "%7C" becomes "|", while a "+" stays a "+". An escape cut off at
// the end of the text, such as "%4", is copied as it stands, because two characters must follow
// the percent sign. An escape with no hex digits, such as "%zz", makes std::stoi throw and so ends
// the test.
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

// The page's reports in the order the server got them: the tag and the JSON text as the page
// made it.
std::vector<std::pair<std::string, std::string>> reports(const FixtureServer& server) {
  std::vector<std::pair<std::string, std::string>> out;
  // The log is read once, as it is at this moment, so a test must first wait for the last report
  // it needs.
  std::istringstream in(server.log());
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find("GET /report?");
    if (start == std::string::npos) continue;
    // 12 is the length of "GET /report?". The query runs from there to the next space, and to the
    // end of the line if there is none.
    const auto from = start + 12;
    const std::string text = url_decode(line.substr(from, line.find(' ', from) - from));
    // Only the first bar divides tag from text, so the JSON itself may contain bars. A report with
    // no bar, such as the bare "done", is dropped.
    const auto bar = text.find('|');
    if (bar != std::string::npos) out.emplace_back(text.substr(0, bar), text.substr(bar + 1));
  }
  return out;
}

// Each test gets its own home. Files placed with write() must be there before AppProcess is
// constructed, since the program reads them at launch.
class SetupProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty DISPLAY counts as missing, just like an unset one.
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
    const auto fixture = std::filesystem::path(TD_SOURCE_DIR) / "tests/fixtures/setup-page";
    // The page is copied into the home's root because the tests serve that folder with
    // FixtureServer.
    for (const char* name : {"index.html", "setup-page.js"}) {
      std::filesystem::copy_file(fixture / name, home_.root() / name);
    }
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(home_.config() / name) << text;
  }
  std::string read(const std::string& name) const { return read_text(home_.config() / name); }
  std::string log() const { return read_text(home_.config() / "tessaren-desktop.log"); }
  // Polls for about a minute (2400 times 25 ms), reading the whole log anew each time. It returns
  // false at the end instead of failing, so the caller can print the log with its assertion.
  bool wait_for_log(std::string_view needle) const {
    for (int i = 0; i < 2400; ++i) {
      if (log().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  AppHome home_;
};

TEST_F(SetupProcessTest, CommandsMigrationReconcileAndFirstRunAtLaunch) {
  // An older version's store under the old file name and the old id, every listed step done.
  nlohmann::json store = nlohmann::json::object();
  // Eight steps are seeded. "test-direct-connect" and "test-velk-cli" are left out on purpose:
  // they are the two that the toast must later announce as added.
  for (const char* id : {"ensure-workspace", "wait-codeserver", "os-baseline", "ensure-velk-bridge-cli", "test-relay",
                         "install-velk-vscode", "verify-setup", "open-welcome"}) {
    store[id] = {{"status", "done"}, {"output", std::string(id) + " ok"}};
  }
  write("setup-steps-wsl.json", store.dump(2));
  // A completion time with no notified ids means that set-up was finished once and that no added
  // step has been announced yet. With an id already listed here the toast text below would not
  // match.
  write("setup-ever-completed.json", R"({"completed_at_ms":1,"notified_ids":[]})");
  // The file is empty, so its presence alone switches diagnostics on. That raises the list from
  // the eight seeded steps to ten.
  write("setup-diagnostics.flag", "");
  // The blocked step waits for a boot other than "b1". The text is kept in a variable so the end
  // of the test can compare the file with it byte for byte.
  const std::string legacy = R"({"ensure-wsl": {"status": "blocked", "output": "", "blocked_reason": "reboot-pending",
    "blocked_metadata": {"requested_boot_id": "b1"}}})";
  write("setup-steps.json", legacy);

  // The server is declared before the program, so it is destroyed after it and the page never
  // loses its server while the program runs.
  FixtureServer server(home_.root(), home_.root() / "server.log");
  AppProcess app(home_, {}, {{"TD_DEV_SHELL", server.url("/index.html")}, {"TD_FORCE_FIRST_RUN", "1"}}, TD_APP_BINARY);
  ASSERT_TRUE(server.wait_for("/report?done")) << server.log() << log();

  std::map<std::string, std::vector<nlohmann::json>> answers;
  std::vector<nlohmann::json> progress;
  std::vector<nlohmann::json> toasts;
  std::string first_rows;
  for (const auto& [tag, text] : reports(server)) {
    const auto value = nlohmann::json::parse(text);
    // The raw text of the first answer is kept because nlohmann::json sorts object keys when it
    // parses, and the order of a row's members could no longer be checked.
    if (tag == "answer get_setup_steps" && first_rows.empty()) first_rows = text;
    // 7 is the length of "answer ". Answers to one command are stored in the order of the calls,
    // so at(0) is the state before the rollback and at(1) the state after it.
    if (tag.starts_with("answer ")) answers[tag.substr(7)].push_back(value);
    if (tag == "event install-step-progress") progress.push_back(value);
    if (tag == "event td-toast") toasts.push_back(value);
  }

  // Ten rows with diagnostics on, each with exactly its six members in order.
  const auto& rows = answers["get_setup_steps"].at(0)["value"];
  ASSERT_EQ(rows.size(), 10u) << rows.dump();
  EXPECT_EQ(answers["get_setup_phase_names"].at(0)["value"].size(), 23u);
  EXPECT_TRUE(first_rows.starts_with(R"({"ok":true,"value":[{"id":"ensure-workspace","label":"Ensure workspace runtime","description":")"))
      << first_rows;
  // The seeded entry held only status and output. The answer fills in the rest: percent 0,
  // attempts 0 and at most 3 attempts.
  EXPECT_NE(first_rows.find(R"("can_rollback":true,"state":{"status":"done","output":"ensure-workspace ok","percent":0,"attempts":0,"max_attempts":3},"phase":")"),
            std::string::npos);

  // Completed once, then diagnostics added two steps: complete, and one toast.
  EXPECT_EQ(answers["get_setup_state"].at(0)["value"], "complete");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0]["message"],
            "This update added 2 setup steps: Test direct connect, Verify velk-cli reaches Velk. Open Setup Steps from "
            "the Velk menu if you want to run them.");

  EXPECT_EQ(answers["set_setup_state"].at(0)["value"],
            R"(Invalid phase 'windows'. Valid phases: ["docker", "platform", "auth-connectivity", "vscode", "claude"])");
  // The refused phase must leave no trace: no state file is written.
  EXPECT_FALSE(std::filesystem::exists(home_.config() / "setup-state.txt"));
  // "ensure-wsl" stands in the legacy store, but it is no step of the current list, so it cannot
  // be rolled back.
  EXPECT_EQ(answers["rollback_setup_step"].at(0), nlohmann::json({{"ok", false}, {"value", "Unknown step: ensure-wsl"}}));
  EXPECT_EQ(answers["rollback_setup_step"].at(1)["value"],
            nlohmann::json({{"ok", true}, {"reset_from", "activate-editor"}}));
  // Every progress event of the whole run is collected, so this also proves that the launch and
  // the refused rollback sent none.
  std::vector<std::string> reset;
  for (const auto& event : progress) {
    EXPECT_EQ(event["status"], "pending");
    reset.push_back(event["stepId"]);
  }
  EXPECT_EQ(reset, (std::vector<std::string>{"activate-editor", "verify-setup", "open-welcome"}));
  EXPECT_EQ(answers["get_setup_state"].at(1)["value"], "in-progress");
  const auto& after = answers["get_setup_steps"].at(1)["value"];
  // Rows 6 to 9 are four rows, one more than the three events above: a step may be pending without
  // having been reported.
  for (size_t i = 6; i < after.size(); ++i) EXPECT_EQ(after[i]["state"]["status"], "pending") << after[i]["id"];

  // The store moved to its new name and id; the legacy store and the reconcile at launch.
  const auto current = nlohmann::json::parse(read("setup-steps-workspace.json"));
  EXPECT_TRUE(current.contains("activate-editor"));
  EXPECT_FALSE(current.contains("install-velk-vscode"));
  EXPECT_FALSE(std::filesystem::exists(home_.config() / "setup-steps-wsl.json"));
  // The announced ids are recorded next to the completion, in the file that was seeded with an
  // empty list.
  EXPECT_EQ(nlohmann::json::parse(read("setup-ever-completed.json"))["notified_ids"],
            nlohmann::json({"test-direct-connect", "test-velk-cli"}));
  // The page's "done" report says nothing about the reconcile, so its log line is awaited
  // separately before the log is read for the other lines.
  ASSERT_TRUE(wait_for_log("[reconcile] reboot has NOT happened yet, ensure-wsl stays Blocked.")) << log();
  const std::string text = log();
  // The newline at the end of the last entry matters: it pins the current boot id as empty, the
  // case in which the step must stay blocked.
  for (const char* line : {"[setup] migrating step state install-velk-vscode -> activate-editor",
                           "[first-run] TD_FORCE_FIRST_RUN=1, showing the intro on demand",
                           "[window-state] first run: ignoring any saved geometry, centering",
                           "[reconcile] ensure-wsl: requested_boot=b1 current_boot=\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(read("setup-steps.json"), legacy);
}

// The same four log lines are checked in three places: the command's answer, the live events and
// the stored output. The bearer value must be masked in each of them.
TEST_F(SetupProcessTest, StepLogReachesThePageAndTheStore) {
  FixtureServer server(home_.root(), home_.root() / "server.log");
  AppProcess app(home_, {}, {{"TD_DEV_SHELL", server.url("/index.html?mode=log")}, {"TD_TEST_STEP_BODY", "1"}});
  ASSERT_TRUE(home_.wait_for("[test] step os-baseline ok")) << server.log() << read_text(home_.log());
  // The step's own log line does not prove that the page has its answer, so the answer's report is
  // awaited too before the reports are read.
  ASSERT_TRUE(server.wait_for("/report?answer%20run_setup_step")) << server.log();
  std::vector<std::string> payloads;
  std::string answer;
  for (const auto& [tag, text] : reports(server)) {
    if (tag == "event install-step-progress") payloads.push_back(text);
    if (tag == "answer run_setup_step") answer = text;
  }
  EXPECT_EQ(nlohmann::json::parse(answer)["value"],
            "Checking the OS baseline\n  → unpacking\n  … finish signing in, Authorization: Bearer ***\n  ✓ done");
  ASSERT_EQ(payloads.size(), 4u) << server.log();
  // Payloads are compared as text, which also pins the alphabetical order of the keys. Optional
  // members belong to one line only: the 42.5 percent of the second line is absent from the third
  // and fourth.
  EXPECT_EQ(payloads[0], R"({"message":"Checking the OS baseline","status":"running","stepId":"os-baseline"})");
  EXPECT_EQ(payloads[1], R"({"message":"  → unpacking","percent":42.5,"status":"running","stepId":"os-baseline"})");
  EXPECT_EQ(payloads[2],
            R"({"message":"  … finish signing in, Authorization: Bearer ***","needs_user":true,"needs_user_kind":"velk-signin","status":"running","stepId":"os-baseline"})");
  EXPECT_EQ(payloads[3], R"({"message":"  ✓ done","status":"running","stepId":"os-baseline"})");

  const auto stored = nlohmann::json::parse(read_text(home_.config() / "setup-steps-workspace.json"))["os-baseline"];
  // The store still says "running" although the command has answered.
  EXPECT_EQ(stored["status"], "running");
  EXPECT_EQ(stored["output"],
            "Checking the OS baseline\n  → unpacking\n  … finish signing in, Authorization: Bearer ***\n  ✓ done");
}

}  // namespace
}  // namespace td::app
