// The standalone windows' tab registry, the pages' data, the key chords and settings sections as
// tables; the signed-in wiki links against the HTTPS wiki stand-in through POST /tbw/open; the
// routes' events through a recording application.

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "control/dispatch_harness.h"
#include "shell/recording_app_shell.h"
#include "support/test_clock.h"
#include "windows/desk/desk.h"
#include "windows/desk/page_commands.h"
#include "core/windows/tab_registry.h"
#include "core/windows/wiki_links.h"
#include "core/windows/window_pages.h"
#include "core/windows/windows.h"
#include "workspace/wiki_standin.h"

namespace td::windows {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The registry is reached through free functions keyed by window label, so each test uses labels
// of its own to keep clear of tabs left by another. Ids count from zero per window, and the first
// tab added is active without being activated.
TEST(TabRegistryTest, IdsActiveTabAndRemovalFollowTheStrip) {
  const std::string w = "tbw-registry-1";
  EXPECT_EQ(tbw_tab_add(w, "https://a/"), 0u);
  EXPECT_EQ(tbw_tab_add(w, "https://b/"), 1u);
  EXPECT_EQ(tbw_tab_add(w, "https://c/"), 2u);
  EXPECT_EQ(tbw_active_tab(w), 0u);
  tbw_tab_activate(w, 1);
  tbw_tab_activate(w, 9);  // no such tab: nothing changes
  EXPECT_EQ(tbw_active_tab(w), 1u);
  // Without a tab id the address is that of the active tab, here tab 1.
  EXPECT_EQ(tbw_get_url(w), "https://b/");
  // Removing the active middle tab makes the first one active, not a neighbour.
  EXPECT_EQ(tbw_tab_remove(w, 1), 2u);
  // The return value of a removal is the number of tabs left: 2 here, then 1, then 0. Activation
  // moves only when the active tab itself is removed.
  EXPECT_EQ(tbw_active_tab(w), 0u);
  // Removing an inactive tab leaves the active one.
  tbw_tab_activate(w, 2);
  EXPECT_EQ(tbw_tab_remove(w, 0), 1u);
  // Ids are not positions. Tab 2 is now alone in the strip and still answers to 2.
  EXPECT_EQ(tbw_active_tab(w), 2u);
  EXPECT_EQ(tbw_tab_remove(w, 2), 0u);
  // Removing the last tab erases the window's entry, so the snapshot and the address come back
  // empty while the count reads as zero.
  EXPECT_FALSE(tbw_tabs_snapshot(w));
  EXPECT_EQ(tbw_tab_count(w), 0u);
  EXPECT_FALSE(tbw_get_url(w));
  // The entry went with its last tab: ids start again.
  EXPECT_EQ(tbw_tab_add(w, "https://d/"), 0u);
  // An unknown window answers 0, the same as a window that has just lost its last tab, so a caller
  // cannot tell the two apart by this number.
  EXPECT_EQ(tbw_tab_remove("tbw-unknown", 0), 0u);
}

// Title and icon describe the page at one address, so they must be dropped once the tab's address
// changes; otherwise a new page would show the old page's name.
TEST(TabRegistryTest, TitlesAndIconsBelongToTheirAddress) {
  const std::string w = "tbw-registry-2";
  tbw_tab_add(w, "https://a/");
  tbw_set_title(w, 0, "  Page  ");
  tbw_set_title(w, 0, "   ");  // blank: nothing
  tbw_set_favicon(w, 0, "");    // empty: nothing
  // Titles are trimmed before they are stored, but an icon address is kept exactly as given,
  // leading blank included.
  tbw_set_favicon(w, 0, " https://a/i.png");
  auto tab = tbw_tabs_snapshot(w)->tabs.at(0);
  EXPECT_EQ(tab.title, "Page");
  EXPECT_EQ(tab.favicon, " https://a/i.png");
  // Setting the address the tab already has is not a change, so the title survives.
  tbw_set_url(w, 0, "https://a/");
  EXPECT_EQ(tbw_tabs_snapshot(w)->tabs.at(0).title, "Page");
  tbw_set_url(w, 0, "https://a/#x");
  tab = tbw_tabs_snapshot(w)->tabs.at(0);
  EXPECT_EQ(tab.url, "https://a/#x");
  EXPECT_EQ(tab.title, "");
  EXPECT_EQ(tab.favicon, "");
  EXPECT_EQ(tab_json(tab), json({{"favicon", ""}, {"id", 0}, {"title", ""}, {"url", "https://a/#x"}}));
}

// A call that answers true also starts the interval for that label, so asking is itself the claim:
// the second call within the hour gets false. Callers should ask once per capture and act on the
// answer.
TEST(TabRegistryTest, CapturesAreThrottledPerWindow) {
  using namespace std::chrono_literals;
  test::TestClock clock;
  EXPECT_TRUE(tbw_favicon_capture_due("tbw-fav-1", clock, 1h));
  EXPECT_FALSE(tbw_favicon_capture_due("tbw-fav-1", clock, 1h));
  EXPECT_TRUE(tbw_favicon_capture_due("tbw-fav-2", clock, 1h));
  // With a zero interval the same window is due again, although the test has not moved its clock.
  EXPECT_TRUE(tbw_favicon_capture_due("tbw-fav-1", clock, 0ms));
}

TEST(TabRegistryTest, OnlyTheNewestClosedWindowsKeepTheirEntries) {
  // This window is older than the closed ones below. That it survives shows entries are dropped
  // for being closed longest, not for age.
  tbw_tab_add("tbw-closed-open", "https://open/");
  // The bound is inclusive on purpose: it closes one window more than the limit, so exactly the
  // first one falls out. With a limit of 2 it would close 0, 1 and 2 and lose 0.
  for (std::size_t i = 0; i <= kClosedWindowsKept; ++i) {
    const std::string label = "tbw-closed-" + std::to_string(i);
    tbw_tab_add(label, "https://x/");
    // The tip lives in a store apart from the tabs, and both must be emptied for a dropped window.
    tbw_set_tip(label, {"f", "t", "u"});
    tbw_window_closed(label);
  }
  // The oldest closed window is dropped from every store; the newer ones and open ones stay.
  EXPECT_FALSE(tbw_tabs_snapshot("tbw-closed-0"));
  EXPECT_FALSE(tbw_get_tip("tbw-closed-0"));
  EXPECT_TRUE(tbw_tabs_snapshot("tbw-closed-1"));
  EXPECT_TRUE(tbw_tabs_snapshot("tbw-closed-open"));
}

TEST(WindowPagesTest, DataCannotEndItsElement) {
  EXPECT_EQ(page_json({{"label", "</script>\"x&<b>"}}), R"({"label":"\u003c/script\u003e\"x\u0026\u003cb\u003e"})");
  EXPECT_EQ(page_json("é"), "\"\\u00e9\"");
  const std::string chrome = tbw_chrome_html("</script><img src=x onerror=alert(1)>");
  EXPECT_THAT(chrome, Not(HasSubstr("<img src=x")));
  // The placeholder must be gone from the finished page, which shows that the label was really
  // filled in and not just left out.
  EXPECT_THAT(chrome, Not(HasSubstr("__TD_CONFIG__")));
  EXPECT_THAT(console_page_html_inner("/logs/tail"), HasSubstr(R"("route":"/logs/tail")"));
}

// The last part between plus signs is the key, and the code is "Key" followed by that part in
// upper case. So "ctrl++" splits into "ctrl", "" and "", giving an empty key and the bare code
// "Key".
TEST(PageCommandsTest, KeyChordsReadTheirPartsExactly) {
  const struct {
    const char* keys;
    const char* key;
    const char* code;
    // Modifier words match in lower case only, so "Ctrl+a" sets no flag. A lone "ctrl" is both the
    // modifier and the key.
    bool ctrl, alt, shift;
  } cases[] = {
      {"ctrl+shift+a", "a", "KeyA", true, false, true},
      {"Ctrl+a", "a", "KeyA", false, false, false},
      {"ctrl", "ctrl", "KeyCTRL", true, false, false},
      {"a+", "", "Key", false, false, false},
      {"'", "'", "Key'", false, false, false},
      {"alt+Enter", "Enter", "KeyENTER", false, true, false},
      {"ctrl++", "", "Key", true, false, false},
  };
  for (const auto& c : cases) {
    const KeyChord chord = parse_key_chord(c.keys);
    EXPECT_EQ(chord.key, c.key) << c.keys;
    EXPECT_EQ(chord.code, c.code) << c.keys;
    EXPECT_EQ(chord.ctrl, c.ctrl) << c.keys;
    EXPECT_EQ(chord.alt, c.alt) << c.keys;
    EXPECT_EQ(chord.shift, c.shift) << c.keys;
  }
}

TEST(PageCommandsTest, SettingsSectionsAreStrictWords) {
  for (const char* ok : {"network", "a-b.c_1"}) EXPECT_TRUE(valid_settings_section(ok)) << ok;
  // Nothing is trimmed or repaired: " network" is refused although "network" is accepted, and so
  // is a letter outside ASCII.
  for (const char* bad : {"", " ", " network", "a/b", "ré", "a b"}) EXPECT_FALSE(valid_settings_section(bad)) << bad;
}

TEST(PageCommandsTest, ToolWindowsOpenOnceAndTheConsoleToggles) {
  // answer_command finds its handlers through this slot, so they must be installed before the
  // first command.
  base::ScopedInstall<PageCommands> commands(page_commands(), {.answer = answer_page_command, .run = run_page_command});
  auto app = std::make_shared<shell::RecordingAppShell>();
  // The command answers null at once. The window itself is asked for through the "tbw-open" event,
  // which the desktop side acts on.
  EXPECT_EQ(answer_command("open_settings_window", {{"section", "network"}}, app), json(nullptr));
  auto emits = app->calls_of("emit");
  ASSERT_EQ(emits.size(), 1u);
  EXPECT_EQ(emits[0].event, "tbw-open");
  EXPECT_EQ(emits[0].payload.value("label", ""), "settings-window");
  EXPECT_THAT(emits[0].payload.value("url", ""), HasSubstr("/settings-window?section=network"));
  EXPECT_EQ(emits[0].payload.value("width", 0), 880);
  // Open: brought forward, and only it hears the section; no second window is asked for.
  app->add_window("settings-window");
  answer_command("open_settings_window", {{"section", "network"}}, app);
  // A section that fails the word check is dropped: two commands, but one jump in the list below
  // and no further open event.
  answer_command("open_settings_window", {{"section", "a/b"}}, app);
  EXPECT_EQ(app->calls_of("emit").size(), 1u);
  const auto jumps = app->calls_of("emit_to");
  ASSERT_EQ(jumps.size(), 1u);
  EXPECT_EQ(jumps[0].label, "settings-window");
  EXPECT_EQ(jumps[0].payload, "network");

  EXPECT_EQ(answer_command("is_console_visible", json::object(), app), json(false));
  answer_command("toggle_console", {{"show", false}}, app);  // nothing to close
  EXPECT_TRUE(app->calls_of("close").empty());
  answer_command("toggle_console", {{"show", true}}, app);
  const auto console = app->calls_of("emit").back();
  EXPECT_EQ(console.payload.value("label", ""), "tbw-console");
  EXPECT_EQ(console.payload.value("chromeless", false), true);
  // The console leaves its width out of the event altogether, unlike the settings window, which
  // asks for 880.
  EXPECT_FALSE(console.payload.contains("width"));
  app->add_window("tbw-console");
  EXPECT_EQ(answer_command("is_console_visible", json::object(), app), json(true));
  answer_command("toggle_console", {{"show", false}}, app);
  EXPECT_EQ(app->calls_of("close").size(), 1u);
}

// The next path is what the browser should land on after signing in: scheme, host and fragment are
// cut off, the query stays, and an empty path becomes "/".
TEST(WikiLinksTest, NextPathsAndTheirEncoding) {
  EXPECT_EQ(next_path_of("https://wiki.velk.dev/page?a=1#frag"), "/page?a=1");
  EXPECT_EQ(next_path_of("https://wiki.velk.dev"), "/");
  EXPECT_EQ(with_next("https://w/auth/browser-session?t=1", "/page?a=1"),
            "https://w/auth/browser-session?t=1&next=%2Fpage%3Fa%3D1");
  // A link that already carries a next parameter is left as it is, so the service's own choice
  // wins. The root path adds nothing either.
  EXPECT_EQ(with_next("https://w/s?t=1&next=/x", "/page"), "https://w/s?t=1&next=/x");
  EXPECT_EQ(with_next("https://w/s?t=1", "/"), "https://w/s?t=1");
}

class SignedInLinks : public ::testing::Test {
 protected:
  SignedInLinks()
      : harness_(app_),
        wiki_(test::test_dir() / ("wiki-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))),
        settings_{.wiki_host = "127.0.0.1",
                  .forum_host = "forum.invalid",
                  .port = static_cast<std::uint16_t>(port_of(wiki_.base_url())),
                  .timeout = std::chrono::seconds(6),
                  .ca_file = wiki_.ca_file().string()} {
    install_window_routes({}, settings_);
  }
  ~SignedInLinks() override {
    install_window_routes({});
    std::filesystem::remove(base::dirs_path("tessaren-session.txt"));
  }

  static int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }
  json open(const std::string& url) { return harness_.post("/tbw/open", json{{"url", url}}.dump()).json(); }
  // Writes the token exactly as given, blanks included, so that tests can check how the reader
  // trims it.
  void session(const std::string& token) {
    std::filesystem::create_directories(base::dirs_path("tessaren-session.txt").parent_path());
    workspace::testing::write_file(base::dirs_path("tessaren-session.txt"), token);
  }

  static inline int counter_ = 0;
  std::shared_ptr<shell::RecordingAppShell> app_ = std::make_shared<shell::RecordingAppShell>();
  test::DispatchHarness harness_;
  workspace::testing::WikiStandIn wiki_;
  WikiLinkSettings settings_;
};

TEST_F(SignedInLinks, AWikiLinkOpensSignedInAndTheTokenStaysInTheHeader) {
  // The blanks and the line break must be trimmed before the token goes into the header, where a
  // line break would end the header line.
  session("  secret-token \n");
  wiki_.put("/api/auth/browser-session", R"({"data": {"logged_in_url": "https://127.0.0.1/auth/browser-session?t=1"}})");
  // The fragment must be missing both from the path sent to the service and from the one added to
  // the link: "/page?a=1#top" travels as "/page?a=1".
  const std::string page = wiki_.base_url() + "/page?a=1#top";
  const json opened = open(page);
  EXPECT_EQ(opened.value("url", ""), "https://127.0.0.1/auth/browser-session?t=1&next=%2Fpage%3Fa%3D1") << opened.dump();
  const std::string requests = wiki_.requests();
  EXPECT_THAT(requests, HasSubstr(R"("authorization": "Bearer secret-token")"));
  // The recorded body is itself a string inside JSON, hence the escaped quotes. The path is sent
  // plain here and percent-encoded only in the link.
  EXPECT_THAT(requests, HasSubstr(R"(\"next\":\"/page?a=1\")"));
  // The window is asked for with the signed-in link; the log never shows it.
  const auto emits = app_->calls_of("emit");
  ASSERT_FALSE(emits.empty());
  EXPECT_EQ(emits.back().event, "tbw-open");
  EXPECT_EQ(emits.back().payload.value("url", ""), opened.value("url", ""));
  EXPECT_THAT(test::log_text(), HasSubstr("[sso-login] 127.0.0.1 minted single-use login link for /page?a=1"));
  EXPECT_THAT(test::log_text(), Not(HasSubstr("browser-session?t=1")));
  EXPECT_THAT(test::log_text(), Not(HasSubstr("secret-token")));
}

// Signing in is a convenience: whatever goes wrong, the user still gets the page asked for. The
// cases that must not reach the service come first, since the request record has to be empty up to
// there.
TEST_F(SignedInLinks, EveryFailureOpensTheLinkAsGiven) {
  const std::string page = wiki_.base_url() + "/page";
  // No session: nothing is asked of the service.
  EXPECT_EQ(open(page).value("url", ""), page);
  session("   ");
  EXPECT_EQ(open(page).value("url", ""), page);
  EXPECT_EQ(wiki_.requests(), "");
  // From here on a token exists, so the cases below fall back for their own reasons and not for
  // lack of a session.
  session("token");
  // Already a sign-in link; another host; a link the service answers in the clear.
  EXPECT_EQ(open(wiki_.base_url() + "/auth/browser-sessionx").value("url", ""), wiki_.base_url() + "/auth/browser-sessionx");
  // The host is compared whole. This one merely ends with the wiki's host and must not be sent a
  // sign-in request.
  EXPECT_EQ(open("https://x127.0.0.1/p").value("url", ""), "https://x127.0.0.1/p");
  EXPECT_EQ(wiki_.requests(), "");
  // A signed-in link over plain HTTP would expose the login on the way, so it is discarded in
  // favour of the original address.
  wiki_.put("/api/auth/browser-session", R"({"url": "http://127.0.0.1/in-the-clear"})");
  EXPECT_EQ(open(page).value("url", ""), page);
  // A refusal is logged with its status and reason.
  wiki_.put("/api/auth/browser-session.status", "401");
  EXPECT_EQ(open(page).value("url", ""), page);
  EXPECT_THAT(test::log_text(), HasSubstr("[sso-login] 127.0.0.1 mint failed HTTP 401 Unauthorized for /page (opening logged out)"));
}

// Six posts raise five events: the fullscreen call without a label is still answered with ok but
// raises nothing.
TEST(WindowRoutesTest, RoutesRaiseTheDesktopSidesEvents) {
  install_window_routes({});
  auto app = std::make_shared<shell::RecordingAppShell>();
  test::DispatchHarness harness(app);
  EXPECT_EQ(harness.post("/tbw/nav", R"({"label": "tbw-1", "action": "close-tab"})").json(), json({{"ok", true}}));
  EXPECT_EQ(harness.post("/tbw/tooltip", R"({"label": "tbw-1", "show": true, "x": 12.5})").json(), json({{"ok", true}}));
  EXPECT_EQ(harness.post("/panel-webview/fullscreen", R"({"label": "panelwv-a", "on": true})").json(), json({{"ok", true}}));
  EXPECT_EQ(harness.post("/panel-webview/fullscreen", R"({"on": true})").json(), json({{"ok", true}}));
  harness.post("/tbw/chrome-toggle", R"({"label": "tbw-1"})");
  harness.post("/api-explorer/open");
  const auto emits = app->calls_of("emit");
  ASSERT_EQ(emits.size(), 5u);
  // Navigation fields missing from the request go out as null, so the receiver finds every key. A
  // missing tooltip coordinate becomes 0.0 instead.
  EXPECT_EQ(emits[0].payload, json({{"action", "close-tab"}, {"label", "tbw-1"}, {"tab", nullptr}, {"url", nullptr}}));
  EXPECT_EQ(emits[1].payload, json({{"action", "tip-show"}, {"label", "tbw-1"}, {"x", 12.5}, {"y", 0.0}}));
  EXPECT_EQ(emits[2].event, "panel-webview-fullscreen");
  EXPECT_EQ(emits[2].payload, json({{"label", "panelwv-a"}, {"on", true}}));
  EXPECT_EQ(emits[3].event, "tbw-chrome-toggle");
  EXPECT_EQ(emits[4].event, "api-explorer-open");

  // A window that is there closes; the registry keeps its tabs.
  app->add_window("tbw-42");
  tbw_tab_add("tbw-42", "https://a/");
  // With its icon known, the state read starts no page evaluation that would outlive the test.
  tbw_set_favicon("tbw-42", 0, "https://a/i.png");
  // The label is trimmed before the window is looked up, so " tbw-42 " closes tbw-42.
  const json closed = harness.post("/tbw/close", R"({"label": " tbw-42 "})").json();
  EXPECT_EQ(closed.value("ok", false), true);
  // The error key is present even on success; at() would throw if it were left out.
  EXPECT_TRUE(closed.at("error").is_null());
  EXPECT_EQ(app->calls_of("close").size(), 1u);
  EXPECT_EQ(harness.get("/tbw/state?label=tbw-42").json().at("tabs").size(), 1u);
  // Tasks spawned by the routes may still hold the application, so they must finish before the
  // test returns.
  EXPECT_TRUE(base::wait_for_spawned_tasks(std::chrono::seconds(60)));
}

}  // namespace
}  // namespace td::windows
