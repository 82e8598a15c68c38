// The real program under a display with the cloud stand-in and its chat bus: the AI Threads tab
// waits behind its gate until the user activates it, "Manage AIs" opens "Your AIs" and says why
// it cannot list the AIs without a workspace, Ctrl+B then c opens the chat whose answer from the
// bus is drawn as Markdown with markup shown as text, and a file dropped on the chat's upload
// area reaches the proxy's upload route.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "integration/program_log.h"
#include "net/http_client.h"
#include "support/fake_cloud.h"
#include "web/program/page_calls.h"

namespace td::web {
namespace {

using nlohmann::json;
using testing_support::AppHome;
using testing_support::AppProcess;

using program::call;
using program::eventually;
using program::logs_of;
using program::page_value;

bool page_true(const std::string& base, const std::string& js) { return page_value(base, js) == json(true); }

// Clicks the first element of a selector whose text starts with the given text.
std::string click_text(const std::string& selector, const std::string& text) {
  return "(() => { const b = [...document.querySelectorAll(" + json(selector).dump() +
         ")].find((e) => e.textContent.trim().startsWith(" + json(text).dump() +
         ")); if (!b) return false; b.click(); return true; })()";
}

constexpr const char* kGate = R"JS((() => { const g = document.querySelector('[data-part=ai-threads-gate]');
  return g ? {title: g.querySelector('h3').textContent, button: g.querySelector('button').textContent.trim()} : null; })())JS";

class ProgramAiPanels : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs a display (the test script runs the tests under xvfb-run)";
    cloud_.hook("session", {{"token", "S1"}});
    std::ofstream(home_.config() / "cloud.json") << json{{"api_base", cloud_.base_url()}, {"bus_url", cloud_.bus_url()}}.dump();
    std::ofstream(home_.config() / "tessaren-session.txt") << "S1";
    app_.emplace(home_, std::vector<std::string>{}, std::map<std::string, std::string>{{"TD_TEST_CLOUD_HTTP", "1"}},
                 TD_APP_BINARY);
    const int port = testing_support::announced_control_port(home_, std::chrono::seconds(90));
    ASSERT_GT(port, 0);
    base_ = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(eventually([&] { return page_true(base_, "!!document.querySelector('[aria-label=\"Add tab\"]')"); }))
        << logs_of(home_);
  }

  AppHome home_;
  test::FakeCloud cloud_{home_.root()};
  std::optional<AppProcess> app_;
  std::string base_;
};

TEST_F(ProgramAiPanels, ThreadsGateManageAisChatAndUpload) {
  // The AI Threads tab, from the panel picker: the gate, and nothing switched on behind it.
  ASSERT_TRUE(page_true(base_, "(document.querySelector('[aria-label=\"Add tab\"]').click(), true)"));
  ASSERT_TRUE(eventually([&] { return page_true(base_, click_text(".td-picker-item", "AI Threads")); })) << logs_of(home_);
  json gate;
  ASSERT_TRUE(eventually([&] {
    gate = page_value(base_, kGate);
    return gate.is_object();
  })) << logs_of(home_);
  EXPECT_EQ(gate, (json{{"title", "AI Threads (beta)"}, {"button", "Activate AI Threads"}}));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(call("GET", base_ + "/ai-threads")["activated"], false);
  ASSERT_TRUE(page_true(base_, click_text("[data-part=ai-threads-gate] button", "Activate AI Threads")));
  // Once on, the census answers without the parked flag.
  EXPECT_TRUE(eventually([&] { return call("GET", base_ + "/ai-threads").value("activated", true) == true; }));
  EXPECT_TRUE(eventually([&] {
    return page_true(base_, "!document.querySelector('[data-part=ai-threads-gate]') && !!document.querySelector('[data-part=ai-threads]')");
  })) << logs_of(home_);

  // "Manage AIs" in the Velk menu opens "Your AIs"; without a workspace it says why; Close closes.
  ASSERT_TRUE(page_true(base_, "(document.querySelector('button[title=Menu]').click(), true)"));
  ASSERT_TRUE(eventually([&] { return page_true(base_, click_text("[role=menuitem]", "Manage AIs")); }));
  json dialog;
  ASSERT_TRUE(eventually([&] {
    dialog = page_value(base_, R"JS((() => { const a = document.querySelector('[data-part=ai-accounts]');
      const e = document.querySelector('[data-part=accounts-error]');
      const d = a && a.closest('[role=dialog]');
      return a && e ? {title: d ? d.textContent.includes('Your AIs') : false, error: e.textContent} : null; })())JS");
    return dialog.is_object();
  }, std::chrono::seconds(120))) << logs_of(home_);
  EXPECT_EQ(dialog["title"], true);
  EXPECT_FALSE(dialog["error"].get<std::string>().empty()) << dialog.dump();
  ASSERT_TRUE(page_true(base_, click_text("[data-part=ai-accounts] footer button", "Close")));
  EXPECT_TRUE(eventually([&] { return page_true(base_, "!document.querySelector('[data-part=ai-accounts]')"); }));

  // Ctrl+B then c opens the chat; the bus's answer is Markdown, its markup shown as text.
  ASSERT_TRUE(page_true(base_, R"JS((() => { document.body.focus();
    window.dispatchEvent(new KeyboardEvent('keydown', {key: 'b', ctrlKey: true, bubbles: true}));
    window.dispatchEvent(new KeyboardEvent('keydown', {key: 'c', bubbles: true})); return true; })())JS"));
  ASSERT_TRUE(eventually([&] { return page_true(base_, "!!document.querySelector('[data-part=global-chat] textarea')"); }));
  // The chat's tool connects after its pause; the send button waits for it.
  ASSERT_TRUE(eventually([&] {
    return page_true(base_, R"JS((() => { const t = document.querySelector('[data-part=global-chat] textarea');
      t.value = 'hello bus'; t.dispatchEvent(new Event('input', {bubbles: true}));
      t.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
      return !!document.querySelector('[data-block-type=user_query]'); })())JS");
  })) << logs_of(home_);
  json answer;
  EXPECT_TRUE(eventually([&] {
    answer = page_value(base_, "(document.querySelector('[data-part=chat-answer]') || {}).innerHTML || null");
    return answer.is_string() && answer.get<std::string>().find("</strong>") != std::string::npos;
  })) << answer.dump() << logs_of(home_);
  if (answer.is_string()) {
    EXPECT_NE(answer.get<std::string>().find("<strong>Hello</strong>"), std::string::npos) << answer.dump();
    EXPECT_NE(answer.get<std::string>().find("&lt;b&gt;not bold&lt;/b&gt;"), std::string::npos) << answer.dump();
  }
  bool asked = false;
  for (const auto& f : cloud_.get("bus-log")) asked = asked || (f.value("method", "") == "/chat/query" && f["data"].value("content", "") == "hello bus");
  EXPECT_TRUE(asked) << cloud_.get("bus-log").dump();

  // A file dropped on the upload area reaches the proxy's upload route.
  ASSERT_TRUE(page_true(base_, R"JS((() => { const z = document.querySelector('[data-part=upload-drop]');
    const dt = new DataTransfer(); dt.items.add(new File(['hello'], 'dropped.txt', {type: 'text/plain'}));
    z.dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true})); return true; })())JS"));
  EXPECT_TRUE(eventually([&] { return logs_of(home_).find("upload-files HIT") != std::string::npos; })) << logs_of(home_);
  EXPECT_NE(logs_of(home_).find("dropped.txt"), std::string::npos);
}

}  // namespace
}  // namespace td::web
