// The real program under a display, signed in to the cloud stand-in, with its icon service set to
// the stand-in on loopback: a tab's "Change Icon" searches the service by name, shows the icons it
// finds with their pictures, and the chosen one becomes the tab's icon.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "support/fake_cloud.h"
#include "support/icon_search_standin.h"
#include "web/program/page_calls.h"

namespace td::web {
namespace {

using nlohmann::json;
using testing_support::AppHome;
using testing_support::AppProcess;

using program::eventually;
using program::logs_of;
using program::page_value;

constexpr const char* kFound = R"JS([...document.querySelectorAll('.td-icon-grid button')].map((b) =>
  [b.title, !!b.querySelector('.td-icon-picture')]))JS";

TEST(ProgramIconSearchTest, ChangeIconSearchesTheConfiguredServiceAndTheTabShowsTheChosenIcon) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "needs a display (the test script runs the tests under xvfb-run)";
  AppHome home;
  test::FakeCloud cloud(home.root());
  cloud.hook("session", {{"token", "S1"}});
  std::ofstream(home.config() / "cloud.json") << "{\"api_base\": \"" << cloud.base_url() << "\"}";
  std::ofstream(home.config() / "tessaren-session.txt") << "S1";
  const std::string body = "<path fill=\"currentColor\" d=\"M12 2l4 10h-8z\"/>";
  test::IconSearchStandin icons(home.root() / "icons",
                                {{"mdi:rocket", body}, {"mdi:rocket-launch", body}, {"mdi:home", body}, {"mdi:cloud", body}});
  std::ofstream(home.config() / "icons.json") << json{{"base", icons.base()}}.dump();
  AppProcess app(home, {}, {{"TD_TEST_CLOUD_HTTP", "1"}}, TD_APP_BINARY);
  const int port = testing_support::announced_control_port(home, std::chrono::seconds(90));
  ASSERT_GT(port, 0) << logs_of(home);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // "Change Icon" from the first tab's menu opens the picker.
  ASSERT_TRUE(eventually([&] {
    return page_value(base, "(() => { const t = document.querySelector('[role=tab]'); if (!t) return false;"
                            " if (!document.querySelector('[aria-label=\"Tab menu\"]')) { const b = t.getBoundingClientRect();"
                            " t.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2,"
                            " clientX: b.left + 5, clientY: b.top + 5})); }"
                            " const item = [...document.querySelectorAll('[aria-label=\"Tab menu\"] [role=menuitem]')]"
                            ".find((e) => e.textContent.trim().startsWith('Change Icon')); if (!item) return false;"
                            " item.click(); return true; })()") == json(true);
  })) << logs_of(home);
  ASSERT_TRUE(eventually([&] {
    return page_value(base, "!!document.querySelector('input[placeholder=\"Search MDI icons...\"]')") == json(true);
  }));
  const json tab = page_value(base, "document.querySelector('[role=tab]').dataset.tabId");
  ASSERT_TRUE(tab.is_string());

  // Typing searches the service the program names; what it finds shows with its pictures.
  ASSERT_TRUE(page_value(base, "(() => { const i = document.querySelector('input[placeholder=\"Search MDI icons...\"]');"
                               " i.value = 'rocket'; i.dispatchEvent(new Event('input', {bubbles: true})); return 1; })()")
                  .is_number());
  json found;
  EXPECT_TRUE(eventually([&] {
    found = page_value(base, kFound);
    return found == json::parse(R"([["mdi:rocket", true], ["mdi:rocket-launch", true]])");
  }, std::chrono::seconds(30))) << found.dump() << icons.requests();
  const std::string asked = icons.requests();
  EXPECT_NE(asked.find(R"("path": "/search?query=rocket&limit=60&prefix=mdi", "status": 200, "origin": "tessaren-app://localhost")"),
            std::string::npos)
      << asked;
  // The popular icons' pictures came when the picker opened; only the new one's is asked after.
  EXPECT_NE(asked.find(R"("path": "/mdi.json?icons=rocket-launch,github,)"), std::string::npos) << asked;
  EXPECT_NE(asked.find(R"("path": "/mdi.json?icons=rocket", )"), std::string::npos) << asked;

  // The chosen icon is the tab's, drawn from its picture.
  ASSERT_TRUE(page_value(base, "(document.querySelector('.td-icon-grid button[title=\"mdi:rocket-launch\"]').click(), 1)").is_number());
  EXPECT_TRUE(eventually([&] {
    return page_value(base, "!!document.querySelector('[role=tab][data-tab-id=" + json(tab.get<std::string>()).dump() +
                                "] .td-icon-picture')") == json(true);
  }, std::chrono::seconds(30))) << logs_of(home);
  EXPECT_EQ(page_value(base, "!!document.querySelector('input[placeholder=\"Search MDI icons...\"]')"), json(false));
}

}  // namespace
}  // namespace td::web
