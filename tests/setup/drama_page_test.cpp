// Set-up's banners in a real web view: a fixture main page in the "td" window records the events
// the native side sends, and the banner scripts build, replace and take down the banner element
// in it. Needs a display (the test script runs the tests under xvfb-run).

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "cascade_fixture.h"
#include "base/port_config.h"
#include "shell/asset_table.h"
#include "shell/main_loop_test_support.h"
#include "shell/origins.h"
#include "shell/shell.h"
#include "shell/window.h"
#include "support/loopback_responder.h"
#include "support/requirement.h"

namespace td::setup {
namespace testing {
// Declared outside the unnamed namespace so that it has external linkage and can be defined in
// another source file.
const shell::AssetTable& drama_page_assets();
}  // namespace testing

namespace {

using namespace std::chrono_literals;
using testing::CascadeTest;
using testing::Try;

class DramaPage : public CascadeTest {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts as none, since no window could be opened with it either.
    if (!display || !*display) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
    auto& shell = shell::Shell::instance();
    // The shell is one object for the whole process. The first test to get here initialises it,
    // and later tests reuse it and only create a new window.
    if (!shell.initialized()) {
      shell::ShellOptions options;
      options.data_dir = root_ / "EBWebView";
      options.cache_dir = root_ / "WebKitCache";
      options.assets = &testing::drama_page_assets();
      ASSERT_TRUE(shell.init(options));
    }
    shell::WindowOptions options;
    options.label = "td";
    options.url = shell::app_url("/index.html");
    options.title = "td";
    auto window = shell.create_window(options);
    ASSERT_TRUE(window) << window.error();
    window_ = *window;
    // Events sent before the page listens would be missing from its record, so no test body starts
    // until the page reports that it is ready.
    ASSERT_TRUE(test::pump_until([&] { return page("String(window.__listening)") == "true"; }));
    // Replaces the fixture's handle with one for the real shell, so that events and scripts reach
    // the window just created.
    app_ = shell::make_app_shell();
    // The sign-in watchers the banners start find nothing listening on the control port.
    std::uint16_t closed = 0;
    { test::LoopbackResponder gone([](const std::string&) { return std::nullopt; }); closed = gone.port(); }
    // The responder's inner scope has ended by now, so its port number is known but nothing
    // listens on it any more.
    base::PortConfig ports;
    ports.control = closed;
    (void)ports.save();
    // The watchers the banners start ask once.
    pauses_.watcher_polls = 1;
  }

  void TearDown() override {
    // Clearing the active flag comes first because it tells the watcher to stop; the wait then
    // lets it finish before the windows are destroyed. Both need the main loop to keep turning.
    claude_drama_active().store(false);
    test::pump_until([] { return !claude_drama_watcher().load(); }, std::chrono::seconds(10));
    auto& shell = shell::Shell::instance();
    for (const auto& label : shell.window_labels()) shell.window(label)->destroy();
    test::pump_until([&] { return shell.window_labels().empty(); }, std::chrono::seconds(5));
  }

  // Runs a task on the run time while this (the main) thread turns the main loop.
  template <class T>
  T drive(boost::asio::awaitable<T> task) {
    // Blocking on the future straight away would stop the main loop, which the task may need in
    // order to finish. So the loop is turned until the future is ready, and get() then returns the
    // value or rethrows the task's exception.
    auto done = boost::asio::co_spawn(base::task_executor(), std::move(task), boost::asio::use_future);
    EXPECT_TRUE(test::pump_until([&] { return done.wait_for(0s) == std::future_status::ready; }));
    return done.get();
  }

  // The page's answer to an expression, as text.
  std::string page(const std::string& expression) {
    // The answer arrives through a callback while the main loop turns. String() makes every value
    // text, so true comes back as "true" and a missing variable as "undefined"; a failed
    // evaluation gives an empty string.
    std::optional<shell::EvalResult> result;
    window_->eval("String(" + expression + ")", [&](shell::EvalResult r) { result = std::move(r); });
    EXPECT_TRUE(test::pump_until([&] { return result.has_value(); }));
    return result && *result && (*result)->is_string() ? (*result)->get<std::string>() : std::string();
  }
  nlohmann::json page_json(const std::string& expression) {
    // Parsing without exceptions turns an unusable answer into a discarded value, which is not an
    // object. That lets banner_when simply probe again.
    return nlohmann::json::parse(page("JSON.stringify(" + expression + ")"), nullptr, false);
  }
  // The banner as the page shows it.
  nlohmann::json banner() {
    return page_json(R"((() => {
      const all = document.querySelectorAll('#tessaren-setup-drama');
      const el = all[0];
      if (!el) return {count: 0};
      return {count: all.length, title: el.children[0].textContent, message: el.children[1].textContent,
              markup: el.querySelectorAll('b, i, script').length, pre: el.children[1].style.whiteSpace,
              keyframes: document.querySelectorAll('#td-drama-kf').length, z: el.style.zIndex,
              close: Array.from(el.querySelectorAll('span')).filter((s) => s.textContent === '\u00d7').length,
              pulse: el.style.animationName || ''};
    })())");
  }
  // Waits until the page's banner satisfies the test.
  nlohmann::json banner_when(const std::function<bool(const nlohmann::json&)>& ready) {
    // The last probe is returned even if the time runs out, so a failing check shows what the page
    // really had.
    nlohmann::json now;
    // While the page loads the probe may answer something other than the banner's record.
    test::pump_until([&] { return (now = banner()).is_object() && ready(now); }, std::chrono::seconds(20));
    return now;
  }
  // Keeps the order in which the page received the events, so tests can pick one by its index.
  std::vector<nlohmann::json> page_events(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& e : page_json("window.__events")) {
      if (e.value("name", "") == name) out.push_back(e["payload"]);
    }
    return out;
  }

  std::shared_ptr<shell::Window> window_;
};

TEST_F(DramaPage, OneBannerAtATimeShownAsTextAndTakenDown) {
  drive(show_drama(app_, "error", "first"));
  // Quotes, a backslash, a newline and a script element: each could break the banner script or run
  // in the page if the message were not escaped and shown as text.
  const std::string message = "Line <b>one</b> & \"two\" \\ <script>window.__owned = 1</script>\nline two";
  drive(show_drama(app_, "error", message));
  // Waits for the message and not for a count of 1, because the first banner would satisfy that
  // count already.
  nlohmann::json shown = banner_when([&](const nlohmann::json& b) { return b.value("message", "") == message; });
  EXPECT_EQ(shown["count"], 1);
  EXPECT_EQ(shown["title"], "Setup stopped");
  EXPECT_EQ(shown["markup"], 0);
  // With pre-wrap the newline in the message shows as a line break.
  EXPECT_EQ(shown["pre"], "pre-wrap");
  EXPECT_EQ(shown["z"], "2147483647");
  EXPECT_EQ(shown["close"], 1);
  EXPECT_EQ(shown["pulse"], "tdDrama");
  // The script inside the message never ran, or this variable would exist.
  EXPECT_EQ(page("typeof window.__owned"), "undefined");

  // A level that is not known falls back to the "Heads up" title.
  drive(show_drama(app_, "whatever", "for your information"));
  shown = banner_when([](const nlohmann::json& b) { return b.value("title", "") == "Heads up"; });
  EXPECT_EQ(shown["count"], 1);
  // Three banners have been shown by now, yet the animation's style element was added only once.
  EXPECT_EQ(shown["keyframes"], 1);

  // The close mark takes it down.
  page("document.querySelector('#tessaren-setup-drama span').click()");
  EXPECT_EQ(banner_when([](const nlohmann::json& b) { return b.value("count", -1) == 0; })["count"], 0);

  drive(show_drama(app_, "warn", "needs you"));
  EXPECT_EQ(banner_when([](const nlohmann::json& b) { return b.value("count", -1) == 1; })["title"], "Action needed");
  drive(clear_drama(app_));
  EXPECT_EQ(banner_when([](const nlohmann::json& b) { return b.value("count", -1) == 0; })["count"], 0);

  // The page heard every banner as its document.
  const auto documents = page_events("setup-banner");
  // Four banners and one clear make five documents; closing a banner with its mark sends none.
  // Index 1 is the message with markup and index 4 the clear.
  ASSERT_EQ(documents.size(), 5u);
  EXPECT_EQ(documents[1], nlohmann::json({{"level", "error"}, {"message", message}}));
  EXPECT_EQ(documents[4]["clear_blocked"], true);
}

TEST_F(DramaPage, TheClaudeBannerRetriesOnceAndTheWaitingBannerCannotBeClosed) {
  drive(show_claude_cli_auth_prompt(app_, "Press Authorize in your browser", pacing()));
  nlohmann::json shown = banner_when([](const nlohmann::json& b) { return b.value("count", -1) == 1; });
  EXPECT_EQ(shown["title"], "Finish signing in to Claude");
  EXPECT_EQ(shown["pulse"], "");
  // Two clicks in a row within one script: the first disables the button, so the second has no
  // effect and a single retry action is recorded below.
  const auto pressed = page_json(R"((() => {
    const b = document.querySelector('#tessaren-setup-drama button');
    b.click();
    b.click();
    return {text: b.textContent, disabled: b.disabled, opacity: b.style.opacity};
  })())");
  EXPECT_EQ(pressed, nlohmann::json({{"disabled", true}, {"opacity", "0.55"}, {"text", "Opening a fresh Claude sign-in..."}}));
  EXPECT_EQ(page_json("window.__authActions"), nlohmann::json::parse(R"([{"action":"retry"}])"));

  drive(show_auth_waiting_banner(app_, "Waiting for your sign-in", "Finish it in the browser", pacing()));
  // Waits for the title, because the Claude banner still on the page also gives a count of 1.
  shown = banner_when([](const nlohmann::json& b) { return b.value("title", "") == "Waiting for your sign-in"; });
  EXPECT_EQ(shown["count"], 1);
  // No close mark is offered while the sign-in is awaited, unlike on the error banner in the test
  // above.
  EXPECT_EQ(shown["close"], 0);
  EXPECT_EQ(shown["pulse"], "tdDrama");
}

TEST_F(DramaPage, ASetUpRunReachesTheMainPage) {
  // Too little disk and no machine: the halt before any step.
  machine = false;
  // The part before the colon is a code: the banner shows only the text after it, and the document
  // sent to the page carries a title and retry label of its own.
  disk = std::unexpected(std::string("disk-almost-full: The disk holding / has 1.0 GB free. Free up space."));
  const nlohmann::json halted = drive(run_all_wsl(app_, false, pacing()));
  EXPECT_EQ(halted["halted_before_steps"], true);
  nlohmann::json shown = banner_when([](const nlohmann::json& b) { return b.value("count", -1) == 1; });
  EXPECT_EQ(shown["title"], "Setup stopped");
  EXPECT_EQ(shown["message"], "The disk holding / has 1.0 GB free. Free up space.");
  ASSERT_TRUE(test::pump_until([&] { return page_events("setup-banner").size() == 2; }));
  const auto halt = page_events("setup-banner")[1];
  EXPECT_EQ(halt["title"], "Your drive is almost full");
  EXPECT_EQ(halt["retry_label"], "Check again");

  // A run whose step is quiet for a while and then fails: the page hears it working, then stopping.
  machine = true;
  // The scripted step stays quiet for 200 ms on each try, so a 50 ms tick leaves room for several
  // "still working" lines. They say 0s because less than a second has passed.
  pauses_.watchdog_tick = 50ms;
  // Marks the two steps before os-baseline as done, so the run goes straight to the scripted one.
  store_all({"ensure-workspace", "wait-codeserver"}, "done");
  script("os-baseline", [](int) { return Try{{"Checking the OS baseline", "  ✗ apt is locked"}, false, 200ms}; });
  const nlohmann::json failed = drive(run_all_wsl(app_, false, pacing()));
  // The step is tried three times, as the count of its error line below shows, but it counts as
  // one failed step.
  EXPECT_EQ(failed["failed"], 1);
  shown = banner_when([](const nlohmann::json& b) { return b.value("message", "").starts_with("Something went wrong"); });
  EXPECT_EQ(shown["count"], 1);
  std::vector<std::string> lines;
  ASSERT_TRUE(test::pump_until([&] {
    // Each probe reads the page's whole record again, so lines from the probe before must go or
    // they would be counted twice.
    lines.clear();
    for (const auto& p : page_events("install-step-progress")) {
      if (p.value("stepId", "") == "os-baseline") lines.push_back(p.value("message", ""));
    }
    return lines.size() >= 8;
  })) << nlohmann::json(lines).dump();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "    … still working on “OS baseline packages”, 0s elapsed (TD is alive, just busy)…") >= 3,
            true)
      << nlohmann::json(lines).dump();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  ✗ apt is locked"), 3);
}

}  // namespace
}  // namespace td::setup
