// The tab-first start's two page scripts in a real web view: a workbench page framing six Claude
// panels. The prefill probe must accept only the panel whose box holds this prompt (quotes,
// backslashes, CR and LF in it stay data); the send script answers each panel's state and clicks
// only a ready send button.

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/threads/claude_thread.h"
#include "fixture_pages.h"
#include "support/requirement.h"
#include "webview/eval/frame_eval.h"
#include "webview/webview_test_support.h"
#include "support/installed_frame_bus.h"

namespace td::ai {
namespace {

using test::run_async;

constexpr const char* kPanels[] = {"ready", "other", "busy", "disabled", "nobutton", "noinput"};

std::string workbench() {
  std::string frames;
  for (const char* panel : kPanels) {
    frames += fmt::format(R"(<iframe style="width:180px;height:160px" src="http://localhost:{{port}}/p/{}.html"></iframe>)",
                          panel);
  }
  return R"(<!doctype html><html><head><title>code-server</title></head><body><div class="monaco-workbench">)" +
         frames + "</div></body></html>";
}

// A panel: its message box (split over nodes, with runs of white space) and its form's button.
std::string panel(const std::string& box, const std::string& button) {
  return R"(<!doctype html><html><body><form onsubmit="return false">)" + box + button +
         R"(</form><script>document.querySelectorAll('button').forEach(function (b) {
           b.addEventListener('click', function () { document.body.dataset.sent = 'yes'; });
         });</script></body></html>)";
}

const std::string kBox =
    R"(<div role="textbox" aria-label="Message input">Fix the <b>'parser'</b> \ now
   please	and "quote" it</div>)";
const std::string kOtherBox = R"(<div role="textbox" aria-label="Message input">Something else entirely</div>)";
const std::string kSend = R"(<button type="submit" aria-label="Send message">Send</button>)";

class ClaudeTabFirstPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::start_shell()) return;
    std::map<std::string, std::string> pages{{"/", workbench()}};
    pages["/p/ready.html"] = panel(kBox, kSend);
    pages["/p/other.html"] = panel(kOtherBox, kSend);
    pages["/p/busy.html"] = panel(kBox, R"(<button type="submit" aria-label="Cancel send">Stop</button>)");
    pages["/p/disabled.html"] = panel(kBox, R"(<button type="submit" aria-label="Send message" disabled>Send</button>)");
    pages["/p/nobutton.html"] = panel(kBox, "");
    pages["/p/noinput.html"] = panel("", kSend);
    const test::FixturePages opened = test::open_fixture_pages(pages, {.inner_size = {1200, 500}});
    window_ = opened.window;
    if (window_) {
      loaded_ = test::wait_pages_loaded([](const std::string& url) { return !panel_of(url).empty(); },
                                        std::size(kPanels));
    }
  }
  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
    ASSERT_TRUE(loaded_);
  }

  static std::string panel_of(const std::string& url) {
    for (const char* panel : kPanels) {
      if (url.ends_with(fmt::format("/p/{}.html", panel))) return panel;
    }
    return "";
  }
  // Each panel's answer to the script.
  static std::map<std::string, std::string> in_panels(const std::string& script) {
    std::map<std::string, std::string> answers;
    for (const auto& answer : run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), script, {}, 5))) {
      if (const std::string name = panel_of(answer.url); !name.empty()) answers[name] = answer.value;
    }
    return answers;
  }

  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
  static inline bool loaded_ = false;
};

TEST_F(ClaudeTabFirstPages, TheProbeAcceptsOnlyThePanelHoldingThePrompt) {
  // Quote, backslash, CR and LF in the prompt; the box's own white space differs.
  const std::map<std::string, std::string> accepted =
      in_panels(claude_tabfirst_prefill_probe("Fix the 'parser' \\ now\r\nplease and \"quote\" it"));
  EXPECT_EQ(accepted, (std::map<std::string, std::string>{{"ready", "true"},
                                                          {"other", "false"},
                                                          {"busy", "true"},
                                                          {"disabled", "true"},
                                                          {"nobutton", "true"},
                                                          {"noinput", "false"}}));
  // A needle that would break out of a quoted string stays a needle.
  EXPECT_EQ(in_panels(claude_tabfirst_prefill_probe("x'+(document.body.dataset.sent='probe')+'"))["ready"], "false");
  EXPECT_EQ(in_panels("document.body.dataset.sent || ''")["ready"], "");
}

TEST_F(ClaudeTabFirstPages, TheSendScriptClicksOnlyAReadyButton) {
  EXPECT_EQ(in_panels(claude_tabfirst_send_js()), (std::map<std::string, std::string>{{"ready", "clicked"},
                                                                                      {"other", "clicked"},
                                                                                      {"busy", "busy"},
                                                                                      {"disabled", "disabled"},
                                                                                      {"nobutton", "no_button"},
                                                                                      {"noinput", "no_input"}}));
  const std::map<std::string, std::string> sent = in_panels("document.body.dataset.sent || ''");
  EXPECT_EQ(sent.at("ready"), "yes");
  EXPECT_EQ(sent.at("busy"), "");
  EXPECT_EQ(sent.at("disabled"), "");
}

}  // namespace
}  // namespace td::ai
