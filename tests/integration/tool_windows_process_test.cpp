// The tool windows of the running program as a browser outside it shows them: the API explorer,
// the ports window and the settings window, served over HTTP by the control API and run in a
// headless browser, each reaching the program's own routes.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "program_log.h"
#include "support/fake_cloud.h"
#include "support/requirement.h"

namespace {

using nlohmann::json;
using td::testing_support::AppHome;
using td::testing_support::AppProcess;
using td::testing_support::program_log;

// The document of a page after `budget_ms` of the page's own (virtual) time.
std::string dump_dom(const std::filesystem::path& profile, const std::string& url, int budget_ms) {
  const std::string command = "chromium-headless-shell --no-sandbox --disable-gpu --user-data-dir='" + profile.string() +
                              "' --virtual-time-budget=" + std::to_string(budget_ms) + " --dump-dom '" + url + "' 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

class ToolWindowsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
    if (std::system("command -v chromium-headless-shell >/dev/null 2>&1") != 0) {
      TD_REQUIREMENT_MISSING() << "needs chromium-headless-shell (scripts/setup.sh)";
    }
    std::filesystem::create_directories(home_.config());
    std::ofstream(home_.config() / "cloud.json") << json{{"api_base", cloud_.base_url()}, {"approval_base", cloud_.base_url()}}.dump();
    std::ofstream(home_.config() / "tessaren-session.txt") << "S1";
    cloud_.hook("session", {{"token", "S1"}, {"user", {{"id", "u1"}, {"name", "Ada"}, {"email", "ada@example.com"}}}});
    app_.emplace(home_, std::vector<std::string>{}, std::map<std::string, std::string>{{"TD_TEST_CLOUD_HTTP", "1"}},
                 TD_APP_BINARY);
    port_ = td::testing_support::announced_control_port(home_, std::chrono::seconds(120));
    ASSERT_GT(port_, 0) << program_log(home_);
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  AppHome home_;
  td::test::FakeCloud cloud_{home_.root()};
  std::optional<AppProcess> app_;
  int port_ = 0;
  std::string base_;
};

TEST_F(ToolWindowsProcess, ApiExplorerPortsAndSettingsOverHttp) {
  const auto profile = home_.root() / "browser";
  struct Case {
    std::string path;
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases = {
      {"/api-explorer", {R"(data-endpoint="GET /health")", "Health &amp; Build"}, {"/cdp-info", "/wsl/status", "is not built yet"}},
      {"/ports-window", {"Frontend: Linux host", "Workspace machine: Velk-Workspace"}, {"Couldn't reach the control API", "is not built yet"}},
      {"/settings-window", {"<title>Settings - Tessaren</title>", R"(id="desktop")", ">Tessaren</h2>"}, {"Could not reach Tessaren", "is not built yet"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string dom = dump_dom(profile, base_ + c.path, 8000);
    for (const auto& text : c.present) EXPECT_THAT(dom, ::testing::HasSubstr(text)) << program_log(home_);
    for (const auto& text : c.absent) EXPECT_THAT(dom, ::testing::Not(::testing::HasSubstr(text)));
  }
}

}  // namespace
