// The telemetry routes of the running program, as the production wiring installs them: the web
// view's GPU report is kept, and a problem report without a session sends nothing.

#include <chrono>
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "net/http_client.h"
#include "program_log.h"
#include "support/requirement.h"

namespace {

using nlohmann::json;
using td::testing_support::AppHome;
using td::testing_support::AppProcess;

class TelemetryRoutesProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
    td::testing_support::start_without_machines(home_, app_);
    port_ = td::testing_support::announced_control_port(home_);
    ASSERT_GT(port_, 0) << td::testing_support::program_log(home_);
  }
  json post(const std::string& path, const std::string& body) {
    td::net::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    request.headers.add("Content-Type", "application/json");
    request.body = body;
    request.timeout = std::chrono::seconds(60);
    const auto response = td::net::fetch(request);
    EXPECT_TRUE(response) << path << ": " << (response ? "" : response.error());
    if (!response) return nullptr;
    EXPECT_EQ(response->status, 200) << response->body;
    return json::parse(response->body, nullptr, false);
  }

  AppHome home_;
  std::optional<AppProcess> app_;
  int port_ = 0;
};

TEST_F(TelemetryRoutesProcess, TheGpuReportAndAReportWithoutASession) {
  EXPECT_EQ(post("/telemetry/webview-gpu", R"({"webgl_renderer":"  Mesa  ","webgpu":true})"), json({{"ok", true}}));
  EXPECT_EQ(td::testing_support::read_text(home_.config() / "telemetry-webview-gpu.json"),
            R"({"webgl_renderer":"Mesa","webgpu":"yes"})");
  // The line is written before the answer.
  EXPECT_NE(td::testing_support::program_log(home_).find("[telemetry] webview renders with 'Mesa', webgpu=true"),
            std::string::npos);

  const json refused = post("/report/problem", "{}");
  EXPECT_EQ(refused.value("ok", true), false) << refused.dump();
  EXPECT_EQ(refused.value("error", ""), "not signed in: no session token") << refused.dump();
  EXPECT_EQ(refused["_hints"]["related"], json({"/logs/tail", "/diagnostics/all"}));
}

}  // namespace
