// The UI handlers as the running program serves them to its own main page: a toast, a UI action
// the page answers itself, a dock command nobody answers, the capture pre-flight and the test API.

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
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
using td::testing_support::announced_control_port;
using td::testing_support::program_log;

struct Answer {
  long status = 0;
  json body;
};

Answer call(const std::string& method, const std::string& url, const std::string& body = "",
            std::chrono::seconds limit = std::chrono::seconds(30)) {
  td::net::HttpRequest request;
  request.method = method;
  request.url = url;
  request.timeout = limit;
  if (method == "POST") {
    request.body = body.empty() ? "{}" : body;
    request.headers.add("Content-Type", "application/json");
  }
  auto response = td::net::fetch(request);
  EXPECT_TRUE(response) << url << ": " << (response ? "" : response.error());
  if (!response) return {};
  return {response->status, json::parse(response->body, nullptr, false)};
}

// Waits until the program's log holds the text (a minute at most).
bool logged(const AppHome& home, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (program_log(home).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(UiHandlersProcess, TheRunningProgramServesTheUiHandlers) {
  if (std::getenv("DISPLAY") == nullptr) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
  AppHome home;
  AppProcess app(home, {}, {{"TD_TEST_API_ENABLED", "1"}}, TD_APP_BINARY);
  const int port = announced_control_port(home);
  ASSERT_GT(port, 0) << program_log(home);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // The test API is switched on for this run.
  const Answer help = call("GET", base + "/test/help");
  EXPECT_EQ(help.status, 200);
  EXPECT_EQ(help.body["endpoints"].size(), 10u) << help.body.dump();
  // Focusing the program's own window answers with that window's title (the page may rename it).
  const Answer focused = call("POST", base + "/test/focus", R"({"window": "self"})");
  EXPECT_EQ(focused.body["ok"], true) << focused.body.dump();
  ASSERT_TRUE(focused.body["focused"]["title"].is_string()) << focused.body.dump();
  EXPECT_FALSE(focused.body["focused"]["title"].get<std::string>().empty()) << focused.body.dump();

  const Answer availability = call("GET", base + "/capture/availability");
  EXPECT_EQ(availability.body["recommended"], "any");
  EXPECT_EQ(availability.body["recording"], (json{{"active", false}}));

  // A toast: the trimmed text, the unknown type as info; a blank one is refused.
  const Answer toast = call("POST", base + "/ui/toast", R"({"message": "  hi  ", "type": "Warning"})");
  EXPECT_EQ(toast.status, 200);
  EXPECT_EQ(toast.body["ok"], true);
  EXPECT_EQ(toast.body["shown"], true);
  EXPECT_THAT(toast.body["_hints"]["note"].get<std::string>(), ::testing::StartsWith("Toast emitted to the TD UI"));
  EXPECT_TRUE(logged(home, "[control] /ui/toast [info] hi")) << program_log(home);
  const Answer blank = call("POST", base + "/ui/toast", R"({"message": "   "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body["error"], "missing 'message'");

  // The main page answers a UI action it does not have, once it has loaded; several at once each
  // get their own answer.
  bool page_answers = false;
  for (int i = 0; i < 30 && !page_answers; ++i) {
    const json probe = call("POST", base + "/ui/invoke", R"({"id": "x.probe", "timeout_ms": 2000})").body;
    page_answers = probe.is_object() && !probe.contains("pending");
  }
  ASSERT_TRUE(page_answers) << program_log(home);
  std::vector<std::future<Answer>> invokes;
  for (int i = 0; i < 10; ++i) {
    invokes.push_back(std::async(std::launch::async, [&, i] {
      return call("POST", base + "/ui/invoke", json{{"id", "x.missing-" + std::to_string(i)}, {"timeout_ms", 20000}}.dump());
    }));
  }
  for (int i = 0; i < 10; ++i) {
    const Answer invoked = invokes[i].get();
    EXPECT_EQ(invoked.body["id"], "x.missing-" + std::to_string(i));
    if (invoked.body.value("pending", false)) {
      ADD_FAILURE() << "the main page did not answer: " << invoked.body.dump() << "\n" << program_log(home);
      continue;
    }
    EXPECT_EQ(invoked.body["ok"], false);
    EXPECT_THAT(invoked.body["error"].get<std::string>(), ::testing::HasSubstr("x.missing-" + std::to_string(i)));
  }
  const Answer at_once = call("POST", base + "/ui/invoke", R"({"id": "a.b", "timeout_ms": 0})");
  EXPECT_EQ(at_once.body["pending"], true);

  // A launch without an app is refused at once; one the page does not answer times out.
  const Answer unnamed = call("POST", base + "/dock/launch", "{}");
  EXPECT_EQ(unnamed.body["error"], "missing 'id'");
  EXPECT_THAT(unnamed.body["_hints"]["note"].get<std::string>(), ::testing::StartsWith("Name the app"));

  // A permission prompt raised while the page was up is given again to the page loaded after it.
  const Answer prompt = call("POST", base + "/permission/request", R"({"id": "perm-ui-1", "command": "ls"})");
  EXPECT_EQ(prompt.body["ok"], true) << prompt.body.dump();
  td::net::HttpRequest reload;
  reload.method = "POST";
  reload.url = base + "/eval-in";
  reload.headers.add("Content-Type", "application/json");
  reload.body = json{{"target", "shell"}, {"js", "setTimeout(() => location.reload(), 50); 1"}}.dump();
  ASSERT_TRUE(td::net::fetch(reload));
  EXPECT_TRUE(logged(home, "[permission] re-emitted 1 pending mirror(s) to fresh frontend (bootId changed)"))
      << program_log(home);

  // No row of the UI handlers' routes answers as not built.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/window/show"},        {"POST", "/ui/toast-ack"},         {"GET", "/recording/native/status"},
           {"GET", "/test/probe-dialogs"},  {"POST", "/debug/zorder-probe"},   {"POST", "/dock/result"},
           {"POST", "/window/close"},       {"GET", "/test/window-tree"},      {"POST", "/dev/emit-event"}}) {
    const Answer answer = call(method, base + path);
    EXPECT_EQ(answer.status, 200) << path;
    const std::string error = answer.body.value("error", std::string());
    EXPECT_THAT(error, ::testing::Not(::testing::HasSubstr("not available in this build"))) << path;
  }
}

}  // namespace
