// The boot repair's dead-page script in a real web view, in every frame of a workbench with Codex
// chat frames: dead (both texts), healthy, without an id or with a short one, and a dead page
// outside the editor's addresses.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/codex/codex_boot_repair.h"
#include "ai/codex/scripts.h"
#include "fixture_pages.h"
#include "support/requirement.h"
#include "webview/eval/frame_eval.h"
#include "webview/webview_test_support.h"
#include "support/installed_frame_bus.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;

// The {port} placeholders must hold the fixture server's port before the page loads, since each
// frame names a full address. The second frame writes its parameter as ID, in capitals and behind
// another parameter, and the last one changes both host and folder, so the script is tried on the
// address as well as on the text.
constexpr const char* kWorkbench = R"HTML(<!doctype html>
<html><head><title>code-server</title></head>
<body><div class="monaco-workbench">
<iframe src="http://localhost:{port}/stable-c/dead.html?id=aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"></iframe>
<iframe src="http://localhost:{port}/stable-c/ui.html?x=1&ID=BBBBBBBB-CCCC-4DDD-8EEE-FFFFFFFFFFFF"></iframe>
<iframe src="http://localhost:{port}/stable-c/noid.html"></iframe>
<iframe src="http://localhost:{port}/stable-c/short.html?id=abc123"></iframe>
<iframe src="http://localhost:{port}/stable-c/ok.html?id=cccccccc-dddd-4eee-8fff-000000000000"></iframe>
<iframe src="http://127.0.0.1:{port}/other/dead.html?id=dddddddd-eeee-4fff-8000-111111111111"></iframe>
</div>
</body></html>)HTML";

std::string page(const std::string& text) {
  return "<!doctype html><html><body><div>" + text + "</div></body></html>";
}

class CodexRepairPagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string dead = page("Codex could not start. Reload the window to try again.");
    const test::FixturePages pages = test::open_fixture_pages({
        {"/", kWorkbench},
        {"/stable-c/dead.html", dead},
        {"/stable-c/ui.html", page("The extension could not start its user interface.")},
        {"/stable-c/noid.html", dead},
        {"/stable-c/short.html", dead},
        {"/stable-c/ok.html", page("Ask Codex anything")},
        {"/other/dead.html", dead},
    });
    server_ = pages.server;
    window_ = pages.window;
    // Without a window there is nothing to wait for; the null pointer stays in window_, and SetUp
    // looks at it before each test.
    if (window_) {
      // Seven is the workbench itself plus its six iframes. The slash behind the port keeps a
      // longer number from matching: ":4100/" is not found in ":41001/".
      test::wait_pages_loaded(
          [](const std::string& url) { return url.find(fmt::format(":{}/", server_->port())) != std::string::npos; },
          7);
    }
  }

  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
  }

  // Each frame's answer by its path and query.
  static std::map<std::string, std::string> answers(const std::string& script) {
    std::map<std::string, std::string> out;
    for (const auto& answer : run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), script, {}, 5))) {
      // Keys start right behind the port, so they stay the same whatever port a run gets: with
      // port 4100, all up to and including ":4100" is cut and "/stable-c/noid.html" remains. The
      // host goes too, so two frames with equal path and query would overwrite each other even on
      // different hosts.
      const std::string marker = fmt::format(":{}", server_->port());
      const auto at = answer.url.find(marker);
      if (at == std::string::npos) continue;
      out[answer.url.substr(at + marker.size())] = answer.value;
    }
    return out;
  }

  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
};

TEST_F(CodexRepairPagesTest, DeadPagesAreNamedByTheIdInTheirAddress) {
  const auto found = answers(std::string(codex_dead_page_script()));
  // The whole map is compared, so a missing frame or one too many fails as well. A dead page
  // without a usable id still answers, with an empty wid, while an empty answer stands for a
  // healthy page or an address that is not a chat frame's. The id keeps the capitals it has in the
  // address.
  const std::map<std::string, std::string> expected = {
      {"/", ""},  // the workbench's address is not a chat frame's
      {"/stable-c/dead.html?id=aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",
       R"({"td_cx_dead":true,"wid":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"})"},
      {"/stable-c/ui.html?x=1&ID=BBBBBBBB-CCCC-4DDD-8EEE-FFFFFFFFFFFF",
       R"({"td_cx_dead":true,"wid":"BBBBBBBB-CCCC-4DDD-8EEE-FFFFFFFFFFFF"})"},
      {"/stable-c/noid.html", R"({"td_cx_dead":true,"wid":""})"},
      {"/stable-c/short.html?id=abc123", R"({"td_cx_dead":true,"wid":""})"},
      {"/stable-c/ok.html?id=cccccccc-dddd-4eee-8fff-000000000000", ""},
      {"/other/dead.html?id=dddddddd-eeee-4fff-8000-111111111111", ""},
  };
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace td::ai
