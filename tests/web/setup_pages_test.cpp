// The set-up views of the page build in a real WebKitGTK web view: the set-up panel against a
// scripted step list and scripted step runs, its Virgin Reset confirmation, the zoom bubble and
// the first-run page, with native events sent through the shell (needs a display).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "web/built_pages_fixture.h"

namespace td::shell {
namespace {

using namespace td::shell::web_test;
using nlohmann::json;
using td::test::pump_until;
using Clock = std::chrono::steady_clock;

// Builds one row in the shape the get_setup_steps script hands to the page. The id also makes up
// the label and the phase, so step_row("boot", "done") reads "Step boot" on the panel, and that
// label is what a test clicks to open the row.
json step_row(const std::string& id, const std::string& status, const std::string& output = "", bool rollback = false) {
  return {{"id", id},
          {"label", "Step " + id},
          {"description", "Does " + id + ". More words."},
          {"can_rollback", rollback},
          {"state", {{"status", status}, {"output", output}}},
          {"phase", "Working on " + id}};
}

// The panel's visible text, or "" while it is not mounted.
constexpr const char* kPanelText =
    "(() => { const p = document.querySelector('[data-part=setup-panel]'); return p ? p.innerText : ''; })()";

// Plays the native side of set-up. The scripted commands read the members below at each call, so a
// test changes what the page is told next by editing steps, outcome or a refusal, and later reads
// run_all, ran and wipes to see what the page asked for. Fill steps before panel(), because the
// page may ask for the list as soon as it opens.
class SetupPagesTest : public BuiltPagesTest {
 protected:
  void SetUp() override {
    BuiltPagesTest::SetUp();
    // Answers with a copy of steps as they stand at the time of the call, so an edit in a test
    // reaches the page with its next read of the list.
    scripted["get_setup_steps"] = [this](const json&) -> Scripted {
      if (!steps_refusal.empty()) return std::unexpected(steps_refusal);
      return json(steps);
    };
    scripted["get_blocked_steps"] = [](const json&) -> Scripted { return json::array(); };
    // Gives the fixture server's port as the control port, so the page's control API requests get
    // the answers set with set_answer and can be read back from server.requests().
    scripted["get_runtime_ports"] = [this](const json&) -> Scripted { return json{{"control", server.port()}}; };
    // Only records the call and its time. The rows stay as they were, so ten pending steps are
    // still pending after the run and the page gets no progress from here.
    scripted["run_all_setup_steps"] = [this](const json& args) -> Scripted {
      run_all.push_back({args, Clock::now()});
      return json{{"completed", 0}, {"failed", 0}, {"total", steps.size()}, {"failures", json::array()}};
    };
    // The id is recorded before the refusal is looked at, so a refused call still counts in ran.
    // Otherwise the row takes its status from outcome, or "done" without an entry. The answer is
    // ok even for a step set to fail: the failure shows in the row's status alone.
    scripted["run_setup_step"] = [this](const json& args) -> Scripted {
      const std::string id = args.value("stepId", "");
      ran.push_back(id);
      if (!run_refusal.empty()) return std::unexpected(run_refusal);
      for (auto& row : steps) {
        if (row["id"] == id) row["state"]["status"] = outcome.contains(id) ? outcome[id] : json("done");
      }
      return json{{"ok", true}};
    };
    // The container is there and the tarball is not, so the wipe dialog has one part of each kind
    // to describe.
    scripted["virgin_probe"] = [](const json&) -> Scripted {
      return json{{"container", true}, {"tarball", false}, {"install_state", true}};
    };
    scripted["virgin_reset"] = [this](const json& args) -> Scripted {
      wipes.push_back(args);
      return json{{"results", {"OK: removed"}}, {"reboot_required", false}};
    };
  }

  // Runs the script again and again until cond accepts its text or the limit passes, and returns
  // the last text either way. It fails no test by itself, so a caller that depends on the text
  // must check it. No answer, or one that is not a string, counts as "".
  std::string wait_text(Window& window, const std::string& script, const std::function<bool(const std::string&)>& cond,
                        std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::string last;
    pump_until(
        [&] {
          auto v = eval(window, script);
          last = v && v->is_string() ? v->get<std::string>() : "";
          return cond(last);
        },
        limit);
    return last;
  }
  // Waits for a piece of the panel's text and returns all of that text. A call that drops the
  // result is a wait only: after a timeout the test goes on.
  std::string wait_panel(Window& window, const std::string& part) {
    return wait_text(window, kPanelText, [&](const std::string& v) { return v.find(part) != std::string::npos; });
  }
  // Clicks the first element under the selector whose trimmed text is exactly the label. It
  // answers false when there is none or when that one is disabled, so inside pump_until it waits
  // for a button to appear and become usable, and clicks it once.
  bool click(Window& window, const std::string& selector, const std::string& label) {
    // dump() writes both strings as quoted JavaScript literals, so a selector with brackets or a
    // label with quotes cannot break the script.
    auto v = eval(window, "(() => { const b = [...document.querySelectorAll(" + json(selector).dump() +
                              ")].find((e) => e.textContent.trim() === " + json(label).dump() +
                              "); if (!b || b.disabled) return false; b.click(); return true; })()");
    return v && *v == true;
  }

  // Opens a collapsed panel (it collapses by itself the first time it sees the cascade run).
  void expand(Window& window) {
    // The optional call does nothing when the panel is already open, and the final 1 gives the
    // script a plain value to answer with. A failed ASSERT here leaves this helper only: the test
    // that called it carries on.
    ASSERT_TRUE(eval(window, "document.querySelector('.td-sp-collapsed')?.click(); 1"));
    page_clock(window, 50);
  }

  // The main page with the set-up panel shown through the window event.
  std::shared_ptr<Window> panel() {
    // The result can be null, so each test asserts it before use. The checks below are EXPECT
    // because the ASSERT macros cannot be used in a function that returns a value.
    auto window = open("/");
    if (!window) return nullptr;
    EXPECT_TRUE(pump_until([&] { return eval(*window, "typeof window.__tdSetSetupPanel") == json("function"); }));
    // The root listens to the native events once the set-up global is there.
    page_clock(*window, 100);
    // Taken before the event is sent, so a delay measured from here is never shorter than the
    // page's own wait and can be held to a lower bound.
    shown_at = Clock::now();
    EXPECT_TRUE(eval(*window, "window.dispatchEvent(new CustomEvent('td-show-setup')); 1"));
    return window;
  }

  // One run_all_setup_steps call: what the page passed and when the call arrived.
  struct Call {
    json args;
    Clock::time_point at;
  };
  std::vector<json> steps;
  // The status that a run of a step ends with, by step id. A step without an entry ends as "done".
  std::map<std::string, json> outcome;
  std::string steps_refusal;
  // When not empty, run_setup_step fails with this text and leaves the rows alone.
  std::string run_refusal;
  std::vector<Call> run_all;
  // Step ids in the order the page ran them, refused calls included.
  std::vector<std::string> ran;
  std::vector<json> wipes;
  // Set by panel() just before it asks for the panel; it means nothing for a page opened with
  // open().
  Clock::time_point shown_at;
};

TEST_F(SetupPagesTest, FreshInstallRunsAllOnceAfterSixHundredMilliseconds) {
  // Every step is pending, which is what starts the automatic run. With three of ten done, as in
  // the next test, run_all stays empty.
  for (int i = 1; i <= 10; ++i) steps.push_back(step_row("s" + std::to_string(i), "pending"));
  auto window = panel();
  ASSERT_TRUE(window);
  // The cascade runs by itself: the panel only watches.
  wait_panel(*window, "Setting up your container, running all 10 steps automatically.");
  ASSERT_TRUE(pump_until([&] { return run_all.size() == 1; }));
  // Counts from just before the event that shows the panel to the arrival of the call, so time
  // spent on the way can only add to the 600 ms.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(run_all[0].at - shown_at).count(), 600);
  EXPECT_EQ(run_all[0].args, (json{{"force", false}}));
  // The scripted run left all ten steps pending, so the list still looks like a fresh install. The
  // extra 2.5 seconds show that the page does not start a second run because of that.
  page_clock(*window, 2500);
  EXPECT_EQ(run_all.size(), 1u);
}

TEST_F(SetupPagesTest, CountsAndAHaltOffersAReport) {
  // Steps s1 to s3 are done and seven are pending: 3 of 10, which the panel also shows as 30%.
  for (int i = 1; i <= 10; ++i) steps.push_back(step_row("s" + std::to_string(i), i <= 3 ? "done" : "pending"));
  auto window = panel();
  ASSERT_TRUE(window);
  std::string text = wait_panel(*window, "Setup: 3 of 10 steps complete");
  EXPECT_NE(text.find("30%"), std::string::npos) << text;
  EXPECT_EQ(text.find("Report this problem"), std::string::npos) << text;
  EXPECT_TRUE(run_all.empty());

  // Index 3 is s4. The row changes before the event goes out, so that a read of the list after the
  // event agrees with it and does not bring back "pending".
  steps[3]["state"] = {{"status", "failed"}, {"output", "disk full"}};
  Shell::instance().emit("install-step-progress", {{"stepId", "s4"}, {"status", "failed"}, {"error", "disk full"}});
  text = wait_panel(*window, "Report this problem");
  EXPECT_NE(text.find("Setup stopped. Tell us and we will look at it"), std::string::npos) << text;
  EXPECT_NE(text.find("disk full"), std::string::npos) << text;
  // Nothing runs by itself after a halt: the buttons are back, no "sit tight".
  EXPECT_EQ(text.find("Sit tight"), std::string::npos) << text;
  EXPECT_NE(text.find("Rollback All"), std::string::npos) << text;
  // Unknown steps and statuses change nothing.
  Shell::instance().emit("install-step-progress", {{"stepId", "nope"}, {"status", "done"}});
  Shell::instance().emit("install-step-progress", {{"stepId", "s5"}, {"status", "exploded"}});
  // Gives the page time to act on the two events. Without the pause the count could be read before
  // they had any chance to change it.
  page_clock(*window, 100);
  EXPECT_NE(wait_panel(*window, "Setup: 3 of 10").find("Setup: 3 of 10 steps complete"), std::string::npos);
}

// The panel's Close marks set-up complete, in the page's storage and on the native side; a state
// the native side read as unfinished is written back as it is, and a refusal changes nothing.
TEST_F(SetupPagesTest, ClosingThePanelMarksSetUpComplete) {
  std::vector<json> states;
  scripted["get_setup_state"] = [](const json&) -> Scripted { return "in-progress"; };
  // Records each state before it answers, so the refused one counts too. The page first writes
  // "in-progress" and is refused, then Close writes "complete" and is accepted: two entries.
  scripted["set_setup_state"] = [&states](const json& args) -> Scripted {
    states.push_back(args);
    if (args.value("state", "") == "in-progress") return std::unexpected(std::string("Invalid setup state"));
    return nullptr;
  };
  for (int i = 1; i <= 3; ++i) steps.push_back(step_row("s" + std::to_string(i), "done"));
  auto window = panel();
  ASSERT_TRUE(window);
  wait_panel(*window, "Setup: 3 of 3");
  expand(*window);
  ASSERT_TRUE(pump_until([&] { return !states.empty(); }));
  EXPECT_EQ(states.front(), json({{"state", "in-progress"}}));
  // The refusal did not clear or replace the page's own copy of the state.
  EXPECT_EQ(*eval(*window, "localStorage.getItem('tessaren-setup-state')"), "in-progress");
  // Retried because the button may not be there, or may be disabled, at the first try.
  ASSERT_TRUE(pump_until([&] { return click(*window, "button", "Close"); }));
  ASSERT_TRUE(pump_until([&] { return eval(*window, kPanelText) == json(""); }));
  ASSERT_TRUE(pump_until([&] { return states.size() == 2; }));
  EXPECT_EQ(states.back(), json({{"state", "complete"}}));
  EXPECT_EQ(*eval(*window, "localStorage.getItem('tessaren-setup-state')"), "complete");
  EXPECT_EQ(*eval(*window, "localStorage.getItem('td-onboarding-complete')"), "true");
}

TEST_F(SetupPagesTest, TheLastStepFinishingHidesThePanelAndStoresComplete) {
  // s1 to s9 are done and s10 is running, so a single event completes the set.
  for (int i = 1; i <= 10; ++i) steps.push_back(step_row("s" + std::to_string(i), i < 10 ? "done" : "running"));
  auto window = panel();
  ASSERT_TRUE(window);
  wait_panel(*window, "Setup: 9 of 10");
  expand(*window);
  wait_panel(*window, "Setup: 9 of 10 steps complete");
  // The list must already say "done" when the event arrives, or the next read would show s10 as
  // running again.
  steps.back()["state"]["status"] = "done";
  // Taken before the event, so the time measured below covers the whole stay of the completion
  // message. Polling can lengthen it but not shorten it.
  const auto finished = Clock::now();
  Shell::instance().emit("install-step-progress", {{"stepId", "s10"}, {"status", "done"}, {"output", "ok"}});
  wait_panel(*window, "Setup complete: your container is ready");
  ASSERT_TRUE(pump_until([&] { return eval(*window, kPanelText) == json(""); }));
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - finished).count(), 2350);
  EXPECT_EQ(*eval(*window, "localStorage.getItem('tessaren-setup-state')"), "complete");
  // Unlike Close, finishing by itself stores "complete" in the page only: the page never calls the
  // native command in this test.
  EXPECT_EQ(std::count(invoked.begin(), invoked.end(), "set_setup_state"), 0);

  // Opened on a finished cascade, it never hides itself.
  ASSERT_TRUE(eval(*window, "window.dispatchEvent(new CustomEvent('td-show-setup')); 1"));
  wait_panel(*window, "Setup: 10 of 10 steps complete");
  // Longer than the time the panel took to go away above, so a hide timer started by this second
  // opening would have shown itself by now.
  page_clock(*window, 3500);
  const std::string still = wait_panel(*window, "Setup: 10 of 10");
  EXPECT_NE(still.find("Re-Run All"), std::string::npos) << still;
}

TEST_F(SetupPagesTest, RetryRunsOnAndStopsAtTheNextFailure) {
  for (int i = 1; i <= 6; ++i) {
    // s1 and s2 are done, s3 failed and s4 to s6 are pending; each row can be rolled back.
    steps.push_back(step_row("s" + std::to_string(i), i <= 2 ? "done" : i == 3 ? "failed" : "pending", "", true));
  }
  // The retry of s3 goes on through s4, both ending "done", and meets this failure at s5. s6 must
  // stay unrun.
  outcome["s5"] = "failed";
  auto window = panel();
  ASSERT_TRUE(window);
  wait_panel(*window, "Retry");
  ASSERT_TRUE(click(*window, "[data-step=s3] button", "Retry"));
  ASSERT_TRUE(pump_until([&] { return ran.size() == 3; }));
  // Time for a wrong call for s6 to arrive before the order is checked.
  page_clock(*window, 1000);
  EXPECT_EQ(ran, (std::vector<std::string>{"s3", "s4", "s5"}));

  // A refused step call stops the chain too, and says why.
  run_refusal = "run_setup_step is not available in this build";
  // From here ran holds only the second retry. The script records an id before refusing it, so one
  // refused call leaves exactly s5.
  ran.clear();
  expand(*window);
  // The Retry button of s5 appears only once the page has drawn the new failure, so the click is
  // tried until it lands.
  ASSERT_TRUE(pump_until([&] { return click(*window, "[data-step=s5] button", "Retry"); }));
  const std::string text = wait_text(*window, "document.body.innerText", [](const std::string& v) {
    return v.find("Retry failed: run_setup_step is not available in this build") != std::string::npos;
  });
  // wait_text also returns after a timeout, so the text is checked again here and printed if it is
  // missing.
  EXPECT_NE(text.find("Retry failed: run_setup_step is not available in this build"), std::string::npos) << text;
  page_clock(*window, 500);
  EXPECT_EQ(ran, (std::vector<std::string>{"s5"}));
}

TEST_F(SetupPagesTest, LiveOutputKeepsTheNewestTwoHundredLinesAndFoldsTheBootLog) {
  // The output has a boot log between its two marker lines, with an empty line inside it, and
  // ordinary text before and after.
  steps.push_back(step_row("boot", "done",
                           "started\n  ── systemd boot log ──\nunit a\nunit b\n\nunit c\n  ── end boot log ──\nready"));
  steps.push_back(step_row("live", "running"));
  steps.push_back(step_row("later", "pending"));
  auto window = panel();
  ASSERT_TRUE(window);
  wait_panel(*window, "Setup: 1 of 3");
  expand(*window);
  wait_panel(*window, "Running");
  // Sends 201 lines, from 0 to 200, which is one more than the live output keeps.
  for (int i = 0; i <= 200; ++i) {
    Shell::instance().emit("install-step-progress", {{"stepId", "live"}, {"message", "line " + std::to_string(i)}});
  }
  const char* live = "(() => { const o = document.querySelector('[data-output=live]'); return o ? o.textContent : ''; })()";
  const std::string out =
      wait_text(*window, live, [](const std::string& v) { return v.find("line 200") != std::string::npos; });
  // 200 lines joined without a newline at the end hold 199 newlines.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 199) << out;
  EXPECT_TRUE(out.starts_with("line 1\n")) << out.substr(0, 40);

  // The poll keeps a running step in front: the boot log is read once nothing runs.
  steps[1]["state"]["status"] = "done";
  Shell::instance().emit("install-step-progress", {{"stepId", "live"}, {"status", "done"}});
  wait_panel(*window, "Setup: 2 of 3");
  ASSERT_TRUE(click(*window, "[data-step=boot] button", "Step boot"));
  const char* output = "(() => { const o = document.querySelector('[data-output=output]'); return o ? o.textContent : ''; })()";
  // The log and both its markers give way to one line. It counts unit a, unit b and unit c but not
  // the empty line, hence 3.
  EXPECT_EQ(wait_text(*window, output, [](const std::string& v) { return !v.empty(); }),
            "started\n  ▸ the workspace's boot log (3 lines) is hidden: Show the boot log, below, opens it\nready");
  ASSERT_TRUE(click(*window, "button", "Show the boot log"));
  // Once opened, the output is the step's text unchanged, with markers and empty line.
  EXPECT_EQ(wait_text(*window, output, [](const std::string& v) { return v.find("unit b") != std::string::npos; }),
            "started\n  ── systemd boot log ──\nunit a\nunit b\n\nunit c\n  ── end boot log ──\nready");
}

TEST_F(SetupPagesTest, AnEmptyStepListSaysSoAndRunsNothing) {
  auto window = panel();
  ASSERT_TRUE(window);
  const std::string text = wait_panel(*window, "No setup steps were listed.");
  EXPECT_NE(text.find("Run All"), std::string::npos) << text;
  const char* disabled =
      "[...document.querySelectorAll('[data-part=setup-panel] button')].filter((b) => ['Run All', 'Rollback All', "
      "'Virgin Reset ▾'].includes(b.textContent.trim())).map((b) => b.disabled).join(',')";
  // One value per button found, so a missing button shortens the text and fails the check just as
  // an enabled one does.
  EXPECT_EQ(*eval(*window, disabled), "true,true,true");
  // Well past the 600 ms after which a fresh install starts its run, so an empty list taken for
  // one would have called by now.
  page_clock(*window, 1500);
  EXPECT_TRUE(run_all.empty());
}

TEST_F(SetupPagesTest, AWipeAskedForByTheNativeSideWaitsForTheTypedWord) {
  for (int i = 1; i <= 3; ++i) steps.push_back(step_row("s" + std::to_string(i), "done"));
  auto window = panel();
  ASSERT_TRUE(window);
  wait_panel(*window, "Setup: 3 of 3");
  Shell::instance().emit("setup-run-virgin-reset", json::object());
  // Waits for "present" as well as the heading, because what the probe found may be drawn later
  // than the dialog itself.
  const std::string text = wait_text(*window, "document.body.innerText", [](const std::string& v) {
    return v.find("Virgin Reset will WIPE the following:") != std::string::npos && v.find("present") != std::string::npos;
  });
  EXPECT_NE(text.find("Type wipe to confirm"), std::string::npos) << text;
  EXPECT_NE(text.find("Workspace machine\nVelk-Workspace machine\npresent"), std::string::npos) << text;
  // With the dialog open and nothing typed, 2.5 seconds pass without a wipe: the native event only
  // opens the question.
  page_clock(*window, 2500);
  EXPECT_TRUE(wipes.empty());
  // click() answers false for a disabled button, so this shows that the wipe cannot be pressed
  // before the word is typed.
  EXPECT_FALSE(click(*window, "[role=alertdialog] button", "⚠ Wipe"));

  // Setting value from a script sends no input event, so the event is sent by hand for the page to
  // notice the word.
  ASSERT_TRUE(eval(*window, "(() => { const i = document.querySelector('[role=alertdialog] input'); i.value = 'wipe';"
                            " i.dispatchEvent(new Event('input')); return 1; })()"));
  ASSERT_TRUE(pump_until([&] { return click(*window, "[role=alertdialog] button", "⚠ Wipe"); }));
  ASSERT_TRUE(pump_until([&] { return wipes.size() == 1; }));
  const json& options = wipes[0]["options"];
  // The two parts that exist only on Windows have no row here and go as they stand: set.
  EXPECT_EQ(options["webview_storage"], true);
  EXPECT_EQ(options["vscode_state"], true);
  EXPECT_EQ(options["container"], true);
  EXPECT_EQ(options["confirmed_destructive"], true);
  // The tarball is named although the probe said there is none: the line tells what was asked to
  // be wiped, not what was found.
  EXPECT_NE(wait_text(*window, "document.body.innerText",
                      [](const std::string& v) { return v.find("✓ Virgin reset complete") != std::string::npos; })
                .find("Starting virgin reset: wiping: container, tarball, velk_token, claude_token, install_state"),
            std::string::npos);
}

TEST_F(SetupPagesTest, ARestartIsAskedOfTheControlApiAndAFailureSaysWhatToDo) {
  for (int i = 1; i <= 2; ++i) steps.push_back(step_row("s" + std::to_string(i), "done"));
  server.set_answer("GET /system/nonce", R"({"nonce":"n-1"})");
  // The request itself gets an answer, but with ok false, so the page has to read the body to know
  // that the restart failed.
  server.set_answer("POST /system/reboot", R"({"ok":false,"error":"System care is not available in this build"})");
  auto window = panel();
  ASSERT_TRUE(window);
  wait_panel(*window, "Setup: 2 of 2");
  Shell::instance().emit("setup-reboot-required", json::object());
  const char* dialog = "(() => { const d = document.querySelector('.td-rb'); return d ? d.innerText : ''; })()";
  EXPECT_NE(wait_text(*window, dialog, [](const std::string& v) { return !v.empty(); })
                .find("Windows must restart to finish enabling WSL2. Tessaren resumes automatically."),
            std::string::npos);
  ASSERT_TRUE(click(*window, ".td-rb button", "Reboot now"));
  const std::string failed = wait_text(*window, dialog, [](const std::string& v) {
    return v.find("please restart Windows manually") != std::string::npos;
  });
  EXPECT_NE(failed.find("Restart could not be triggered automatically, please restart Windows manually to continue setup."),
            std::string::npos)
      << failed;
  // Looks through all requests for both calls; their order is not checked. The space after each
  // path makes the match cover the whole path and not just its beginning.
  bool nonce = false, reboot = false;
  for (const auto& r : server.requests()) {
    nonce |= r.line.starts_with("GET /system/nonce ");
    reboot |= r.line.starts_with("POST /system/reboot ");
  }
  EXPECT_TRUE(nonce);
  EXPECT_TRUE(reboot);
  // The user keeps the buttons: the restart did not happen.
  ASSERT_TRUE(pump_until([&] { return click(*window, ".td-rb button", "Pause"); }));
  EXPECT_NE(wait_text(*window, "document.body.innerText", [](const std::string& v) {
              return v.find("Reboot is paused.") != std::string::npos;
            }).find("Reboot is paused."),
            std::string::npos);
}

TEST_F(SetupPagesTest, ZoomBubbleShowsTheLevelAndGoesAfterTwoSeconds) {
  auto window = open("/");
  ASSERT_TRUE(window);
  ASSERT_TRUE(pump_until([&] { return eval(*window, "typeof window.__tdSetSetupPanel") == json("function"); }));
  // What the main window's Ctrl+plus runs in the page.
  ASSERT_TRUE(eval(*window, "window.__tdZoom = 1.1; window.dispatchEvent(new CustomEvent('td-zoom', {detail: 1.1})); 1"));
  const char* bubble =
      "(() => { const z = document.querySelector('[data-part=zoom-indicator]'); return z ? z.innerText : ''; })()";
  const auto shown = Clock::now();
  // The zoom level is a factor, so 1.1 reads as 110%.
  EXPECT_NE(wait_text(*window, bubble, [](const std::string& v) { return v.find("110%") != std::string::npos; }).find("110%"),
            std::string::npos);
  ASSERT_TRUE(pump_until([&] { return eval(*window, bubble) == json(""); }));
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - shown).count(), 2000);
}

TEST_F(SetupPagesTest, FirstRunStatusFollowsTheStepProgress) {
  // The step's id is also the key in the phase names below, which is how the page finds the
  // sentence for it.
  steps.push_back(step_row("ensure-workspace", "pending"));
  scripted["get_setup_phase_names"] = [](const json&) -> Scripted {
    return json{{"ensure-workspace", "Building your workspace, the Linux computer your AIs work in"}};
  };
  scripted["velk_session_local"] = [](const json&) -> Scripted { return json{{"present", true}, {"stamp", 1}}; };
  scripted["get_halt_banner"] = [](const json&) -> Scripted { return nullptr; };
  auto window = open("/first-run");
  ASSERT_TRUE(window);
  const char* status = "(() => { const s = document.querySelector('[role=status]'); return s ? s.innerText : ''; })()";
  EXPECT_EQ(wait_text(*window, status, [](const std::string& v) { return !v.empty(); }), "Preparing your workspace…");
  EXPECT_EQ(*eval(*window, "document.querySelector('h1').innerText"), "Velk Tessaren");
  // The event below is sent once and not repeated, so the page gets a moment to be ready for it.
  page_clock(*window, 200);
  Shell::instance().emit("install-step-progress",
                         {{"stepId", "ensure-workspace"}, {"status", "running"}, {"message", "→ unpacking the image"}, {"percent", 30}});
  // A running step shows its phase name; the event's own message about unpacking is not what the
  // status says.
  EXPECT_EQ(wait_text(*window, status, [](const std::string& v) { return v.starts_with("Building"); }),
            "Building your workspace, the Linux computer your AIs work in");
  Shell::instance().emit("install-step-progress",
                         {{"stepId", "ensure-workspace"}, {"status", "failed"}, {"message", "The image did not verify."}});
  // A failed step shows the event's message in place of the phase name.
  EXPECT_EQ(wait_text(*window, status, [](const std::string& v) { return v.starts_with("The image"); }),
            "The image did not verify.");
  const std::string body = wait_text(*window, "document.body.innerText", [](const std::string& v) {
    return v.find("Run setup again") != std::string::npos;
  });
  EXPECT_NE(body.find("Continue anyway"), std::string::npos) << body;
  EXPECT_NE(body.find("Report this problem"), std::string::npos) << body;
}

// Figures, not checks: run on demand with --gtest_also_run_disabled_tests.
TEST_F(SetupPagesTest, DISABLED_ProgressEmitToRowUpdateMedianOfFifty) {
  steps.push_back(step_row("live", "running"));
  auto window = panel();
  ASSERT_TRUE(window);
  wait_panel(*window, "Setup: 0 of 1");
  expand(*window);
  wait_panel(*window, "Running");
  std::vector<double> ms;
  for (int i = 0; i < 50; ++i) {
    // A new text each round, so the message left from the round before cannot end the wait early.
    const std::string text = "probe " + std::to_string(i);
    const auto start = Clock::now();
    Shell::instance().emit("install-step-progress", {{"stepId", "live"}, {"message", text}, {"percent", i}});
    ASSERT_TRUE(pump_until([&] {
      auto v = eval(*window, "document.querySelector('.td-sp-msg')?.textContent === " + json(text).dump());
      return v && *v == true;
    }));
    // The sample includes the scripts that poll for the text, so it is an upper limit on the time
    // the row took to change.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // A failed wait leaves the test earlier, so there are 50 sorted samples here: index 25 is the
  // upper of the two middle ones, the first is the shortest and the last the longest.
  std::printf("install-step-progress emit to row update: median %.1f ms, min %.1f ms, max %.1f ms (50 samples)\n",
              ms[25], ms.front(), ms.back());
}

TEST_F(SetupPagesTest, DISABLED_MainThreadTimeOfOnePollWithTenStepsAndTwoHundredLines) {
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "output line " + std::to_string(i) + " of the running step\n";
  // s1 to s4 are done, s5 is running with the 200 lines as its output, and the rest are pending.
  for (int i = 1; i <= 10; ++i) steps.push_back(step_row("s" + std::to_string(i), i < 5 ? "done" : i == 5 ? "running" : "pending", i == 5 ? lines : ""));
  auto window = panel();
  ASSERT_TRUE(window);
  wait_panel(*window, "Setup: 1 of 2");
  expand(*window);
  wait_panel(*window, "Running");
  // The page's own measure: the longest gap between two 1 ms ticks over 20 polls; the polls are
  // the only work the idle page does, so a gap is one poll's main-thread time (plus a tick).
  ASSERT_TRUE(eval(*window, "window.__gaps = []; let last = performance.now(); window.__tick = setInterval(() => {"
                            " const now = performance.now(); window.__gaps.push(now - last); last = now; }, 1); 1"));
  int polls = 0;
  for (int i = 0; i < 20; ++i) {
    // Counted before the row changes, so the wait below ends only with a poll that comes after
    // this point.
    const auto before = std::count(invoked.begin(), invoked.end(), "get_setup_steps");
    // Each poll sees one line more, so every poll replaces the live list.
    lines += "more\n";
    // Index 4 is s5, the running step.
    steps[4]["state"]["output"] = lines;
    ASSERT_TRUE(pump_until([&] { return std::count(invoked.begin(), invoked.end(), "get_setup_steps") > before; }));
    ++polls;
  }
  // The last poll has only been asked for at this point; the pause lets the page draw its answer
  // while the ticks are still being recorded.
  page_clock(*window, 50);
  // Drops the first five gaps, then sorts by number, since a plain sort would compare them as
  // text. With 1000 gaps left, p99 is index 990, the median index 500 and the maximum index 999.
  auto gaps = eval(*window, "(() => { clearInterval(window.__tick); const g = window.__gaps.slice(5).sort((a, b) => a - b);"
                            " return JSON.stringify({max: g[g.length - 1], p99: g[Math.floor(g.length * 0.99)], median: g[g.length >> 1]}); })()");
  ASSERT_TRUE(gaps && gaps->is_string());
  std::printf("main-thread time of one poll (10 steps, 200+ lines), longest tick gap over %d polls: %s ms\n", polls,
              gaps->get<std::string>().c_str());
}

}  // namespace
}  // namespace td::shell
