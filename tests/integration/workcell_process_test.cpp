// The main page of the real program and the lab hardware: signed in to the cloud stand-in, whose
// workcell list is read through the sign-in proxy and whose workcell socket stands in for the
// workcell control service (cloud.json "workcell_url"), the panel workspace connects to the
// workcell of the desktop's own container before it shows its panes, and says why when there is
// none or it does not answer. Without a workcell service set it reads no list at all.

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "support/fake_cloud.h"
#include "web/program/page_calls.h"

namespace {

using nlohmann::json;
using td::testing_support::AppHome;
using td::testing_support::AppProcess;
using td::web::program::eventually;
using td::web::program::logs_of;
using td::web::program::page_value;

json workcell(const std::string& id, const std::string& container) {
  return {{"id", id}, {"name", "Bench " + id}, {"usbip_server", {{"container_association", {{"container_id", container}}}}}};
}

class WorkcellProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs a display (the test script runs the tests under xvfb-run)";
    cloud_.hook("session", {{"token", "S1"}, {"user", {{"id", "u1"}, {"name", "Ada"}, {"username", "ada"}}}});
    std::ofstream(home_.config() / "tessaren-session.txt") << "S1";
  }

  // Starts the program with that workcell service address ("" for none) and waits for its panes.
  void start(const std::string& workcell_url) {
    json settings = {{"api_base", cloud_.base_url()}};
    if (!workcell_url.empty()) settings["workcell_url"] = workcell_url;
    std::ofstream(home_.config() / "cloud.json") << settings.dump();
    app_.emplace(home_, std::vector<std::string>{}, std::map<std::string, std::string>{{"TD_TEST_CLOUD_HTTP", "1"}},
                 TD_APP_BINARY);
    const int port = td::testing_support::announced_control_port(home_, std::chrono::seconds(90));
    ASSERT_GT(port, 0);
    base_ = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(eventually([&] { return page_value(base_, "!!document.querySelector('[aria-label=\"Add tab\"]')") == json(true); }))
        << logs_of(home_);
  }

  std::string service() const { return "ws://127.0.0.1:" + cloud_.base_url().substr(cloud_.base_url().rfind(':') + 1); }

  bool logged(const std::string& line) { return logs_of(home_).find(line) != std::string::npos; }

  // The workcell list requests that reached the cloud with the session.
  int list_reads() const {
    int n = 0;
    for (const auto& r : cloud_.requests()) {
      n += r.value("path", "") == "/api/bexal-proxy/workcells" &&
           r["headers"].value("cookie", "").find("session_token=S1") != std::string::npos;
    }
    return n;
  }

  AppHome home_;
  td::test::FakeCloud cloud_{home_.root()};
  std::optional<AppProcess> app_;
  std::string base_;
};

TEST_F(WorkcellProcess, ConnectsToTheWorkcellOfTheDesktopsContainer) {
  cloud_.hook("workcells", {{"workcells", {workcell("wc-9", "someone-else"), workcell("wc-1", "tdlocal")}},
                            {"online", {"wc-1", "wc-9"}}});
  start(service());
  ASSERT_TRUE(eventually([&] { return logged("[workcell] connected to workcell wc-1"); })) << logs_of(home_);
  EXPECT_EQ(list_reads(), 1) << cloud_.requests().dump();
  // Only that workcell's socket was opened, and it stays open while the page runs.
  const json log = cloud_.get("workcell-log");
  ASSERT_FALSE(log.empty());
  for (const auto& e : log) EXPECT_EQ(e["workcell"], "wc-1") << log.dump();
  EXPECT_EQ(log.back()["event"], "open") << log.dump();
  EXPECT_FALSE(logged("[workcell] Failed")) << logs_of(home_);
}

TEST_F(WorkcellProcess, SaysSoWhenTheContainerHasNoWorkcell) {
  cloud_.hook("workcells", {{"workcells", {workcell("wc-9", "someone-else")}}, {"online", {"wc-9"}}});
  start(service());
  EXPECT_TRUE(eventually([&] {
    return logged("[workcell] No workcell connected to this container. Connect a workcell to enable hardware controls.");
  })) << logs_of(home_);
  EXPECT_TRUE(cloud_.get("workcell-log").empty()) << cloud_.get("workcell-log").dump();
}

TEST_F(WorkcellProcess, SaysWhyWhenTheWorkcellDoesNotAnswer) {
  cloud_.hook("workcells", {{"workcells", {workcell("wc-2", "tdlocal")}}, {"online", json::array()}});
  start(service());
  EXPECT_TRUE(eventually([&] {
    return logged("[workcell] Failed to connect to workcell wc-2: WebSocket connection error - check if the workcell is "
                  "online and accessible");
  })) << logs_of(home_);
  EXPECT_FALSE(logged("[workcell] connected")) << logs_of(home_);
}

TEST_F(WorkcellProcess, WithoutAWorkcellServiceReadsNoWorkcells) {
  cloud_.hook("workcells", {{"workcells", {workcell("wc-1", "tdlocal")}}, {"online", {"wc-1"}}});
  start("");
  // The panes are shown: the workspace is past its workcell step.
  EXPECT_EQ(list_reads(), 0) << cloud_.requests().dump();
  EXPECT_TRUE(cloud_.get("workcell-log").empty()) << cloud_.get("workcell-log").dump();
  EXPECT_FALSE(logged("[workcell]")) << logs_of(home_);
}

}  // namespace
