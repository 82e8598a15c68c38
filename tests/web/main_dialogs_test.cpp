// The main page's dialogs in a real WebKitGTK web view: the Doctor opened from the Velk menu
// against a control API whose Doctor is not built, the workspace lifecycle card tailing a
// scripted log, the notification bell holding a native toast, and the problem report dialog
// opened from the Velk menu and from a halted set-up panel (needs a display).

#include <string>

#include "web/built_pages_fixture.h"

namespace td::shell {
namespace {

using namespace td::shell::web_test;
using nlohmann::json;
using td::test::pump_until;

// Used both as the key of the scripted answer and as the prefix that requests_to() counts, so a
// request with a query string after the path still counts.
constexpr const char* kTailPath = "GET /logs/tail";

// Everything the page asks for is answered in two places: scripted holds the replies to the page's
// calls by name, server the HTTP replies by method and path. A test changes either one, or steps,
// before main_page() loads the page, so that the first questions already get the test's answers.
class MainDialogsTest : public BuiltPagesTest {
 protected:
  void SetUp() override {
    BuiltPagesTest::SetUp();
    // Reads steps when the page asks, not when SetUp runs, so a test can fill the list after
    // SetUp.
    scripted["get_setup_steps"] = [this](const json&) -> Scripted { return steps; };
    scripted["get_blocked_steps"] = [](const json&) -> Scripted { return json::array(); };
    // Keeps the arguments of each report for the test to compare, and answers with the address the
    // dialog is expected to show.
    scripted["report_problem"] = [this](const json& args) -> Scripted {
      reports_filed.push_back(args);
      return json{{"url", "https://wiki.example/velk/tessaren/issues/12"}, {"app", "Tessaren"}};
    };
    // The Doctor test waits for this error text word for word; change both together.
    server.set_answer("GET /doctor", R"({"ok":false,"error":"The Doctor is not available in this build"})");
  }

  // Gives null when the page could not be opened. A page that opens but never defines its set-up
  // function records a failure and still returns the window, so the rest of the test runs on.
  std::shared_ptr<Window> main_page() {
    auto window = open("/");
    if (!window) return nullptr;
    page_state(*window);
    EXPECT_TRUE(pump_until([&] { return eval(*window, "typeof window.__tdSetSetupPanel") == json("function"); }));
    return window;
  }

  // The selector goes through json().dump() to become a quoted script string, so selectors with
  // double quotes inside, such as an aria-label match, stay intact. A missing element, an empty
  // one and a failed script all give "".
  std::string text_of(Window& window, const std::string& selector) {
    auto v = eval(window, "(() => { const e = document.querySelector(" + json(selector).dump() +
                              "); return e ? e.innerText : ''; })()");
    return v && v->is_string() ? v->get<std::string>() : "";
  }
  // Does not fail the test itself: after a timeout it returns the last text seen, and the caller's
  // own check then fails and prints it.
  std::string wait_for(Window& window, const std::string& selector, const std::string& part) {
    std::string last;
    pump_until([&] {
      last = text_of(window, selector);
      return last.find(part) != std::string::npos;
    });
    return last;
  }
  // Matches the whole trimmed label, not a part of it. False means that nothing was clicked (no
  // such element, a disabled one, or a failed script), so it can be polled until the element is
  // there, and polling ends with the one click that worked.
  bool click(Window& window, const std::string& selector, const std::string& label) {
    auto v = eval(window, "(() => { const b = [...document.querySelectorAll(" + json(selector).dump() +
                              ")].find((e) => e.textContent.trim() === " + json(label).dump() +
                              "); if (!b || b.disabled) return false; b.click(); return true; })()");
    return v && *v == true;
  }
  // The items appear some time after the click on the button, hence the polling. A failed ASSERT
  // here leaves this helper but not the test that called it.
  void menu_item(Window& window, const std::string& label) {
    ASSERT_TRUE(eval(window, "document.querySelector('button[aria-label=Menu]').click(); 1"));
    ASSERT_TRUE(pump_until([&] { return click(window, "[aria-label=\"Velk menu\"] [role=menuitem]", label); }));
  }
  // A scripted key press, so the window needs no real keyboard focus. It starts at the focused
  // element and bubbles, which lets handlers on the dialog or the document see it.
  void escape(Window& window) {
    ASSERT_TRUE(eval(window, "(document.activeElement || document.body).dispatchEvent(new KeyboardEvent('keydown', "
                             "{key: 'Escape', bubbles: true, cancelable: true})); 1"));
  }
  // Counts over all the requests the server has recorded, not those since the last call.
  int requests_to(const std::string& start) {
    int n = 0;
    for (const auto& r : server.requests()) n += r.line.starts_with(start) ? 1 : 0;
    return n;
  }

  json steps = json::array();
  std::vector<json> reports_filed;
};

TEST_F(MainDialogsTest, DoctorFromTheVelkMenuNamesTheMissingRouteAndRunsOnItsFirstOpeningOnly) {
  auto window = main_page();
  ASSERT_TRUE(window);
  menu_item(*window, "Doctor...");
  const std::string text = wait_for(*window, "[aria-label=\"Workspace Doctor\"]", "The Doctor is not available in this build");
  EXPECT_NE(text.find("Doctor"), std::string::npos) << text;
  // A failed answer brings no checks, and an empty list must not be read as all of them passing.
  EXPECT_EQ(text.find("All 0 checks pass"), std::string::npos) << text;
  EXPECT_NE(text.find("Fix problems"), std::string::npos) << text;
  escape(*window);
  // The dialog has to be gone before it is opened again, or the next wait would match the text of
  // the first opening.
  ASSERT_TRUE(pump_until([&] { return eval(*window, "!document.querySelector('[aria-label=\"Workspace Doctor\"]')") == json(true); }));
  menu_item(*window, "Doctor...");
  wait_for(*window, "[aria-label=\"Workspace Doctor\"]", "The Doctor is not available in this build");
  // Still one request after two openings: the second shows the first answer again without asking.
  EXPECT_EQ(requests_to("GET /doctor"), 1);
}

TEST_F(MainDialogsTest, LifecycleCardShowsTheStepsAndTwelveOfThirtyTailedLines) {
  std::string chunk;
  // The time stamp at the start of each line is missing from the log expected below: the card
  // drops it and indents the rest.
  for (int i = 0; i < 30; ++i) chunk += "2026-01-01T00:00:" + std::to_string(i) + " [machine] booting " + std::to_string(i) + "\n";
  // Every poll gets this same answer until it is replaced further down. The first one sets the
  // place, and a later one supplies the lines.
  server.set_answer(kTailPath, json{{"offset", 0}, {"size", 4096}, {"data", chunk}}.dump());
  auto window = main_page();
  ASSERT_TRUE(window);
  const std::string send = "window.dispatchEvent(new CustomEvent('tessaren-container-lifecycle', {detail: %s})); 1";
  // Works on a fresh copy of send each time, so the %s is there again for the next event. The
  // dumped JSON is put in as a script object literal.
  auto dispatch = [&](const json& detail) {
    std::string script = send;
    script.replace(script.find("%s"), 2, detail.dump());
    ASSERT_TRUE(eval(*window, script));
  };
  dispatch({{"action", "restart"}});
  dispatch({{"action", "step"}, {"step", "Stopping workspace"}});
  // The check that follows has to read the log before another poll, because the same answer then
  // adds its lines.
  ASSERT_TRUE(pump_until([&] { return requests_to(kTailPath) >= 1; }));
  // The first answer carries the log's old end: it only sets the place.
  EXPECT_EQ(text_of(*window, "[data-part=lifecycle-card] pre"), "=== Workspace Restart ===\n  Stopping workspace...");
  const std::string log = wait_for(*window, "[data-part=lifecycle-card] pre", "booting 29");
  EXPECT_EQ(log.substr(0, log.find("booting 29") + 10),
            "=== Workspace Restart ===\n  Stopping workspace...\n    [machine] booting 18\n    [machine] booting 19\n"
            "    [machine] booting 20\n    [machine] booting 21\n    [machine] booting 22\n    [machine] booting 23\n"
            "    [machine] booting 24\n    [machine] booting 25\n    [machine] booting 26\n    [machine] booting 27\n"
            "    [machine] booting 28\n    [machine] booting 29");
  // From here the tail has nothing new, so what the card gains comes from the error event.
  server.set_answer(kTailPath, R"({"offset":4096,"size":4096,"data":""})");
  dispatch({{"action", "error"}, {"message", "boom"}});
  std::string card = wait_for(*window, "[data-part=lifecycle-card]", "✗ Error: boom");
  EXPECT_NE(card.find("Restart Failed"), std::string::npos) << card;
  escape(*window);
  ASSERT_TRUE(pump_until([&] { return eval(*window, "!document.querySelector('[data-part=lifecycle-card]')") == json(true); }));
  // Escape hid the card without dropping its contents: showing it again brings back the title, the
  // error and the log from its first line.
  dispatch({{"action", "show"}});
  card = wait_for(*window, "[data-part=lifecycle-card]", "Restart Failed");
  EXPECT_NE(card.find("  ✗ Error: boom"), std::string::npos) << card;
  EXPECT_NE(card.find("=== Workspace Restart ==="), std::string::npos) << card;
}

TEST_F(MainDialogsTest, BellLightsForANativeToastListsItAndClosesOnEscape) {
  auto window = main_page();
  ASSERT_TRUE(window);
  Shell::instance().emit("td-toast", {{"type", "warning"}, {"message", "No app on this computer opens <b>velkx:</b> links"}});
  ASSERT_TRUE(pump_until([&] {
    return eval(*window, "!!document.querySelector('button[aria-label=Notifications] [aria-label=\"New notifications\"]')") == json(true);
  }));
  // A scripted click does not move the focus, so the button is focused first; the last check
  // expects the focus to return to it.
  ASSERT_TRUE(eval(*window, "const b = document.querySelector('button[aria-label=Notifications]'); b.focus(); b.click(); 1"));
  const std::string panel = wait_for(*window, "[aria-label=\"Recent notifications\"]", "velkx:");
  EXPECT_NE(panel.find("Toast"), std::string::npos) << panel;
  EXPECT_NE(panel.find("This machine"), std::string::npos) << panel;
  // innerHTML gives the angle brackets of plain text as entities, so the bare tag here means that
  // the message's bold mark became an element.
  EXPECT_EQ(eval(*window, "document.querySelector('.td-bell-message').innerHTML"), json("No app on this computer opens <b>velkx:</b> links"));
  EXPECT_EQ(eval(*window, "!!document.querySelector('[aria-label=\"New notifications\"]')"), json(false));
  escape(*window);
  ASSERT_TRUE(pump_until([&] { return eval(*window, "!document.querySelector('[aria-label=\"Recent notifications\"]')") == json(true); }));
  EXPECT_EQ(eval(*window, "document.activeElement.getAttribute('aria-label')"), json("Notifications"));
}

TEST_F(MainDialogsTest, ReportDialogOpensFromTheVelkMenuAndFromAHaltedSetUpPanel) {
  // One failed step halts the set-up. Its label is what the report's title is later made from:
  // "Setup stopped at Editor".
  steps = json::array({{{"id", "s1"}, {"label", "Editor"}, {"description", "Installs the editor."}, {"can_rollback", false},
                        {"state", {{"status", "failed"}, {"output", "disk full"}}}}});
  auto window = main_page();
  ASSERT_TRUE(window);
  menu_item(*window, "Report a problem...");
  std::string dialog = wait_for(*window, "[data-part=problem-report]", "Which app were you using?");
  EXPECT_EQ(dialog.find("not available in this build"), std::string::npos) << dialog;
  ASSERT_TRUE(click(*window, "[data-part=problem-report] button", "Cancel"));

  ASSERT_TRUE(eval(*window, "window.dispatchEvent(new CustomEvent('td-show-setup')); 1"));
  // Each round first unfolds the panel if it is collapsed, then tries the button; the ?. makes the
  // unfolding a no-op when there is nothing to unfold.
  ASSERT_TRUE(pump_until([&] {
    eval(*window, "document.querySelector('.td-sp-collapsed')?.click(); 1");
    return click(*window, "[data-part=setup-panel] button", "Report this problem");
  }));
  dialog = wait_for(*window, "[data-part=problem-report]", "Send report");
  // Opened from the set-up panel, the dialog already knows the app (appName is "tessaren" below),
  // so it does not ask as it does from the menu.
  EXPECT_EQ(dialog.find("Which app were you using?"), std::string::npos) << dialog;
  EXPECT_EQ(eval(*window, "document.querySelector('[data-part=problem-report] input').value"), json("Setup stopped at Editor"));
  ASSERT_TRUE(click(*window, "[data-part=problem-report] button", "Send report"));
  dialog = wait_for(*window, "[data-part=problem-report]", "wiki.example/velk/tessaren/issues/12");
  EXPECT_NE(dialog.find("Filed as you on the Tessaren wiki page"), std::string::npos) << dialog;
  // One report, although the dialog was opened twice: the cancelled one filed nothing.
  ASSERT_EQ(reports_filed.size(), 1u);
  // Compares the whole object, so an added or missing argument fails as well as a changed one.
  EXPECT_EQ(reports_filed[0], (json{{"title", "Setup stopped at Editor"}, {"note", ""}, {"context", "setup"}, {"appName", "tessaren"}}));
}


// The project workspaces menu over a scripted checkout scan and the editor extension's streamed
// exec, both answered by the loopback server.
TEST_F(MainDialogsTest, ProjectWorkspacesMenuListsTheCheckoutAndAppliesOverTheExtensionStream) {
  // Points the editor, proxy, control and extension ports at the one loopback server, so that the
  // requests to each of them end up in server.requests().
  scripted["get_ports"] = [this](const json&) -> Scripted {
    return json{{"code_server", server.port()}, {"proxy", server.port()}, {"control", server.port()}, {"cdp", 1},
                {"hostname", "tessaren.localhost"}, {"extension", server.port()}};
  };
  // path starts with the checkout's own directory and dir is that directory in full. Applying
  // therefore runs in dir with the first part of path removed: board/tessaren/workspace.json
  // becomes tessaren/workspace.json.
  const json rows = json::array({{{"path", "board/tessaren/workspace.json"}, {"dir", "/home/velk/project/board"},
                                  {"project", "acme/board"}, {"workspace", {{"name", "Board"}}}}});
  server.set_answer("POST /workspace/exec", json{{"ok", true}, {"exitCode", 0}, {"stdout", "@@BENCHES@@" + rows.dump() + "\n"}}.dump());
  server.set_answer("GET /health", R"({"ok":true,"startedAt":7})");
  // An event stream of two events. The command's output is itself JSON, and dumping it once more
  // as a string escapes its quotes and line end, so that it fits on a single data line.
  server.set_answer("POST /exec/stream",
                    "event: stdout\ndata: " + json("{\"ok\":true,\"data\":{\"mode\":\"replace\",\"created_tabs\":[\"KiCad\"]}}\n").dump() +
                        "\n\nevent: exit\ndata: {\"exitCode\":0,\"timedOut\":false}\n\n");
  auto window = main_page();
  ASSERT_TRUE(window);
  ASSERT_TRUE(pump_until([&] { return eval(*window, "!!document.querySelector('button[aria-label=\"Project workspaces\"]')") == json(true); }));
  ASSERT_TRUE(eval(*window, "document.querySelector('button[aria-label=\"Project workspaces\"]').click(); 1"));
  const std::string menu = wait_for(*window, "[data-part=project-workspaces]", "Board");
  EXPECT_NE(menu.find("acme/board"), std::string::npos) << menu;
  EXPECT_NE(menu.find("1 workspace"), std::string::npos) << menu;
  ASSERT_TRUE(click(*window, "[data-part=project-workspaces] button", "Apply"));
  ASSERT_TRUE(pump_until([&] { return requests_to("POST /exec/stream") == 1; }));
  json sent;
  for (const auto& r : server.requests()) {
    if (r.line.starts_with("POST /exec/stream")) sent = json::parse(r.body, nullptr, false);
  }
  EXPECT_EQ(sent["cwd"], "/home/velk/project/board") << sent.dump();
  // Only the end of the command is fixed; the page may put something in front of it.
  EXPECT_TRUE(sent["command"].get<std::string>().ends_with("velk-cli tessaren workspace apply 'tessaren/workspace.json' --replace"))
      << sent.dump();
  std::string toast;
  EXPECT_TRUE(pump_until([&] {
    // Joins all the toasts on the page, so another one showing at the same time does not hide the
    // expected one. The awaited text is built from mode and created_tabs in the streamed output.
    auto v = eval(*window, "[...document.querySelectorAll('.td-toast-message')].map((m) => m.textContent).join('|')");
    toast = v && v->is_string() ? v->get<std::string>() : "";
    return toast.find("mode: replace; created: KiCad") != std::string::npos;
  })) << toast;
}


// The organisations dialog from the profile menu over scripted cloud answers: an organisation of
// 30 members shows 24 avatars and "+6".
TEST_F(MainDialogsTest, OrganisationOfThirtyMembersShowsTwentyFourAvatarsAndTheRest) {
  json members = json::array();
  for (int i = 0; i < 30; ++i) members.push_back({{"user", {{"name", "u" + std::to_string(i)}}}});
  // Answers by the path asked for; a path not named here, or none at all, gets an empty list with
  // status 200.
  scripted["auth_proxy"] = [members](const json& args) -> Scripted {
    const std::string path = args.value("path", "");
    if (path == "/user/memberships") return json{{"ok", true}, {"status", 200}, {"data", json::array({{{"organization", {{"name", "acme"}}}}})}};
    if (path == "/user/orgs") return json{{"ok", true}, {"status", 200}, {"data", {{"orgs", json::array({{{"name", "acme"}, {"display_name", "Acme"}}})}}}};
    if (path == "/orgs/acme") return json{{"ok", true}, {"status", 200}, {"data", {{"member_count", 30}}}};
    // Here data is the list dumped to a string, unlike the other answers, so the page has to parse
    // it before it can count the members.
    if (path == "/orgs/acme/members") return json{{"ok", true}, {"status", 200}, {"data", members.dump()}};
    if (path == "/user") return json{{"ok", true}, {"status", 200}, {"data", {{"name", "Ada"}}}};
    return json{{"ok", true}, {"status", 200}, {"data", json::array()}};
  };
  auto window = main_page();
  ASSERT_TRUE(window);
  ASSERT_TRUE(eval(*window, "document.querySelector('button[aria-label=Profile]').click(); 1"));
  ASSERT_TRUE(pump_until([&] { return click(*window, "[aria-label=\"Profile menu\"] [role=menuitem]", "Your organizations"); }));
  wait_for(*window, "[data-part=organizations]", "Acme");
  ASSERT_TRUE(eval(*window, "document.querySelector('[data-org=acme] button').click(); 1"));
  // 30 members less the 24 avatars shown leaves 6. The avatar count below confirms that the "+6"
  // is not itself counted as an avatar.
  const std::string detail = wait_for(*window, "[data-org=acme]", "+6");
  EXPECT_NE(detail.find("30 members"), std::string::npos) << detail;
  EXPECT_EQ(eval(*window, "document.querySelectorAll('[data-org=acme] .td-org-avatar').length"), json(24));
  escape(*window);
  EXPECT_TRUE(pump_until([&] { return eval(*window, "!document.querySelector('[data-part=organizations]')") == json(true); }));
}

}  // namespace
}  // namespace td::shell
