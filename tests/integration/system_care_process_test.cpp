// The running program's /system routes, from its ctest entry inside private mount and network
// namespaces whose sudo, systemctl and apt-get record what they are asked
// (scripts/system_care_namespace.sh).

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "net/http_client.h"
#include "program_log.h"

namespace {

using nlohmann::json;
using td::testing_support::AppHome;
using td::testing_support::AppProcess;
using td::testing_support::announced_control_port;
using td::testing_support::program_log;
using td::testing_support::read_text;

class SystemCareProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* records = std::getenv("TD_SYSTEM_CARE_RECORDS");
    if (!records) GTEST_SKIP() << "runs from its ctest entry integration_system_care_process";
    records_ = records;
    td::testing_support::start_without_machines(home_, app_);
    port_ = announced_control_port(home_);
    ASSERT_GT(port_, 0) << program_log(home_);
  }

  json call(const std::string& method, const std::string& target, const std::string& body = "") {
    td::net::HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    request.timeout = std::chrono::seconds(60);
    if (!body.empty()) {
      request.body = body;
      request.headers.add("Content-Type", "application/json");
    }
    const auto response = td::net::fetch(request);
    EXPECT_TRUE(response) << target << ": " << (response ? "" : response.error());
    return response ? json::parse(response->body, nullptr, false) : json();
  }

  std::string records_;
  AppHome home_;
  std::optional<AppProcess> app_;
  int port_ = 0;
};

TEST_F(SystemCareProcess, RebootWithTheNonceGoesThroughSudoAndComesBackAtSignIn) {
  const std::string nonce = call("GET", "/system/nonce")["nonce"];
  ASSERT_EQ(nonce.size(), 32u);
  EXPECT_EQ(call("GET", "/system/nonce")["nonce"], nonce);
  json refused = call("POST", "/system/reboot?confirm=1", json{{"nonce", nonce + " "}}.dump());
  EXPECT_EQ(refused["error"], "invalid or missing nonce");
  json answer = call("POST", "/system/reboot?confirm=1", json{{"nonce", nonce}}.dump());
  answer.erase("_safety");
  EXPECT_EQ(answer, json({{"ok", true}, {"via", "sudo systemctl reboot"}})) << program_log(home_);
  EXPECT_NE(read_text(std::filesystem::path(records_) / "sudo").find("-n /usr/bin/systemctl reboot\n"), std::string::npos);
  EXPECT_EQ(read_text(std::filesystem::path(records_) / "systemctl"), "");
  const std::string entry = read_text(home_.root() / "home/.config/autostart/velk-tessaren-once.desktop");
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\nName=Velk Tessaren\n")) << entry;
  EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 7);
  const json care = call("GET", "/system/care");
  EXPECT_EQ(care["ok"], true);
  EXPECT_TRUE(care["running"].is_null());
}

}  // namespace
