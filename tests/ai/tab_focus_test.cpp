// Bringing a tab to the front: the tab id's reading, the label agreement, the click script in a
// real web view on a workbench with a chat frame beside it that mimics its tab strip (whose
// answers and presses must never count), and the editor extension's reveal against the stand-in
// extension on loopback, falling through to the click when its answer cannot be trusted.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/pages/workbench_eval.h"
#include "ai/tabs/tab_focus.h"
#include "fixture_pages.h"
#include "support/requirement.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_test_support.h"
#include "workspace/extension_standin.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;

TEST(TabFocusPosition, ReadsGroupAndTabFromTheTabId) {
  struct Case {
    std::optional<std::string> tid;
    FocusPosition want;
  };
  const Case cases[] = {
      {"g0t1", {0, 1}},        {"ggg1t2", {1, 2}},   {"1t2", {1, 2}},        {"g+2t+3", {2, 3}},
      {"g-1t0", {-1, 0}},      {"g1", {-1, -1}},     {"gxt2", {-1, -1}},     {"g1t2t3", {-1, -1}},
      {"g1t", {-1, -1}},       {"gt1", {-1, -1}},    {"", {-1, -1}},         {std::nullopt, {-1, -1}},
      {"g 1t2", {-1, -1}},     {"g99999999999999999999t0", {-1, -1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(focus_position(c.tid), c.want) << c.tid.value_or("<none>");
  }
}

TEST(TabFocusLabel, AgreesByContainmentEitherWayIgnoringCase) {
  struct Case {
    std::string label, want;
    bool agrees;
  };
  const Case cases[] = {
      {"claude code - review", "Claude Code", true},
      {"Claude", "Claude Code", true},
      {"Notes", "Claude Code", false},
      {"", "Claude Code", true},
      {"Notes", "", true},
      {"say \"hi\"", "SAY \"HI\"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(focus_label_agrees(c.label, c.want), c.agrees) << c.label << " / " << c.want;
  EXPECT_EQ(focus_want(R"(sa\y "hi"\)"), R"(say "hi")");
}

TEST(TabFocusScript, InsertsTheLabelAsAJsonLiteralAndThePositionAsIntegers) {
  const std::string script = tab_click_script(R"(a"b</script>)", {3, -1});
  EXPECT_TRUE(script.ends_with(R"(("a\"b</script>",3,-1))")) << script.substr(script.size() - 40);
}

// The workbench, its chat frame and the stand-in extension (started by the tests that need it).
class TabFocusPageTest : public workspace::testing::ExtensionClientTest {
 protected:
  static void SetUpTestSuite() {
    const test::FixturePages pages = test::open_fixture_pages({{"/", test::ai_fixture("focus/workbench.html")},
                                                               {"/stable-abc/chat.html", test::ai_fixture("focus/chat.html")}},
                                                              {.close_control_port = true});
    server_ = pages.server;
    window_ = pages.window;
    if (window_) test::wait_pages_loaded([](const std::string& url) { return is_workbench(url) || is_chat(url); }, 2);
    ports_ = base::get_runtime_ports();
  }

  void SetUp() override {
    ExtensionClientTest::SetUp();
    if (!window_) {
      TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
      return;
    }
    // The extension client's set-up closes code-server's port; the fixture server stands in for it.
    base::PortConfig ports = base::get_runtime_ports();
    ports.code_server = ports_.code_server;
    ports.control = ports_.control;
    base::set_runtime_ports(ports);
    clear_presses();
  }

  static bool is_workbench(const std::string& url) {
    return url == fmt::format("http://127.0.0.1:{}/", server_->port());
  }
  static bool is_chat(const std::string& url) { return url.find("/stable-abc/chat.html") != std::string::npos; }

  // The presses each frame recorded: (workbench, chat).
  static std::pair<std::string, std::string> presses() {
    std::optional<std::string> workbench, chat;
    for (int round = 0; round < 5 && !(workbench && chat); ++round) {
      for (const auto& answer :
           run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), "document.body.getAttribute('data-presses') || ''", {}, 5))) {
        if (is_workbench(answer.url)) workbench = answer.value;
        if (is_chat(answer.url)) chat = answer.value;
      }
    }
    return {workbench.value_or("<no answer>"), chat.value_or("<no answer>")};
  }
  static void clear_presses() {
    for (int round = 0; round < 5 && presses() != std::pair<std::string, std::string>{"", ""}; ++round) {
      (void)run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), "document.body.removeAttribute('data-presses'),''", {}, 5));
    }
  }

  static json focus(std::optional<std::string> tid, std::string label) {
    TabActions actions;
    return focus(std::move(tid), std::move(label), actions);
  }
  static json focus(std::optional<std::string> tid, std::string label, TabActions& actions) {
    return run_async(ai_threads_focus(base::system_clock(), actions, test::host_frame_bus(), process_extension_client(),
                                      std::move(tid), std::move(label)));
  }

  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
  static inline base::PortConfig ports_{};
};

TEST_F(TabFocusPageTest, ClicksTheTabInTheWorkbenchOnlyWhileItsLabelAgrees) {
  constexpr const char* kNoContext = R"j({"error":"no tab matching (or workbench not rendered)","ok":false})j";
  struct Case {
    std::optional<std::string> tid;
    std::string label;
    std::string answer;
    std::string pressed;  // the workbench's record; the chat frame's stays empty throughout
  };
  const Case cases[] = {
      // By position, any label at all, or one that agrees either way round.
      {"g0t1", "", R"({"clicked":"Claude Code - review","ok":true,"tid":"g0t1"})", "down:claude click:claude"},
      {"g0t1", "claude code", R"({"clicked":"Claude Code - review","ok":true,"tid":"g0t1"})",
       "down:claude click:claude"},
      {"g0t0", "Plain text file", R"({"clicked":"Plain","ok":true,"tid":"g0t0"})", "down:plain click:plain"},
      {"g0t3", "anything", R"({"clicked":"","ok":true,"tid":"g0t3"})", "down:empty click:empty"},
      // The chat frame has no second group: its "group 1 gone" must not win over the workbench.
      {"g1t0", "Notes", R"({"clicked":"Notes","ok":true,"tid":"g1t0"})", "down:notes click:notes"},
      // The layout moved since the caller's census.
      {"g0t1", "Notes", R"j({"error":"tab at 0:1 is now \"Claude Code - review\", expected \"Notes\" (layout changed, re-census)","ok":false})j",
       ""},
      {"g0t9", "", R"j({"error":"tab 9 gone from group 0 (re-census)","ok":false})j", ""},
      {"g4t0", "", R"j({"error":"group 4 gone (re-census)","ok":false})j", ""},
      // Without a usable position, by label over every tab strip.
      {std::nullopt, "REVIEW", R"({"clicked":"Claude Code - review","ok":true})", "down:claude click:claude"},
      {"g1t2t3", "say \"hi\"", R"({"clicked":"say \"hi\"","ok":true})", "down:quoted click:quoted"},
      {"g-1t0", R"(sa\y "hi")", R"({"clicked":"say \"hi\"","ok":true})", "down:quoted click:quoted"},
      {std::nullopt, "nowhere", kNoContext, ""},
      // Neither a position nor a label: nothing is clicked.
      {std::nullopt, "", kNoContext, ""},
      {"gxt2", "", kNoContext, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tid.value_or("<none>") + " / " + c.label);
    clear_presses();
    EXPECT_EQ(focus(c.tid, c.label).dump(), c.answer);
    EXPECT_EQ(presses(), (std::pair<std::string, std::string>{c.pressed, ""}));
  }
}

TEST_F(TabFocusPageTest, TakesTheExtensionsRevealOnlyWhenItsTabAgreesWithTheLabel) {
  auto& ext = start_on(0);
  const std::string clicked_plain = R"({"clicked":"Plain","ok":true,"tid":"g0t0"})";
  struct Case {
    json reveal;  // how the stand-in answers /tabs/reveal
    std::string label;
    std::string answer;
  };
  const Case cases[] = {
      {{{"status", 200}, {"body", R"({"ok":true,"label":"Whatever","active":true})"}}, "",
       R"({"active":true,"label":"Whatever","ok":true,"tid":"g0t0","via":"extension"})"},
      {{{"status", 200}, {"body", R"({"ok":true,"label":" plain (preview) ","active":false})"}}, "Plain",
       R"({"active":false,"label":" plain (preview) ","ok":true,"tid":"g0t0","via":"extension"})"},
      {{{"status", 200}, {"body", R"({"ok":true})"}}, "",
       R"({"active":null,"label":null,"ok":true,"tid":"g0t0","via":"extension"})"},
      // A stale tid revealed another tab, or the answer cannot be trusted: the click path decides.
      {{{"status", 200}, {"body", R"({"ok":true,"label":"Notes","active":true})"}}, "Plain", clicked_plain},
      {{{"status", 200}, {"body", R"({"ok":true})"}}, "Plain", clicked_plain},
      {{{"status", 200}, {"body", R"({"ok":false,"label":"Plain"})"}}, "", clicked_plain},
      {{{"status", 200}, {"body", R"({"ok":"true"})"}}, "", clicked_plain},
      {{{"status", 500}, {"body", R"({"ok":true})"}}, "", clicked_plain},
      {{{"status", 200}, {"body", "<html>"}}, "", clicked_plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reveal.dump() + " / " + c.label);
    clear_presses();
    ext.behave("/tabs/reveal", c.reveal);
    EXPECT_EQ(focus("g0t0", c.label).dump(), c.answer);
    const bool via_extension = c.answer.find("\"via\"") != std::string::npos;
    EXPECT_EQ(presses().first, via_extension ? "" : "down:plain click:plain");
  }
  const auto reveals = ext.requests_to("/tabs/reveal");
  ASSERT_EQ(reveals.size(), std::size(cases));
  EXPECT_EQ(reveals.front()["body"], (json{{"tid", "g0t0"}}));

  // Without a tid the extension is not asked.
  (void)focus(std::nullopt, "Plain");
  EXPECT_EQ(ext.requests_to("/tabs/reveal").size(), std::size(cases));
}

// A focus notes its moment in the record it was handed, also when it finds no tab, and in no other.
TEST_F(TabFocusPageTest, NotesTheTabActionInTheRecordItWasHandedAlone) {
  TabActions handed;
  const TabActions other;
  clear_presses();
  const std::uint64_t before = base::system_clock().unix_ms();
  EXPECT_EQ(focus("g0t0", "Plain text file", handed).value("ok", false), true);
  EXPECT_GE(handed.last_ms(), before);
  EXPECT_EQ(other.last_ms(), 0u);
  TabActions found_nothing;
  EXPECT_EQ(focus(std::nullopt, "nowhere", found_nothing).value("ok", true), false);
  EXPECT_GE(found_nothing.last_ms(), before);
  EXPECT_EQ(other.last_ms(), 0u);
}

TEST_F(TabFocusPageTest, PulsesTheFrontTabOfTheActiveGroupOnce) {
  const auto workbench = [](const std::string& script) {
    return run_async(ai_threads_workbench_eval(test::host_frame_bus(), {}, script)).value_or("<no answer>");
  };
  EXPECT_EQ(workbench(std::string(tab_pulse_script())), "pulsed");
  EXPECT_EQ(workbench(std::string(tab_pulse_script())), "pulsed");
  EXPECT_EQ(workbench("String(document.querySelectorAll('#td-attn-style').length) + ' ' + "
                      "document.querySelectorAll('.td-attn').length + ' ' + "
                      "document.getElementById('notes').classList.contains('td-attn')"),
            "1 1 true");
  // The glow goes again by itself.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);  // a safety net only
  std::string glowing;
  do {
    glowing = workbench("String(document.querySelectorAll('.td-attn').length)");
  } while (glowing != "0" && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(glowing, "0");
  (void)workbench("document.querySelectorAll('.tab.active').forEach(function (t) { t.classList.remove('active'); }),''");
  EXPECT_EQ(workbench(std::string(tab_pulse_script())), "no-tab");
  (void)workbench("document.getElementById('plain').classList.add('active'),"
                  "document.getElementById('notes').classList.add('active'),''");
}

}  // namespace
}  // namespace td::ai
