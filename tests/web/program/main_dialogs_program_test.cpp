// The real program under a display, signed in to the cloud stand-in: a link no app on the
// computer opens lights the title bar's bell, whose panel lists that toast; the workspace
// lifecycle card follows the page-wide lifecycle event; the Velk menu opens the Doctor.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "integration/program_log.h"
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

// These probes are single expressions because page_value wraps its script in JSON.stringify(...).
// Each yields a value even when its element is missing: false here, '' from the three functions
// below, so a poll can run before the page has drawn anything.
constexpr const char* kDot = "!!document.querySelector('button[aria-label=Notifications] [aria-label=\"New notifications\"]')";
constexpr const char* kPanel =
    "(() => { const p = document.querySelector('[aria-label=\"Recent notifications\"]'); return p ? p.innerText : ''; })()";
constexpr const char* kCard =
    "(() => { const c = document.querySelector('[data-part=lifecycle-card]'); return c ? c.innerText : ''; })()";
constexpr const char* kDoctor =
    "(() => { const d = document.querySelector('[aria-label=\"Workspace Doctor\"]'); return d ? d.innerText : ''; })()";

// page_value returns null when the call fails, and that becomes "" here, so a poll searching the
// text just tries again.
std::string text(const json& v) { return v.is_string() ? v.get<std::string>() : ""; }

// One program process serves all three parts in turn, and the bell panel and the card are each
// dismissed before the next part starts. ASSERT guards the steps that later ones depend on; EXPECT
// lets the rest go on.
TEST(ProgramMainDialogsTest, BellLifecycleCardAndDoctor) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "needs a display (the test script runs the tests under xvfb-run)";
  AppHome home;
  test::FakeCloud cloud(home.root());
  // The same token, S1, goes into the session file below; the two have to agree.
  cloud.hook("session", {{"token", "S1"}});
  std::filesystem::create_directories(home.config());
  // Each temporary stream closes at the end of its statement, so both files are complete on disk
  // before the program starts.
  std::ofstream(home.config() / "cloud.json") << "{\"api_base\": \"" << cloud.base_url() << "\"}";
  std::ofstream(home.config() / "tessaren-session.txt") << "S1";
  AppProcess app(home, {}, {{"TD_TEST_CLOUD_HTTP", "1"}}, TD_APP_BINARY);
  const int port = testing_support::announced_control_port(home, std::chrono::seconds(90));
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Waits for the bell button itself, since an announced port does not mean that the page has been
  // drawn.
  ASSERT_TRUE(eventually([&] { return page_value(base, "!!document.querySelector('button[aria-label=Notifications]')") == true; }))
      << logs_of(home);

  // A link no app here opens: its toast lands in the history and the bell shows news.
  ASSERT_TRUE(eventually([&] {
    // Repeated on each outer try, so the link may be followed more than once; its own result is
    // ignored.
    page_value(base, "(location.href = 'sms:+15550100', 1)");
    // The short limit leaves the outer 90 seconds room for further tries; the default would spend
    // them all on the first.
    return eventually([&] { return page_value(base, kDot) == true; }, std::chrono::seconds(5));
  })) << logs_of(home);
  // click() returns undefined, which JSON.stringify does not turn into text, so ", 1" supplies a
  // number. A missing button throws instead, and no number comes back.
  ASSERT_TRUE(page_value(base, "(document.querySelector('button[aria-label=Notifications]').click(), 1)").is_number());
  std::string panel;
  ASSERT_TRUE(eventually([&] {
    // Kept outside the lambda so that a timeout prints the last text seen.
    panel = text(page_value(base, kPanel));
    return panel.find("sms:") != std::string::npos;
  })) << panel;
  EXPECT_NE(panel.find("Toast"), std::string::npos) << panel;
  EXPECT_NE(panel.find("This machine"), std::string::npos) << panel;
  EXPECT_NE(panel.find("No phone or messaging app on this computer handles sms: links"), std::string::npos) << panel;
  // Opening the panel clears the dot. A failed call gives null, which does not equal false.
  EXPECT_EQ(page_value(base, kDot), false);
  ASSERT_TRUE(page_value(base, "(window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})), 1)").is_number());
  EXPECT_TRUE(eventually([&] { return text(page_value(base, kPanel)).empty(); }));

  // The lifecycle card keeps a failed restart's log across hiding and showing.
  const std::string send = "(window.dispatchEvent(new CustomEvent('tessaren-container-lifecycle', {detail: ";
  // `send` stops after "detail: ", so each use adds the detail object and then the closing
  // brackets.
  ASSERT_TRUE(page_value(base, send + R"({action: 'restart'}})), 1))").is_number());
  ASSERT_TRUE(page_value(base, send + R"({action: 'step', step: 'Stopping workspace'}})), 1))").is_number());
  ASSERT_TRUE(page_value(base, send + R"({action: 'error', message: 'boom'}})), 1))").is_number());
  std::string card;
  ASSERT_TRUE(eventually([&] {
    card = text(page_value(base, kCard));
    return card.find("✗ Error: boom") != std::string::npos;
  })) << card;
  EXPECT_NE(card.find("Restart Failed"), std::string::npos) << card;
  // A step is logged indented by two spaces with "..." added: 'Stopping workspace' becomes "
  // Stopping workspace...".
  EXPECT_NE(card.find("=== Workspace Restart ===\n  Stopping workspace..."), std::string::npos) << card;
  ASSERT_TRUE(page_value(base, "(window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})), 1)").is_number());
  EXPECT_TRUE(eventually([&] { return text(page_value(base, kCard)).empty(); }));
  // 'show' carries no message, so the failed title seen next must come from state kept while the
  // card was hidden.
  ASSERT_TRUE(page_value(base, send + R"({action: 'show'}})), 1))").is_number());
  EXPECT_TRUE(eventually([&] { return text(page_value(base, kCard)).find("Restart Failed") != std::string::npos; }));
  ASSERT_TRUE(page_value(base, "(document.querySelector('[data-part=lifecycle-card] button[aria-label=Close]').click(), 1)").is_number());

  // The Doctor from the Velk menu: failing rows, or the route's own word that it is not built.
  ASSERT_TRUE(page_value(base, "(document.querySelector('button[title=Menu]').click(), 1)").is_number());
  ASSERT_TRUE(eventually([&] {
    // Finds and clicks in one script, and polling ends at the first true, so the item is clicked
    // once, as soon as the menu has drawn it.
    return page_value(base, "(() => { const b = [...document.querySelectorAll('[role=menuitem]')].find((e) => "
                            "e.textContent.trim() === 'Doctor...'); if (b) b.click(); return !!b; })()") == true;
  }));
  std::string doctor;
  ASSERT_TRUE(eventually([&] {
    doctor = text(page_value(base, kDoctor));
    // Either wording ends the wait; the two checks below hold for both.
    return doctor.find("not available in this build") != std::string::npos || doctor.find("checks failing.") != std::string::npos;
  })) << doctor;
  EXPECT_EQ(doctor.find("All 0 checks pass"), std::string::npos) << doctor;
  EXPECT_NE(doctor.find("Fix problems"), std::string::npos) << doctor;
}

}  // namespace
}  // namespace td::web
