// The tool windows of the page build in a real WebKitGTK web view against a loopback stand-in
// for the control API: the settings window's rows from the main window's snapshot, a colour
// scheme written to the editor, the update check's status line, the ports editor's checks and the
// API explorer's catalogue (needs a display).

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "web/built_pages_fixture.h"

namespace td::shell {
namespace {

using namespace td::shell::web_test;
using nlohmann::json;
using td::test::pump_until;

// Drives the built tool pages in a web view: a test first sets the loopback server's answers or
// the scripted handlers it needs, because pages ask for them once opened. It then opens a page and
// works it through scripts or events emitted by the shell. Results are read back from three sides:
// the page's own text and state, the requests the server recorded, and the names in `invoked`.
// Pages react asynchronously, so reads that follow a load or a request go through wait_for or
// pump_until, while effects of the same script are read directly.
class ToolWindowsTest : public BuiltPagesTest {
 protected:
  // Waits until the script's text holds `part`; the last text.
  std::string wait_for(Window& window, const std::string& script, const std::string& part) {
    // Running out of time is no failure here: the caller gets the latest text and has to check it,
    // or rely on a later expectation. A script result that is not a string counts as empty text,
    // which is why scripts that gather several values return JSON.stringify of them. An empty
    // `part` is found in any text, so the wait then ends at the first read.
    std::string last;
    pump_until([&] {
      auto v = eval(window, script);
      last = v && v->is_string() ? v->get<std::string>() : "";
      return last.find(part) != std::string::npos;
    });
    return last;
  }
  // Copies the matching requests, so the result is a snapshot and a request that arrives later
  // needs another call; callers that wait for one call this inside pump_until. The match is by
  // prefix: "GET /setup/steps" also takes the same path with a query behind it.
  std::vector<LoopbackServer::Request> requests_to(const std::string& line_start) {
    std::vector<LoopbackServer::Request> out;
    for (const auto& r : server.requests()) {
      if (r.line.starts_with(line_start)) out.push_back(r);
    }
    return out;
  }
};

constexpr const char* kBodyText = "document.body.innerText";

TEST_F(ToolWindowsTest, SettingsRowsFollowTheSnapshotAndASchemeChangeReachesTheEditor) {
  // One answer serves this path whatever id the body names, so the read of the snapshot and the
  // later saves get the same reply. The font size 18 differs from the default of 15 that the row
  // also prints, so a field showing 18 can only have taken it from the snapshot.
  server.set_answer("POST /ui/invoke",
                    R"({"ok":true,"value":{"tessaren.show_lightbulb":true,"tessaren.editor_font_size":18,"tessaren.launch_on_boot":true}})");
  server.set_answer("GET /startup/launch-on-boot", R"({"effective":true,"note":"On because this computer joined a Velk mesh."})");
  server.set_answer("POST /workspace/vscode-settings", R"({"ok":true,"detail":{"changed":{"workbench.colorTheme":"Velk Kickstand"}}})");
  // The version given here is the one the status line has to quote after the update check further
  // down.
  server.set_answer("GET /updater/status", R"({"ok":true,"updater":{"last_check_at":9999999999999,"current_version":"1.0.770"}})");
  auto window = open("/settings-window");
  ASSERT_TRUE(window);
  wait_for(*window, kBodyText, "Settings are stored on this machine.");

  const auto state = page_state(*window);
  EXPECT_EQ(state["title"], "Settings - Tessaren");
  EXPECT_EQ(state["text"].get<std::string>().find("is not built yet"), std::string::npos);
  // The two sections, by their titles, and rows that show the snapshot's values.
  EXPECT_EQ(*eval(*window, "document.getElementById('desktop').innerText"), "Tessaren");
  EXPECT_EQ(*eval(*window, "document.getElementById('velk_desktop').innerText"), "Velk Bridge");
  EXPECT_EQ(*eval(*window, "document.querySelector('[data-setting=\"tessaren.show_lightbulb\"] input').checked"), true);
  EXPECT_EQ(*eval(*window, "document.querySelector('[data-setting=\"tessaren.editor_font_size\"] input[type=number]').value"), "18");
  EXPECT_EQ(*eval(*window, "document.querySelector('[data-setting=\"tessaren.editor_font_size\"]').innerText.includes('Default: 15')"), true);
  // The start-at-login row says what the policy is doing while it is on.
  const std::string boot_row = wait_for(*window, "document.querySelector('[data-setting=\"tessaren.launch_on_boot\"]').innerText",
                                        "On because this computer joined a Velk mesh.");
  EXPECT_NE(boot_row.find("On because this computer joined a Velk mesh."), std::string::npos) << boot_row;
  EXPECT_EQ(*eval(*window, "document.querySelector('[data-setting=\"tessaren.launch_on_boot\"] input').checked"), true);
  // The step button moves the field by its step and saves the new size.
  ASSERT_TRUE(eval(*window, R"JS(([...document.querySelectorAll('[data-setting="tessaren.editor_font_size"] button')]
    .find((b) => b.textContent === '+').click(), 1))JS"));
  // The snapshot's 18 plus one step gives 19. The server keeps answering 18, so the page has to
  // hold the new size itself; the write to the editor is later expected to carry this 19.
  EXPECT_EQ(wait_for(*window, "document.querySelector('[data-setting=\"tessaren.editor_font_size\"] input[type=number]').value", "19"), "19");

  // A preview first, then Apply saves it; the editor gets the scheme's theme and reloads.
  ASSERT_TRUE(eval(*window, R"JS((() => {
    const s = document.querySelector('[data-setting="tessaren.color_scheme"] select');
    s.value = 'kickstand';
    s.dispatchEvent(new Event('change', { bubbles: true }));
    return 1;
  })())JS"));
  // Setting a select's value from a script fires no event, hence the change event dispatched
  // above. Apply is clicked only after the preview text has named the scheme, so the two stages
  // are seen separately.
  const std::string preview = wait_for(*window, "document.querySelector('[data-setting=\"tessaren.color_scheme\"]').innerText", "Previewing");
  ASSERT_NE(preview.find("Previewing kickstand"), std::string::npos) << preview;
  ASSERT_TRUE(eval(*window, R"JS(([...document.querySelectorAll('[data-setting="tessaren.color_scheme"] button')]
    .find((b) => b.textContent.trim() === 'Apply').click(), 1))JS"));
  // The class names and the text come back in one string, so one read covers both the message and
  // its `ok` class. Until the line exists the script gives an empty string and the wait goes on.
  const std::string sync = wait_for(*window, R"JS((() => { const l = document.querySelector('[data-part=vscode-sync]');
    return l ? l.className + ' ' + l.innerText : ''; })())JS", "VS Code updated: color scheme and type.");
  EXPECT_NE(sync.find(" ok"), std::string::npos) << sync;
  // The first recorded write must carry both the scheme's theme and the stepped font size. A write
  // with only one of them at the front of the list would fail the checks below.
  const auto writes = requests_to("POST /workspace/vscode-settings");
  ASSERT_FALSE(writes.empty());
  const json written = json::parse(writes.front().body, nullptr, false);
  EXPECT_EQ(written["settings"]["workbench.colorTheme"], "Velk Kickstand");
  EXPECT_EQ(written["settings"]["editor.fontSize"], 19);
  EXPECT_FALSE(requests_to("POST /reload-vscode").empty());
  // The page stores the scheme and writes the editor's settings side by side: the line that says
  // the editor took them can come before the store's request.
  EXPECT_TRUE(pump_until([&] {
    for (const auto& r : requests_to("POST /ui/invoke")) {
      const json body = json::parse(r.body, nullptr, false);
      // The id is tested first because other calls to this path need not carry args.value, and
      // reading a missing key of a const json object is undefined.
      if (body.value("id", "") == "settings.saved" && body["args"]["value"] == "kickstand") return true;
    }
    return false;
  }));

  // The update check shows the updater's answer in its status line.
  ASSERT_TRUE(eval(*window, "document.querySelector('[data-setting=\"tessaren.updater.check_now\"] button').click(), 1"));
  // The `|| {}` and `|| ''` turn a missing status line into empty text, so the script can be
  // polled before the line appears.
  wait_for(*window, "(document.querySelector('[data-part=updater-check]') || {}).innerText || ''",
           "No updates found. You are on 1.0.770.");
  EXPECT_FALSE(requests_to("POST /updater/check").empty());

  // A jump from the native side selects the named subsection; an unknown id changes nothing.
  constexpr const char* kSelected = "(document.querySelector('.outline .selected') || {}).textContent || ''";
  Shell::instance().emit("settings-jump", "tessaren.updater");
  EXPECT_EQ(wait_for(*window, kSelected, "Updater"), "Updater");
  // No wait follows the unknown id; a known one is sent right behind it. Reaching Startup shows
  // that the page still handles jumps after an id it could not find.
  Shell::instance().emit("settings-jump", "no.such.section");
  Shell::instance().emit("settings-jump", "tessaren.startup");
  EXPECT_EQ(wait_for(*window, kSelected, "Startup"), "Startup");

  // The page ran without a script error (an effect that feeds itself shows up here).
  EXPECT_TRUE(reports.empty()) << reports.front();
}

TEST_F(ToolWindowsTest, PortsEditorMarksRangeAndConflictsAndBlocksSaving) {
  auto window = open("/ports-window");
  ASSERT_TRUE(window);
  wait_for(*window, kBodyText, "No backend ports reported");
  // click() returns undefined, so the comma and the 1 give the script a value for ASSERT_TRUE to
  // see. The same ending is used on other clicks in these tests.
  ASSERT_TRUE(eval(*window, "document.querySelector('.disclose').click(), 1"));
  wait_for(*window, kBodyText, "Scan for conflicts");
  // A function kept as text: callers wrap it in parentheses and append the arguments. Assigning
  // the value fires nothing, so input and blur are dispatched by hand, as if someone had typed and
  // left the field. Neither event bubbles here, so they reach listeners on the input itself.
  constexpr const char* kSet = R"JS(((key, value) => {
    const f = document.querySelector(`[data-port-key=${key}] input`);
    f.value = value; f.dispatchEvent(new Event('input')); f.dispatchEvent(new Event('blur')); return 1;
  }))JS";
  constexpr const char* kStatus = "(key) => document.querySelector(`[data-port-key=${key}] .status`).textContent";
  constexpr const char* kSave = R"JS([...document.querySelectorAll('button')].find((b) => b.textContent.includes('Save & Restart')))JS";
  ASSERT_TRUE(eval(*window, std::string("(") + kSet + ")('code_server', '80')"));
  wait_for(*window, std::string("(") + kStatus + ")('code_server')", "Must be ≥ 1024");
  // Replaces the 80 that was below 1024 with a port inside the range, so that the conflict made
  // next is the one problem left to look at.
  ASSERT_TRUE(eval(*window, std::string("(") + kSet + ")('code_server', '7380')"));
  // Copies whatever port the control row holds at this moment, so the clash arises without the
  // test knowing that number.
  ASSERT_TRUE(eval(*window, std::string("(") + kSet + ")('proxy', String(document.querySelector('[data-port-key=control] input').value))"));
  wait_for(*window, std::string("(") + kStatus + ")('proxy')", "Conflicts with Control API");
  // A conflict has to be marked on both rows, each naming the other, although only the proxy field
  // was edited.
  EXPECT_EQ(*eval(*window, std::string("(") + kStatus + ")('control')"), "Conflicts with Workspace Proxy");
  EXPECT_EQ(*eval(*window, std::string(kSave) + ".disabled"), true);
  EXPECT_EQ(*eval(*window, std::string(kSave) + ".title"), "Fix conflicts first");
  EXPECT_TRUE(requests_to("POST /ports/set").empty());
}

TEST_F(ToolWindowsTest, ApiExplorerListsTheHostsRoutesAndFiltersThem) {
  auto window = open("/api-explorer");
  ASSERT_TRUE(window);
  wait_for(*window, kBodyText, "Health & Build");
  constexpr const char* kCards = "[...document.querySelectorAll('[data-endpoint]')].map((c) => c.dataset.endpoint).join('|')";
  const std::string cards = wait_for(*window, kCards, "GET /health");
  EXPECT_EQ(cards.find("/cdp-info"), std::string::npos) << cards;
  // Neither route expected below contains the phrase "post tabs". "POST /workspace/tabs" matches
  // only when the two words are looked for separately and without regard to case, one in the
  // method and one in the path.
  ASSERT_TRUE(eval(*window, R"JS((() => { const s = document.querySelector('input[type=search]');
    s.value = 'post tabs'; s.dispatchEvent(new Event('input')); return 1; })())JS"));
  const std::string found = wait_for(*window, kCards, "POST /workspace/tabs");
  EXPECT_EQ(found.find("GET /health"), std::string::npos) << found;
  EXPECT_NE(found.find("POST /api/workspaces/editor/{owner}/{repo}/current/tabs"), std::string::npos) << found;
  // The setup tab on this host has no WSL route.
  ASSERT_TRUE(eval(*window, R"JS((() => { const s = document.querySelector('input[type=search]');
    s.value = ''; s.dispatchEvent(new Event('input'));
    [...document.querySelectorAll('nav button')].find((b) => b.textContent.startsWith('Setup')).click(); return 1; })())JS"));
  // The search was emptied in the same script that switched the tab; otherwise the old words would
  // still narrow the list and the missing WSL route would prove nothing.
  const std::string setup = wait_for(*window, kCards, "GET /setup/state");
  EXPECT_EQ(setup.find("/wsl/"), std::string::npos) << setup;
}

TEST_F(ToolWindowsTest, DesktopAnnotateComposesInTheColourCycleAndIgnoresThinSnips) {
  // The capture is scripted to fail, so no screen is needed: what counts is whether, and how
  // often, the page asks for it.
  scripted["annotate_desktop_capture"] = [](const json&) -> Scripted { return std::unexpected("no screen here"); };
  scripted["annotate_desktop_remember"] = [](const json&) -> Scripted { return nullptr; };
  // Desktop points in physical pixels: press, two moves, release.
  constexpr const char* kShape = R"JS(((x, y, w, h) => { const a = window.__tdAnnotate;
    a.point(x, y, 0); a.point(x + w / 2, y + h / 2, 1); a.point(x + w, y + h, 1); a.point(x + w, y + h, 2); return 1; }))JS";
  constexpr const char* kStrokes = "JSON.stringify(window.__tdAnnotate.strokes())";
  struct Case {
    std::string query;
    std::vector<std::array<int, 4>> shapes;
    std::string strokes;
  };
  // Each shape is x, y, width, height. Three pen shapes must come back as three strokes, each with
  // the next colour of the cycle. The snip is 8 wide and 200 tall: its height does not make up for
  // the narrow side, so nothing is kept.
  const std::vector<Case> cases = {
      {"?mode=multi", {{100, 100, 80, 60}, {300, 300, 50, 50}, {500, 100, 40, 90}},
       R"([{"tool":"pen","color":"#f85149"},{"tool":"pen","color":"#64abff"},{"tool":"pen","color":"#3fb950"}])"},
      {"?tool=snip&mode=auto", {{100, 100, 8, 200}}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Starts each page with an empty record, so the count below belongs to this case alone.
    invoked.clear();
    auto window = open("/annotate-desktop" + c.query);
    ASSERT_TRUE(window);
    // The page sets its test handle while it loads; typeof answers "undefined" until then, and
    // points sent earlier would have nothing to receive them.
    ASSERT_TRUE(pump_until([&] {
      auto v = eval(*window, "typeof window.__tdAnnotate");
      return v && *v == "object";
    }));
    // For {100, 100, 80, 60} the points are a press at 100,100, a move to 140,130, a move to
    // 180,160 and a release at the same place.
    for (const auto& s : c.shapes) {
      ASSERT_TRUE(eval(*window, std::string("(") + kShape + ")(" + std::to_string(s[0]) + "," + std::to_string(s[1]) + "," +
                                    std::to_string(s[2]) + "," + std::to_string(s[3]) + ")"));
    }
    EXPECT_EQ(*eval(*window, kStrokes), c.strokes);
    EXPECT_EQ(std::count(invoked.begin(), invoked.end(), "annotate_desktop_capture"), 0);
    window->destroy();
  }
  // A snip large enough asks for exactly its region; the failure comes back as the state's error.
  auto window = open("/annotate-desktop?tool=snip&mode=auto");
  ASSERT_TRUE(pump_until([&] {
    auto v = eval(*window, "typeof window.__tdAnnotate");
    return v && *v == "object";
  }));
  // The region runs from 100,100 to 160,140, so 60 by 40, wide enough on both sides. `invoked` is
  // not cleared again: the last case of the loop left it without a capture, so a count of exactly
  // 1 is this snip's own.
  ASSERT_TRUE(eval(*window, R"JS((window.__tdAnnotate.point(100, 100, 0), window.__tdAnnotate.point(160, 140, 2), 1))JS"));
  EXPECT_TRUE(pump_until([&] { return std::count(invoked.begin(), invoked.end(), "annotate_desktop_capture") == 1; }));
}

TEST_F(ToolWindowsTest, DesktopAnnotateRolesShowTheirOwnPart) {
  scripted["annotate_desktop_last"] = [](const json&) -> Scripted {
    // With `copied` false the preview has to offer its "Not copied" text, which the second case
    // looks for.
    return json{{"ok", true}, {"dataUrl", "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="},
                {"w", 640}, {"h", 480}, {"copied", false}};
  };
  struct Case {
    std::string query, part, text;
  };
  const std::vector<Case> cases = {
      {"?role=bar", "annotate-bar", "Done"},
      {"?role=preview", "annotate-preview", "Not copied: use Copy again or Show file"},
      {"", "annotate-overlay", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto window = open("/annotate-desktop" + c.query);
    ASSERT_TRUE(window);
    // A part that is not on the page reads as 'absent', while one that is there without text reads
    // as an empty string, so a failure message tells the two apart.
    const std::string text = wait_for(*window, "(document.querySelector('[data-part=" + c.part + "]') || {}).innerText ?? 'absent'", c.text);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    // This is the computed form of a fully transparent body; an opaque one would hide whatever
    // lies behind the window.
    EXPECT_EQ(*eval(*window, "getComputedStyle(document.body).backgroundColor"), "rgba(0, 0, 0, 0)");
    window->destroy();
  }
}

TEST_F(ToolWindowsTest, WindowAnnotateComposesInTheColourCycleAndIgnoresThinSnips) {
  // The desktop tool is not there: the request falls back to the overlay of this window.
  scripted["annotate_desktop_start"] = [](const json&) -> Scripted { return std::unexpected("no desktop annotate here"); };
  auto window = open("/dock-dev");
  ASSERT_TRUE(window);
  page_state(*window);
  // The handle must exist before td-annotate is emitted, as the test reads the overlay's state
  // only through it.
  ASSERT_TRUE(pump_until([&] {
    auto v = eval(*window, "typeof window.__tdWindowAnnotate");
    return v && *v == "object";
  }));
  // Drags on the overlay's canvas in window pixels.
  constexpr const char* kDrag = R"JS(((x, y, w, h) => {
    const c = document.querySelector('[data-part=annotate-window] canvas');
    const at = (type, px, py) => c.dispatchEvent(new PointerEvent(type, { bubbles: true, button: 0, clientX: px, clientY: py, pointerId: 1 }));
    at('pointerdown', x, y); at('pointermove', x + w / 2, y + h / 2); at('pointermove', x + w, y + h); at('pointerup', x + w, y + h);
    return 1; }))JS";
  // Builds the call text for one drag. The events share one pointer id, so they form a single
  // press, move and release, and dispatchEvent runs its listeners before it returns.
  const auto drag = [&](int x, int y, int w, int h) {
    return eval(*window, std::string("(") + kDrag + ")(" + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," +
                             std::to_string(h) + ")");
  };
  const auto opened = [&] {
    return pump_until([&] {
      auto v = eval(*window, "window.__tdWindowAnnotate.isOpen()");
      return v && *v == true;
    });
  };

  // Names no scope, so the desktop tool is asked first. Its scripted refusal is what brings up the
  // overlay in this window, and `invoked` is checked once that overlay is open.
  Shell::instance().emit("td-annotate", {{"tool", "pen"}, {"mode", "multi"}});
  ASSERT_TRUE(opened());
  EXPECT_NE(std::find(invoked.begin(), invoked.end(), "annotate_desktop_start"), invoked.end());
  ASSERT_TRUE(drag(100, 120, 80, 60));
  ASSERT_TRUE(drag(300, 300, 50, 50));
  ASSERT_TRUE(drag(500, 150, 40, 90));
  EXPECT_EQ(*eval(*window, "JSON.stringify(window.__tdWindowAnnotate.strokes())"),
            R"([{"tool":"pen","color":"#f85149"},{"tool":"pen","color":"#64abff"},{"tool":"pen","color":"#3fb950"}])");
  EXPECT_TRUE(requests_to("POST /screenshot").empty());

  // A thin snip takes nothing and leaves the overlay open.
  Shell::instance().emit("td-annotate", {{"scope", "window"}, {"tool", "snip"}, {"mode", "auto"}});
  // isOpen() cannot show that the second request arrived, because the overlay was open already.
  // The three pen strokes giving way to an empty list can.
  ASSERT_TRUE(pump_until([&] {
    auto v = eval(*window, "JSON.stringify(window.__tdWindowAnnotate.strokes())");
    return v && *v == "[]";
  }));
  ASSERT_TRUE(drag(100, 100, 8, 200));
  EXPECT_EQ(*eval(*window, "window.__tdWindowAnnotate.isOpen()"), true);
  EXPECT_TRUE(requests_to("POST /screenshot").empty());
  EXPECT_TRUE(reports.empty()) << reports.front();
}

TEST_F(ToolWindowsTest, SetupStepsPageShowsItsSamplesAndJumpsToTheBreak) {
  auto window = open("/setup-steps-3d.html");
  ASSERT_TRUE(window);
  // Missing elements become undefined, which JSON.stringify leaves out, so polling works before
  // the page is drawn. `gates` lists the ids of the plates whose label reads GATE, in page order.
  constexpr const char* kHead = R"JS(JSON.stringify({ title: document.title,
    count: (document.getElementById('count') || {}).textContent, label: (document.getElementById('count-label') || {}).textContent,
    source: (document.getElementById('source') || {}).textContent, sub: (document.getElementById('subtitle') || {}).textContent,
    on: [...document.querySelectorAll('#scenarios .on')].map((b) => b.textContent).join(),
    plates: document.querySelectorAll('.plate').length,
    gates: [...document.querySelectorAll('.plate')].filter((p) => p.querySelector('.gate').textContent === 'GATE').map((p) => p.querySelector('.id').textContent).join() }))JS";
  const std::string head = wait_for(*window, kHead, "In progress");
  const json state = json::parse(head, nullptr, false);
  EXPECT_EQ(state["title"], "Setup Steps 3D");
  EXPECT_EQ(state["plates"], 10);
  EXPECT_EQ(state["gates"], "test-velk-cli,verify-setup,open-welcome");
  EXPECT_EQ(state["count"], "6/10");
  EXPECT_EQ(state["label"], "running");
  EXPECT_EQ(state["source"], "Sample state");
  EXPECT_EQ(state["sub"], "10 steps · halt on failure · resume, not restart");
  // Both clicks run in one script: the halted sample must be in place before the break button is
  // pressed, since that button jumps to the step where the current state stopped.
  ASSERT_TRUE(eval(*window, "document.querySelector('[data-scenario=halted]').click(), document.getElementById('break').click(), 1"));
  const std::string detail = wait_for(*window, "document.getElementById('detail').innerText", "Step 07");
  EXPECT_NE(detail.find("Verify velk-cli reaches Velk"), std::string::npos) << detail;
  EXPECT_NE(detail.find("curl -X POST http://127.0.0.1:47084/setup/step/test-velk-cli"), std::string::npos) << detail;
  EXPECT_EQ(*eval(*window, "document.getElementById('count-label').textContent"), "halted at 07");
  ASSERT_TRUE(eval(*window, "document.querySelector('[data-scenario=complete]').click(), 1"));
  EXPECT_EQ(*eval(*window, "document.getElementById('count-label').textContent"), "workspace ready");
  EXPECT_TRUE(reports.empty()) << reports.front();
}

TEST_F(ToolWindowsTest, SetupStepsPageTakesTheLiveStatusesOfTheControlApi) {
  // Statuses under either member, by id; a step the answer leaves out is pending.
  server.set_answer("GET /setup/steps", R"({"steps":[
    {"id":"ensure-workspace","state":{"status":"done"}},
    {"id":"wait-codeserver","status":"done"},
    {"id":"os-baseline","state":{"status":"failed"}},
    {"id":"not-in-the-table","status":"done"}],
    "error":"apt could not reach its mirror"})");
  // The page is pointed at the loopback server, with the port it has in this run.
  auto window = open("/setup-steps-3d.html?live=http://127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(window);
  constexpr const char* kState = R"JS(JSON.stringify({ source: document.getElementById('source').textContent,
    count: document.getElementById('count').textContent, label: document.getElementById('count-label').textContent,
    on: document.querySelectorAll('#scenarios .on').length,
    plates: [...document.querySelectorAll('.plate')].map((p) => p.className.replace('plate ', '')).join() }))JS";
  const json state = json::parse(wait_for(*window, kState, "Live from TD"), nullptr, false);
  // Two listed steps are done, one with its status under `state` and one with it directly on the
  // step. The unknown id is done as well but must not be counted, so the result is 2 of 10 and not
  // 3. The failed os-baseline is the third plate, hence "halted at 03", and the seven steps the
  // answer leaves out are pending.
  EXPECT_EQ(state["count"], "2/10") << state.dump();
  EXPECT_EQ(state["label"], "halted at 03") << state.dump();
  // No sample button may stay lit while live statuses are shown.
  EXPECT_EQ(state["on"], 0) << state.dump();
  EXPECT_EQ(state["plates"], "done,done,failed,pending,pending,pending,pending,pending,pending,pending") << state.dump();
  ASSERT_EQ(requests_to("GET /setup/steps").size(), 1u);
  // The break is the failed live step, with the answer's error.
  ASSERT_TRUE(eval(*window, "document.getElementById('break').click(), 1"));
  // The error text stands beside the list of steps in the answer, not inside the failed step, so
  // the page has to bring it into that step's detail.
  const std::string detail = wait_for(*window, "document.getElementById('detail').innerText", "Step 03");
  EXPECT_NE(detail.find("apt could not reach its mirror"), std::string::npos) << detail;
  // A scenario button leaves the live state for the samples.
  ASSERT_TRUE(eval(*window, "document.querySelector('[data-scenario=complete]').click(), 1"));
  EXPECT_EQ(*eval(*window, "document.getElementById('source').textContent"), "Sample state");
  EXPECT_EQ(*eval(*window, "document.getElementById('count-label').textContent"), "workspace ready");
  EXPECT_TRUE(reports.empty()) << reports.front();
}

// Figures, run on demand (--gtest_also_run_disabled_tests): ratios within one run.
TEST_F(ToolWindowsTest, DISABLED_FiguresApiExplorerFilterAndSettingsRows) {
  // The page times itself: a search is typed, and the next two frames end the drawing.
  constexpr const char* kTimedSearch = R"JS(((q) => {
    window.__tdFigure = null;
    const s = document.querySelector('input[type=search]');
    const t0 = performance.now();
    s.value = q; s.dispatchEvent(new Event('input'));
    requestAnimationFrame(() => requestAnimationFrame(() => (window.__tdFigure = performance.now() - t0)));
    return 1;
  }))JS";
  auto window = open("/api-explorer");
  ASSERT_TRUE(window);
  wait_for(*window, kBodyText, "Health & Build");
  // Gives -1 when the script fails or no figure comes in time. The script sets the figure to null
  // before each search, and only a number is accepted, so the previous run's time cannot be taken
  // for this one.
  const auto timed = [&](const std::string& q) {
    if (!eval(*window, std::string("(") + kTimedSearch + ")(" + json(q).dump() + ")")) return -1.0;
    double ms = -1.0;
    pump_until([&] {
      auto v = eval(*window, "window.__tdFigure");
      if (v && v->is_number()) ms = v->get<double>();
      return ms >= 0;
    });
    return ms;
  };
  std::vector<double> empty, catalogue, keystroke;
  // The order within a round matters: the search without matches empties the list, "o" then fills
  // it from nothing, and "ok" measures one more letter typed on that wide list.
  for (int i = 0; i < 5; ++i) {
    empty.push_back(timed("zzzz-nothing"));
    catalogue.push_back(timed("o"));
    keystroke.push_back(timed("ok"));
  }
  // Sorting puts the median of the five runs at index 2, the one printed below. The floor of 0.1
  // keeps the divisor from being zero or negative: 12 ms against 3 ms gives 4.00, while an
  // empty-list time of 0 is taken as 0.1.
  std::sort(empty.begin(), empty.end());
  std::sort(catalogue.begin(), catalogue.end());
  std::sort(keystroke.begin(), keystroke.end());
  std::printf("API explorer: wide list %.1f ms, one more keystroke %.1f ms, empty list %.1f ms; ratios %.2f and %.2f (medians of 5)\n",
              catalogue[2], keystroke[2], empty[2], catalogue[2] / std::max(0.1, empty[2]), keystroke[2] / std::max(0.1, empty[2]));

  // The explorer's window is gone before the settings pages are timed.
  window->destroy();
  std::vector<double> rows, paint;
  for (int i = 0; i < 5; ++i) {
    auto settings = open("/settings-window");
    ASSERT_TRUE(settings);
    wait_for(*settings, kBodyText, "Settings are stored on this machine.");
    // performance.now() is read only after the wait has seen the rows, so it includes the polling
    // delay; that makes `rows` an upper bound. The paint time falls back to the end of the
    // DOMContentLoaded event, and to -1 when there is no navigation entry either.
    const auto v = eval(*settings, R"JS(JSON.stringify({
      rows: performance.now(),
      // WebKitGTK records no paint entries: the page's first paint follows its DOM being ready.
      paint: ((performance.getEntriesByType('paint')[0] || {}).startTime ??
              (performance.getEntriesByType('navigation')[0] || { domContentLoadedEventEnd: -1 }).domContentLoadedEventEnd) }))JS");
    const json t = v && v->is_string() ? json::parse(v->get<std::string>(), nullptr, false) : json();
    rows.push_back(t.value("rows", -1.0));
    paint.push_back(t.value("paint", -1.0));
    settings->destroy();
  }
  std::sort(rows.begin(), rows.end());
  std::sort(paint.begin(), paint.end());
  std::printf("settings window: rows shown by %.1f ms, first paint (DOM ready) %.1f ms; ratio %.2f (medians of 5; rows is an upper bound)\n",
              rows[2], paint[2], rows[2] / std::max(0.1, paint[2]));
}

}  // namespace
}  // namespace td::shell
