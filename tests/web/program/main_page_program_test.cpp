// The real program under a display, signed in to the cloud stand-in, with a fresh home: the main
// page shows the default layout, its Velk menu opens and closes, and the UI action bus runs the
// page's actions for a caller of the control API.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "integration/program_log.h"
#include "support/fake_cloud.h"
#include "support/plain_wiki.h"
#include "web/program/page_calls.h"

namespace td::web {
namespace {

using nlohmann::json;
using testing_support::AppHome;
using testing_support::AppProcess;
using testing_support::read_text;

using program::call;
using program::eventually;
using program::logs_of;
using program::page_value;

constexpr const char* kTabs = R"JS([...document.querySelectorAll('[role=tab]')].map((t) => {
  const portal = document.querySelector('[data-portal-tab="' + t.dataset.tabId + '"]');
  const frame = portal && portal.querySelector('iframe');
  return {name: t.querySelector('.td-tab-name').textContent, selected: t.getAttribute('aria-selected') === 'true',
          closable: !!t.querySelector('.td-tab-close'), frame: frame ? frame.src : null};
}))JS";

constexpr const char* kMenu =
    R"JS([...document.querySelectorAll('[aria-label="Velk menu"] [role=menuitem]')].map((b) => b.textContent.trim()))JS";

TEST(ProgramMainPageTest, DefaultLayoutMenuAndTheUiActionBus) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "needs a display (the test script runs the tests under xvfb-run)";
  AppHome home;
  test::FakeCloud cloud(home.root());
  cloud.hook("session", {{"token", "S1"}});
  std::ofstream(home.config() / "cloud.json") << "{\"api_base\": \"" << cloud.base_url() << "\"}";
  std::ofstream(home.config() / "tessaren-session.txt") << "S1";
  // The wiki the program is configured with, which the page's Dock Bar reads its list from.
  test::PlainWiki wiki(home.root() / "wiki");
  wiki.put("/blob/bootstrap/tessaren-bootstrap/dock/apps.json",
           {{"groups", json::array({{{"id", "tools"}, {"label", "Tools"}, {"order", 5}}})},
            {"apps", json::array({{{"id", "hello"}, {"wiki_repo", "velk/hello"}, {"group", "tools"},
                                   {"launch", {{"mode", "webview"}}}}})}});
  std::ofstream(home.config() / "wiki.json") << json{{"base", wiki.base()}}.dump();
  AppProcess app(home, {}, {{"TD_TEST_CLOUD_HTTP", "1"}, {"TD_TEST_WIKI_HTTP", "1"}}, TD_APP_BINARY);
  const int port = testing_support::announced_control_port(home, std::chrono::seconds(90));
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // The page publishes its actions once it has mounted.
  json listed;
  ASSERT_TRUE(eventually([&] {
    listed = call("GET", base + "/ui/actions");
    bool menu = false, extwv = false;
    if (!listed.is_object() || !listed["actions"].is_array()) return false;
    for (const auto& a : listed["actions"]) {
      menu = menu || a.value("id", "") == "velk-menu.open";
      extwv = extwv || a.value("id", "") == "extwv.open";
    }
    return menu && extwv;
  })) << listed.dump() << logs_of(home);

  // The default layout of a fresh home.
  json tabs;
  ASSERT_TRUE(eventually([&] {
    tabs = page_value(base, kTabs);
    return tabs.is_array() && tabs.size() == 3;
  })) << tabs.dump();
  EXPECT_EQ(tabs[0]["name"], "VS Code");
  EXPECT_EQ(tabs[0]["closable"], false);
  EXPECT_EQ(tabs[1]["name"], "Welcome");
  EXPECT_EQ(tabs[1]["selected"], true);
  EXPECT_EQ(tabs[1]["frame"], base + "/welcome.html?control=" + base.substr(base.rfind(':') + 1));
  EXPECT_EQ(tabs[2]["name"], "Wiki");
  ASSERT_TRUE(page_value(base, "(document.querySelector('[data-tab-id=desktop-tab-webview]').click(), 1)").is_number());
  EXPECT_TRUE(eventually([&] {
    tabs = page_value(base, kTabs);
    return tabs.is_array() && tabs.size() == 3 && tabs[2]["selected"] == true && tabs[1]["selected"] == false;
  })) << tabs.dump();

  // The menu opens by the logo button, lists its items and closes on Escape.
  ASSERT_TRUE(page_value(base, "(document.querySelector('button[title=Menu]').click(), 1)").is_number());
  json menu;
  ASSERT_TRUE(eventually([&] {
    menu = page_value(base, kMenu);
    return menu.is_array() && !menu.empty();
  }));
  const json head = json::array({"Manage AIs", "Settings", "Ports...", "API Explorer...", "Doctor...", "Report a problem...",
                                 "About Tessaren"});
  EXPECT_EQ(json(std::vector<json>(menu.begin(), menu.begin() + 7)), head) << menu.dump();
  EXPECT_EQ(menu.back(), "Quit Tessaren");
  ASSERT_TRUE(page_value(base,
                         "(document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})), 1)")
                  .is_number());
  EXPECT_TRUE(eventually([&] { return page_value(base, kMenu) == json::array(); }));

  // The bus runs the page's actions for a caller.
  const json refused = call("POST", base + "/ui/invoke", {{"id", "extwv.open"}, {"args", {{"url", "ftp://x"}}}});
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_EQ(refused["error"], "extwv.open needs args.url, an http(s) URL");
  const json opened = call("POST", base + "/ui/invoke", {{"id", "velk-menu.open"}});
  EXPECT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_TRUE(eventually([&] {
    menu = page_value(base, kMenu);
    return menu.is_array() && !menu.empty();
  }));
  EXPECT_EQ(call("POST", base + "/ui/invoke", {{"id", "velk-menu.close"}})["ok"], true);
  EXPECT_TRUE(eventually([&] { return page_value(base, kMenu) == json::array(); }));

  // The Dock Bar at the right edge, expanded in the first session, and the title bar's widgets.
  json dock;
  EXPECT_TRUE(eventually([&] {
    dock = page_value(base, R"JS({rail: !!document.querySelector('[data-part=dock-bar] aside[aria-label=Apps]'),
      collapsed: (document.querySelector('[data-part=dock-bar] aside') || {dataset: {}}).dataset.collapsed,
      first: localStorage.getItem('td.dockFirstSessionDone'),
      widgets: [...document.querySelectorAll('nav button')].some((b) => b.getAttribute('aria-label') === 'Widgets')})JS");
    return dock == json{{"rail", true}, {"collapsed", "0"}, {"first", "1"}, {"widgets", true}};
  })) << dock.dump();
  // The program handed the page its configured wiki: the rail holds that wiki's list.
  EXPECT_TRUE(eventually([&] { return page_value(base, "!!document.querySelector('aside [data-app-id=hello]')") == true; }))
      << wiki.requests();
  // The control API's list is the page's, asked over the dock wire: the wiki's group, then "Other".
  const json apps = call("GET", base + "/dock/apps");
  EXPECT_EQ(apps["ok"], true) << apps.dump();
  EXPECT_EQ(apps["groups"], json::parse(R"([{"id":"tools","label":"Tools","order":5},{"id":"other","label":"Other","order":9999}])"))
      << apps.dump();
  ASSERT_EQ(apps["apps"].size(), 1u) << apps.dump();
  EXPECT_EQ(apps["apps"][0]["id"], "hello");
  EXPECT_EQ(apps["apps"][0]["group"], "tools");
}

}  // namespace
}  // namespace td::web
