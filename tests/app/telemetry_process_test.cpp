// Telemetry in the real program under a display: a run killed in the middle of a set-up step is
// reported as a crash by the next start, to the HTTPS stand-in of the fleet endpoint.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "support/requirement.h"
#include "workspace/wiki_standin.h"

namespace td::app {
namespace {

using testing_support::AppHome;
using testing_support::AppProcess;
using json = nlohmann::json;
namespace fs = std::filesystem;

TEST(TelemetryProcess, ARunKilledMidStepIsACrashReportAtTheNextStart) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
  AppHome home;
  workspace::testing::WikiStandIn fleet(home.root() / "fleet");
  fleet.put("/fleet/ping.status", "204");
  std::ofstream(home.config() / "fleet-url.txt") << " " << fleet.base_url() << "/fleet \n";
  const std::map<std::string, std::string> env = {{"TD_TEST_CA_BUNDLE", fleet.ca_file().string()},
                                                  {"TD_TEST_STEP_BODY", "cascade"},
                                                  {"TD_TEST_LAUNCH_RESUME_MS", "300"}};
  // The scripted step os-baseline holds while this file exists: the run is killed inside it.
  std::ofstream(home.config() / "hold-os-baseline") << "1";
  {
    AppProcess app(home, {}, env);
    ASSERT_TRUE(home.wait_for("[telemetry] setup_step carries")) << testing_support::read_text(home.log());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until &&
           testing_support::read_text(home.config() / "telemetry-active.json").find("os-baseline") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    app.signal(SIGKILL);
    app.wait();
  }
  const json active = json::parse(testing_support::read_text(home.config() / "telemetry-active.json"));
  ASSERT_EQ(active["step"], "os-baseline") << testing_support::read_text(home.log());
  fs::remove(home.config() / "hold-os-baseline");
  const std::string install_id = testing_support::read_text(home.config() / "install-id.txt");

  AppProcess again(home, {}, {{"TD_TEST_CA_BUNDLE", fleet.ca_file().string()}});
  ASSERT_TRUE(home.wait_for("[telemetry] crash_report: HTTP 204")) << testing_support::read_text(home.log());
  std::vector<json> reports;
  for (const auto& line : workspace::testing::lines(fleet.requests())) {
    const json request = json::parse(line);
    if (request["path"] != "/fleet/ping") continue;
    json record = json::parse(request["body"].get<std::string>());
    if (record["event"] == "crash_report") reports.push_back(std::move(record));
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["prev_step"], active["step"]);
  EXPECT_EQ(reports[0]["minutes_since"], "0");
  EXPECT_EQ(reports[0]["install_id"], install_id);
}

}  // namespace
}  // namespace td::app
