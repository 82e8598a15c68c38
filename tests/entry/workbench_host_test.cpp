// With several editor extension hosts answering, the port discovery asks the editor's workbench
// page which host serves it. The program's wiring does the asking in the page itself: a real web
// view on a fixture page whose server stands in for code-server.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ai/fixture_pages.h"
#include "entry/services.h"
#include "entry/webview_owners.h"
#include "support/requirement.h"
#include "core/workspace/exec/extension_settings.h"

namespace td::entry {
namespace {

// The editor's own script policy: no inline script but its own, scripts from blob: addresses.
constexpr const char* kPolicy =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'self' 'unsafe-eval' blob: 'nonce-td1'\">";

const std::string kNamingPage = std::string("<!doctype html><html><head>") + kPolicy +
                                "</head><body>workbench<script nonce=\"td1\">"
                                "window.__velkVscodeHost = {port: 8823, pid: 41, note: 'a \"quoted\" word'};"
                                "</script></body></html>";
const std::string kPlainPage = std::string("<!doctype html><html><head>") + kPolicy + "</head><body>plain</body></html>";

TEST(WorkbenchHostQuery, TheProgramAsksTheEditorPageWhichExtensionHostServesIt) {
  install_services();
  const auto query = workspace::extension_settings().get()->workbench_host_query;
  ASSERT_TRUE(query) << "the program leaves the page query out";
  // The pages ride on the program's own frame bus, the one its wiring hands the query.
  if (!test::start_shell(nullptr, &webview_owners().frame_bus)) {
    TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
    return;
  }

  const test::FixturePages opened =
      test::open_fixture_pages({{"/", kNamingPage}, {"/plain", kPlainPage}},
                               {.label = "td-workbench-host"});
  if (!opened.window) {
    TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
    return;
  }
  ASSERT_TRUE(test::wait_pages_loaded([&](const std::string& url) { return url == opened.root_url(); }, 1));

  const auto named = test::run_blocking([&] { return query(std::chrono::milliseconds(3000)); });
  ASSERT_TRUE(named.has_value());
  const auto doc = nlohmann::json::parse(*named, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << *named;
  EXPECT_EQ(doc["port"], 8823);
  EXPECT_EQ(doc["note"], "a \"quoted\" word");

  // A page that has not named its host yet answers null, which names no port.
  (*opened.window)->load_url(opened.root_url() + "plain");
  ASSERT_TRUE(test::wait_pages_loaded([&](const std::string& url) { return url.ends_with("/plain"); }, 1));
  const auto unnamed = test::run_blocking([&] { return query(std::chrono::milliseconds(3000)); });
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_EQ(*unnamed, "null");
}

}  // namespace
}  // namespace td::entry
