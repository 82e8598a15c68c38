// The real program under a display shows the page build's toast for a link it cannot open. The
// main window loads web/build over loopback as a development shell (a trusted origin, so the
// page bridge is there), with one added script that drives the page and reports what it sees to
// the same little server.

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_process.h"
#include "support/fake_cloud.h"
#include "support/fixture_server.h"

namespace td::web {
namespace {

using testing_support::AppHome;
using testing_support::AppProcess;
using testing_support::FixtureServer;
using testing_support::free_port;
using testing_support::read_text;

// Navigates the main page to an sms: link until a toast shows, then reports its text and, once
// every toast has gone, that they went.
constexpr std::string_view kProbe = R"JS(
const report = (what) => fetch('/report?' + encodeURIComponent(what)).catch(() => {});
const alerts = () => [...document.querySelectorAll('[role=alert] .td-toast-message')].map((m) => m.textContent);
let seen = false;
const navigate = () => {
  if (seen) return;
  if (window.__tdBooted) location.href = 'sms:+15550100';
  setTimeout(navigate, 1500);
};
setTimeout(navigate, 500);
const watch = () => {
  const now = alerts();
  if (!seen && now.length) {
    seen = true;
    report('shown ' + now[0]);
  } else if (seen && !now.length) {
    report('gone');
    return;
  }
  setTimeout(watch, 100);
};
watch();
)JS";

TEST(ProgramToastTest, UnhandledSmsLinkShowsAToastThatGoesByItself) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "needs a display (the test script runs the tests under xvfb-run)";
  AppHome home;
  const auto site = home.root() / "site";
  std::filesystem::copy(TD_WEB_BUILD_DIR, site, std::filesystem::copy_options::recursive);
  std::string index = read_text(site / "index.html");
  const auto body_end = index.rfind("</body>");
  ASSERT_NE(body_end, std::string::npos);
  index.insert(body_end, "<script src=\"/probe.js\"></script>");
  std::ofstream(site / "index.html", std::ios::trunc) << index;
  std::ofstream(site / "probe.js") << kProbe;

  // The main page shows for a signed-in user only.
  test::FakeCloud cloud(home.root());
  cloud.hook("session", {{"token", "S1"}});
  std::filesystem::create_directories(home.config());
  std::ofstream(home.config() / "cloud.json") << "{\"api_base\": \"" << cloud.base_url() << "\"}";
  std::ofstream(home.config() / "tessaren-session.txt") << "S1";

  FixtureServer server(site, site.parent_path() / "server.log");
  AppProcess app(home, {}, {{"TD_DEV_SHELL", server.url("/")}, {"TD_TEST_CLOUD_HTTP", "1"}}, TD_APP_BINARY);
  const std::string shown =
      "shown%20No%20phone%20or%20messaging%20app%20on%20this%20computer%20handles%20sms%3A%20links";
  ASSERT_TRUE(server.wait_for(shown)) << server.log() << read_text(home.log());
  // The toast has the default five seconds, then goes by itself.
  EXPECT_TRUE(server.wait_for("/report?gone")) << server.log();
}

}  // namespace
}  // namespace td::web
