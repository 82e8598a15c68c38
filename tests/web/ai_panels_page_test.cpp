// The "Your AIs" dialog of the main page in a real web view over faked agents routes: an agent's
// details tooltip (outside text drawn as text, pinned by a click, closed by Escape) and a
// desktop-app agent's Connect and dashboard controls; the main page in the shell, signed in,
// never loading or opening the live cloud socket; and the chat over the cloud stand-in's bus: its
// folded thinking and tool blocks, the tool tester and dictation.

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/fake_cloud.h"
#include "web/main_page_fixture.h"

namespace td::shell {
namespace {

using namespace td::shell::web_test;
using nlohmann::json;
using td::test::pump_until;

// Runs a click on the first element of a selector whose trimmed text equals the given text.
std::string click_text(const std::string& selector, const std::string& text) {
  return "(() => { const b = [...document.querySelectorAll(" + json(selector).dump() +
         ")].find((e) => e.textContent.trim() === " + json(text).dump() +
         "); if (!b) return 0; b.click(); return 1; })()";
}

// The tooltip as the checks read it: its rows, its footer, and whether any element but the rows'
// own came out of the outside text.
constexpr const char* kTip = R"JS((() => { const t = document.querySelector('[data-part=agent-details]');
  if (!t) return null;
  const rows = [...t.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent,
    dt.nextElementSibling.classList.contains('td-warn')]);
  return {agent: t.dataset.agent, rows, footer: t.querySelector('p').textContent,
          foreign: t.querySelectorAll('img, b, script').length}; })())JS";

class AiAccountsPageTest : public MainPageTest {
 protected:
  // Opens "Your AIs" from the Velk menu: the menu asks the native side, which answers with the
  // page event that shows the dialog.
  std::shared_ptr<Window> manage_ais() {
    auto window = main_page();
    if (!window) return nullptr;
    EXPECT_TRUE(eval(*window, "document.querySelector('button[title=Menu]').click(); 1"));
    EXPECT_TRUE(pump_until([&] {
      auto v = eval(*window, click_text("[role=menuitem]", "Manage AIs"));
      return v && *v == json(1);
    }));
    EXPECT_TRUE(pump_until([&] { return !posts_to("/agents/present").empty(); }));
    EXPECT_EQ(posts_to("/agents/present").back(), (json{{"manage", true}}));
    EXPECT_TRUE(pump_until([&] {
      Shell::instance().emit("agent-setup", {{"active", true}, {"manage", true}});
      auto v = eval(*window, "!!document.querySelector('[data-part=ai-accounts]')");
      return v && *v == json(true);
    }));
    return window;
  }

  std::vector<std::string> lines_to(const std::string& start) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.line.starts_with(start)) out.push_back(r.line);
    }
    return out;
  }
};

TEST_F(AiAccountsPageTest, DetailsTooltipAndADesktopAppConnects) {
  const json catalog = {
      {"ok", true},
      {"agents", json::array({{{"key", "claude"}, {"installed", true}, {"authed", false}, {"has_login", true},
                               {"shared_auth", true}, {"extension_id", "anthropic.claude-code"}},
                              {{"key", "grok"}, {"host_app", true}, {"installed", true}, {"authed", false},
                               {"detail", "Grok Bot is installed but its Velk Bridge webhook is not bound yet"}}})}};
  const json facts = {
      {"ok", true},
      {"agents",
       {{"claude",
         {{"ext", {{"id", "anthropic.claude-code"}, {"version", "2.1.0"}, {"bytes", 125829120}}},
          {"cli", {{"kind", "npm"}, {"path", "/usr/bin/claude"}, {"target", "/opt/<img src=x onerror=alert(1)>"},
                   {"bytes", 52428800}}},
          {"dupes", json::array({{{"what", "<b>old CLI</b>"}, {"path", "/o/claude"}, {"bytes", 41943040}}})},
          {"data", json::array({{{"dir", "~/.claude"}, {"bytes", 3145728}}})},
          {"total_bytes", 222298112}}}}}};
  server.set_answer("GET /agents/catalog", catalog.dump());
  server.set_answer("GET /agents/facts", facts.dump());
  server.set_answer("POST /agents/login ", R"({"ok":true,"bound":true,"detail":"Grok Bot is connected."})");
  server.set_answer("POST /dock/launch", R"({"ok":true})");
  auto window = manage_ais();
  ASSERT_TRUE(window);

  // Hovering the "?" shows the measured facts; markup in them stays text.
  ASSERT_TRUE(pump_until([&] {
    auto v = eval(*window, R"JS((() => { const b = document.querySelector('[aria-label="Details for Claude Code"]');
      if (!b) return 0; b.dispatchEvent(new MouseEvent('mouseenter')); return 1; })())JS");
    return v && *v == json(1);
  })) << [&] {
    auto v = eval(*window, "(document.querySelector('[data-part=ai-accounts]') || document.body).outerHTML.slice(0, 3000)");
    std::string lines;
    for (const auto& r : server.requests()) {
      if (r.line.find("/agents") != std::string::npos) lines += r.line + "\n";
    }
    return lines + (v ? v->dump() : "");
  }();
  std::optional<json> tip;
  ASSERT_TRUE(pump_until([&] {
    tip = eval(*window, kTip);
    return tip && tip->is_object() && tip->at("rows").size() == 6;
  })) << (tip ? tip->dump() : "no answer");
  EXPECT_EQ(tip->at("agent"), "claude");
  EXPECT_EQ(tip->at("rows"),
            json::parse(R"J([["VS Code extension", "anthropic.claude-code 2.1.0, 120 MB", false],
              ["CLI / TUI", "npm package, 50 MB at /opt/<img src=x onerror=alert(1)> (installed separately even though the extension ships this CLI)", true],
              ["Sign-in", "one sign-in covers the extension and the CLI (shared credentials)", false],
              ["Duplicate", "<b>old CLI</b>: /o/claude, 40 MB that could be freed", true],
              ["Data & caches", "~/.claude 3 MB", false],
              ["Total in your container", "212 MB", false]])J"));
  EXPECT_EQ(tip->at("foreign"), 0);
  EXPECT_EQ(tip->at("footer"), "Measured in your workspace");

  // A click pins it (the pointer may leave); Escape closes it.
  ASSERT_TRUE(eval(*window, R"JS((() => { const b = document.querySelector('[aria-label="Details for Claude Code"]');
    b.click(); b.dispatchEvent(new MouseEvent('mouseleave')); return 1; })())JS"));
  page_clock(*window, 400);
  tip = eval(*window, kTip);
  ASSERT_TRUE(tip && tip->is_object());
  EXPECT_EQ(tip->at("footer"), "Measured in your workspace · click ? again to close");
  ASSERT_TRUE(eval(*window, "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); 1"));
  EXPECT_TRUE(pump_until([&] {
    auto v = eval(*window, "!document.querySelector('[data-part=agent-details]')");
    return v && *v == json(true);
  }));

  // The desktop app: Connect posts the sign-in route and shows the bridge's word; the dashboard
  // link launches it from the dock.
  ASSERT_TRUE(pump_until([&] {
    auto v = eval(*window, click_text("[data-agent=grok] button", "Connect"));
    return v && *v == json(1);
  }));
  ASSERT_TRUE(pump_until([&] { return !posts_to("/agents/login").empty(); }));
  EXPECT_EQ(posts_to("/agents/login")[0], (json{{"key", "grok"}}));
  std::optional<json> said;
  EXPECT_TRUE(pump_until([&] {
    said = eval(*window, "(document.querySelector('[data-part=host-app-message]') || {}).textContent || ''");
    return said && *said == json("Grok Bot is connected.");
  })) << (said ? said->dump() : "no answer");
  ASSERT_TRUE(eval(*window, click_text("[data-agent=grok] [data-part=host-app-line] button", "Open the Grok Bot dashboard")));
  ASSERT_TRUE(pump_until([&] { return !posts_to("/dock/launch").empty(); }));
  EXPECT_EQ(posts_to("/dock/launch"), (std::vector<json>{json{{"id", "grok"}}}));
  EXPECT_TRUE(lines_to("GET /agents/login-url").empty());
}

// AIs whose VS Code extension signs in by itself: the panel row with its CLI alternative while
// signed out, the extension's own-sign-in pill once the CLI is signed in, and the row that adds
// a missing extension.
TEST_F(AiAccountsPageTest, AnExtensionThatSignsInByItselfGetsItsOwnRow) {
  const json catalog = {
      {"ok", true},
      {"agents", json::array({{{"key", "antigravity"}, {"installed", true}, {"authed", false}, {"has_login", true},
                               {"extension", true}, {"extension_signin_separate", true}},
                              {{"key", "kimi"}, {"installed", true}, {"authed", true}, {"extension", true},
                               {"extension_signin_separate", true}},
                              {{"key", "codex"}, {"installed", true}, {"authed", false}, {"has_login", true},
                               {"extension", false}, {"extension_id", "openai.chatgpt"},
                               {"extension_signin_separate", true}}})}};
  server.set_answer("GET /agents/catalog", catalog.dump());
  server.set_answer("GET /agents/facts", R"({"ok":true,"agents":{}})");
  server.set_answer("POST /agents/login ", R"({"ok":true})");
  server.set_answer("GET /agents/login-url", R"({"authed":false,"alive":true})");
  server.set_answer("POST /agents/install", R"({"ok":true})");
  auto window = manage_ais();
  ASSERT_TRUE(window);

  constexpr const char* kRows = R"JS((() => { const out = {};
    for (const el of document.querySelectorAll('[data-agent]')) {
      const line = el.querySelector('[data-part=extension-line]');
      const pill = [...el.querySelectorAll('.td-pill')].find((p) => p.textContent.startsWith('extension:'));
      out[el.dataset.agent] = {line: line ? line.textContent.replace(/\s+/g, ' ').trim() : null,
                               pill: pill ? [pill.textContent, pill.title] : null};
    }
    return out; })())JS";
  std::optional<json> rows;
  ASSERT_TRUE(pump_until([&] {
    rows = eval(*window, kRows);
    return rows && rows->is_object() && rows->size() == 3;
  })) << (rows ? rows->dump() : "no answer");
  EXPECT_EQ(rows->at("antigravity"),
            (json{{"line", "VS Code panel: open it to sign in · or sign in the CLI (terminal) instead"}, {"pill", nullptr}}));
  EXPECT_EQ(rows->at("kimi"),
            (json{{"line", "VS Code panel: open it to sign in"},
                  {"pill", {"extension: own sign-in",
                            "This extension keeps its own Google sign-in inside its panel; Tessaren cannot read it."}}}));
  EXPECT_EQ(rows->at("codex"), (json{{"line", "VS Code extension not installed: add it"}, {"pill", nullptr}}));

  // The terminal alternative runs the browser sign-in of the CLI; "add it" installs.
  ASSERT_TRUE(eval(*window, click_text("[data-agent=antigravity] [data-part=extension-line] button",
                                       "sign in the CLI (terminal) instead")));
  ASSERT_TRUE(pump_until([&] { return !posts_to("/agents/login").empty(); }));
  EXPECT_EQ(posts_to("/agents/login")[0], (json{{"key", "antigravity"}}));
  EXPECT_TRUE(posts_to("/agents/open-panel").empty());
  ASSERT_TRUE(eval(*window, click_text("[data-agent=codex] [data-part=extension-line] button", "add it")));
  ASSERT_TRUE(pump_until([&] { return !posts_to("/agents/install").empty(); }));
  EXPECT_EQ(posts_to("/agents/install"), (std::vector<json>{json{{"key", "codex"}}}));
}

// Records, from the document's start, every WebSocket the page opens, every request URL, and the
// console lines of the live socket's decision.
constexpr const char* kRecorder = R"JS((() => {
  const seen = window.__tdSeen = {sockets: [], requests: [], lines: []};
  const Ws = window.WebSocket;
  window.WebSocket = function (url, protocols) { seen.sockets.push(String(url)); return new Ws(url, protocols); };
  window.WebSocket.prototype = Ws.prototype;
  Object.assign(window.WebSocket, {CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3});
  const f = window.fetch;
  window.fetch = function (input, init) { seen.requests.push(String(input && input.url || input)); return f.call(this, input, init); };
  const open = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function (method, url) { seen.requests.push(String(url)); return open.apply(this, arguments); };
  const log = console.log;
  console.log = function (...args) { if (String(args[0]).startsWith('[Socket.IO]')) seen.lines.push(String(args[0])); return log.apply(this, args); };
})())JS";

// The page build's chunk that holds the Socket.IO client (found by a text only that client has).
std::string socket_client_chunk() {
  const auto dir = std::filesystem::path(TD_SOURCE_DIR) / "web/build/_app/immutable/chunks";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("socket.io/docs") != std::string::npos) return entry.path().filename().string();
  }
  return "";
}

TEST_F(AiAccountsPageTest, TheShellNeverLoadsNorOpensTheLiveCloudSocket) {
  const std::string chunk = socket_client_chunk();
  ASSERT_FALSE(chunk.empty()) << "the page build carries no Socket.IO client";
  WindowOptions options;
  options.label = "td";
  options.url = app_url("/");
  options.init_script = kRecorder;
  auto made = Shell::instance().create_window(options);
  ASSERT_TRUE(made) << (made ? "" : made.error());
  auto window = *made;
  page_state(*window);
  ASSERT_TRUE(pump_until([&] { return !tabs(*window).empty(); })) << "no tabs shown";
  // The signed-in user reached the layout's decision, which said so.
  std::optional<json> seen;
  ASSERT_TRUE(pump_until([&] {
    seen = eval(*window, "window.__tdSeen");
    return seen && seen->is_object() && !seen->at("lines").empty();
  })) << (seen ? seen->dump() : "no answer");
  page_clock(*window, 1500);
  seen = eval(*window, "Object.assign({}, window.__tdSeen, {scripts: performance.getEntriesByType('resource')"
                       ".map((e) => e.name).filter((n) => n.endsWith('/' + " + json(chunk).dump() + "))})");
  ASSERT_TRUE(seen && seen->is_object());
  EXPECT_EQ(seen->at("lines"), json::array({"[Socket.IO] Skipped in desktop mode"}));
  EXPECT_EQ(seen->at("sockets"), json::array());
  EXPECT_EQ(seen->at("scripts"), json::array());
  for (const auto& url : seen->at("requests")) EXPECT_EQ(url.get<std::string>().find("socket.io"), std::string::npos) << url;
}

// The chat over the cloud stand-in's bus in a real web view.
class ChatPageTest : public AiAccountsPageTest {
 protected:
  void SetUp() override {
    AiAccountsPageTest::SetUp();
    std::string pattern = (std::filesystem::temp_directory_path() / "td-chat-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    cloud_.emplace(dir_);
    server.set_answer("GET /cloud/bus", json{{"ok", true}, {"bus_url", cloud_->bus_url()}}.dump());
  }
  void TearDown() override {
    AiAccountsPageTest::TearDown();
    cloud_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  json bus_frames(const std::string& method) {
    json out = json::array();
    for (const auto& f : cloud_->get("bus-log")) {
      if (f.value("method", "") == method) out.push_back(f);
    }
    return out;
  }

  bool page_true(Window& window, const std::string& js) {
    auto v = eval(window, js);
    return v && *v == json(true);
  }

  std::filesystem::path dir_;
  std::optional<td::test::FakeCloud> cloud_;
};

// Sets the chat input's text as typing would.
std::string type_into_chat(const std::string& text) {
  return "(() => { const t = document.querySelector('[data-part=global-chat] textarea'); t.value = " + json(text).dump() +
         "; t.dispatchEvent(new Event('input', {bubbles: true})); return true; })()";
}

// Answers the tool tester's open question.
std::string answer_question(const std::string& text) {
  return "(() => { const q = document.querySelector('[data-part=test-tools-question]'); if (!q) return false;"
         " const i = q.querySelector('input'); i.value = " + json(text).dump() +
         "; i.dispatchEvent(new Event('input', {bubbles: true}));"
         " [...q.querySelectorAll('button')].find((b) => b.textContent === 'OK').click(); return true; })()";
}

constexpr const char* kQuestion =
    "(document.querySelector('[data-part=test-tools-question] p') || {}).textContent || ''";

// A chat that cannot reach its bus shows the banner with the maker's status page; the panel sits
// under the title bar, and its input grows to its text again when the window is resized.
TEST_F(ChatPageTest, TheBannerNamesTheStatusPageAndThePanelFollowsTheTitleBarAndTheWindow) {
  server.set_answer("GET /cloud/bus", json{{"ok", false}, {"error", "the chat bus address is not set"}}.dump());
  auto window = main_page();
  ASSERT_TRUE(window);
  ASSERT_TRUE(eval(*window, R"JS((() => { window.dispatchEvent(new KeyboardEvent('keydown', {key: 'b', ctrlKey: true, bubbles: true}));
    window.dispatchEvent(new KeyboardEvent('keydown', {key: 'c', bubbles: true})); return 1; })())JS"));
  ASSERT_TRUE(pump_until([&] { return page_true(*window, "!!document.querySelector('[data-part=chat-banner]')"); }));
  EXPECT_EQ(eval(*window, "document.querySelector('[data-part=chat-banner] span').textContent"),
            json("Failed to reach the server. Check https://status.velk.dev for updates."));
  EXPECT_EQ(eval(*window, "document.querySelector('[data-part=chat-banner] a').getAttribute('href')"), json("https://status.velk.dev"));

  EXPECT_TRUE(page_true(*window, "document.querySelector('nav').getBoundingClientRect().height > 0"));
  EXPECT_TRUE(pump_until([&] {
    return page_true(*window, "Math.abs(document.querySelector('[data-part=global-chat]').getBoundingClientRect().top - "
                              "document.querySelector('nav').getBoundingClientRect().bottom) < 0.5");
  }));

  // Text put in without an input event: only the window's resize grows the box to it.
  ASSERT_TRUE(eval(*window, R"JS((() => { const t = document.querySelector('[data-part=global-chat] textarea');
    t.style.height = '60px'; t.value = 'line\n'.repeat(30); return 1; })())JS"));
  EXPECT_TRUE(page_true(*window, "document.querySelector('[data-part=global-chat] textarea').style.height === '60px'"));
  ASSERT_TRUE(eval(*window, "window.dispatchEvent(new Event('resize')); 1"));
  EXPECT_TRUE(pump_until([&] {
    return page_true(*window, "parseFloat(document.querySelector('[data-part=global-chat] textarea').style.height) > 200");
  }));
}

TEST_F(ChatPageTest, FoldedBlocksTheToolTesterAndDictation) {
  cloud_->hook("bus", {{"answer", "**Done** <i>as asked</i>"},
                       {"thinking", "Weighing **two** ways"},
                       {"tool", {{"name", "navigate"}, {"input", {{"url", "/users/ada"}, {"description", "Go <b>there</b>"}}}}},
                       {"tools", json::array({{{"name", "get_workspace"}, {"description", "Where the page is"}},
                                              {{"name", "search_parts"},
                                               {"input_schema", {{"properties", {{"query", {{"type", "string"}, {"description", "What to find"}}},
                                                                                  {"limit", {{"type", "number"}, {"minimum", 1}}}}},
                                                                 {"required", {"query", "limit"}}}}}})}});
  scripted["voice_start_listening"] = [](const json&) -> Scripted { return nullptr; };
  scripted["voice_stop_listening"] = [](const json&) -> Scripted { return nullptr; };
  auto window = main_page();
  ASSERT_TRUE(window);
  ASSERT_TRUE(eval(*window, R"JS((() => { window.dispatchEvent(new KeyboardEvent('keydown', {key: 'b', ctrlKey: true, bubbles: true}));
    window.dispatchEvent(new KeyboardEvent('keydown', {key: 'c', bubbles: true})); return 1; })())JS"));
  ASSERT_TRUE(pump_until([&] { return page_true(*window, "!!document.querySelector('[data-part=global-chat] textarea')"); }));

  // A prompt's answer: thinking and the tool call come folded, the text as Markdown. The prompt
  // goes once the chat's tool is connected (its example-prompts button waits for it).
  ASSERT_TRUE(pump_until([&] {
    return page_true(*window, "!!document.querySelector('[data-part=global-chat] button[title=\"Example prompts\"]:not([disabled])')");
  }));
  ASSERT_TRUE(page_true(*window, type_into_chat("hello bus")));
  ASSERT_TRUE(eval(*window, R"JS((() => { document.querySelector('[data-part=global-chat] textarea')
    .dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return 1; })())JS"));
  ASSERT_TRUE(pump_until([&] { return page_true(*window, "!!document.querySelector('[data-block-type=user_query]')"); }));
  std::optional<json> answer;
  ASSERT_TRUE(pump_until([&] {
    answer = eval(*window, "(document.querySelector('[data-part=chat-answer]') || {}).innerHTML || ''");
    return answer && answer->is_string() && answer->get<std::string>().find("as asked") != std::string::npos;
  })) << (answer ? answer->dump() : "no answer");
  EXPECT_NE(answer->get<std::string>().find("<strong>Done</strong> &lt;i&gt;as asked&lt;/i&gt;"), std::string::npos) << *answer;
  constexpr const char* kFolds = R"JS([...document.querySelectorAll('[data-block-type=thinking], [data-block-type=tool]')].map((b) => {
    const f = b.querySelector('.td-fold'), d = b.querySelector('[data-part=block-details]');
    return [f.textContent.trim(), f.getAttribute('aria-expanded'), d ? d.textContent.replace(/\s+/g, ' ').trim() : null,
            d ? d.querySelectorAll('b, strong').length : 0]; }))JS";
  EXPECT_EQ(eval(*window, kFolds), json::parse(R"([["▸ Thinking", "false", null, 0], ["▸ Tool: navigate", "false", null, 0]])"));
  ASSERT_TRUE(eval(*window, "document.querySelectorAll('.td-fold').forEach((f) => f.click()); 1"));
  std::optional<json> folds;
  EXPECT_TRUE(pump_until([&] {
    folds = eval(*window, kFolds);
    return folds && *folds == json::parse(R"J([["▾ Thinking", "true", "Weighing two ways", 1],
      ["▾ Tool: navigate", "true", "Input: { \"description\": \"Go <b>there</b>\", \"url\": \"/users/ada\" } Description: Go <b>there</b>", 0]])J");
  })) << (folds ? folds->dump() : "no answer");

  // The tool tester lists the bus's tools; the page answers its own, and asks for the others'
  // parameters before it sends them.
  ASSERT_TRUE(eval(*window, "document.querySelector('.td-test').click(); 1"));
  ASSERT_TRUE(pump_until([&] {
    return page_true(*window, "[...document.querySelectorAll('[data-part=test-tools] li')].map((l) => l.dataset.tool).join() === 'get_workspace,search_parts'");
  }));
  ASSERT_TRUE(eval(*window, "document.querySelector('[data-tool=get_workspace] button').click(); 1"));
  ASSERT_TRUE(pump_until([&] { return !bus_frames("/tool/response/get_workspace").empty(); }));
  const json ws = bus_frames("/tool/response/get_workspace")[0];
  EXPECT_EQ(ws["type"], "response");
  EXPECT_EQ(ws["data"]["success"], true);
  // The main page shows the panel workspace.
  EXPECT_EQ(ws["data"]["type"], "Editor");
  EXPECT_EQ(ws["data"]["workspace"], "Workspace");
  EXPECT_TRUE(ws["data"]["requestId"].get<std::string>().starts_with("test_")) << ws.dump();

  // The schema's properties come in its order (here "limit", then "query"); a bad number ends the
  // test with its reason and sends nothing.
  const auto answer_next = [&](const std::string& question, const std::string& text) {
    std::optional<json> asked;
    EXPECT_TRUE(pump_until([&] {
      asked = eval(*window, kQuestion);
      return asked == json(question);
    })) << (asked ? asked->dump() : "no answer");
    EXPECT_TRUE(page_true(*window, answer_question(text)));
  };
  constexpr const char* kStatus = "(document.querySelector('[data-part=test-tools-status]') || {}).textContent || ''";
  ASSERT_TRUE(eval(*window, "document.querySelector('[data-tool=search_parts] button').click(); 1"));
  answer_next("Enter Limit (required):", "0");
  EXPECT_TRUE(pump_until([&] { return eval(*window, kStatus) == json("Limit (required) must be at least 1."); }));
  ASSERT_TRUE(eval(*window, "document.querySelector('[data-tool=search_parts] button').click(); 1"));
  answer_next("Enter Limit (required):", "2");
  answer_next("Enter Query (required):\nWhat to find", "op-amp");
  EXPECT_TRUE(pump_until([&] { return eval(*window, kStatus) == json("Sent a test of search_parts."); }));
  ASSERT_TRUE(pump_until([&] { return !bus_frames("/tool/search_parts").empty(); }));
  const json parts = bus_frames("/tool/search_parts");
  ASSERT_EQ(parts.size(), 1u) << parts.dump();
  EXPECT_EQ(parts[0]["type"], "request");
  EXPECT_EQ(parts[0]["source"], "tessaren");
  EXPECT_EQ(parts[0]["data"]["parameters"], (json{{"query", "op-amp"}, {"limit", 2}}));
  ASSERT_TRUE(eval(*window, "document.querySelector('[data-part=test-tools] header button').click(); 1"));

  // Dictation: the hypothesis shows after what the input held, the result stays, and the end of
  // listening sends it all as a prompt.
  ASSERT_TRUE(page_true(*window, type_into_chat("Please ")));
  ASSERT_TRUE(eval(*window, "document.querySelector('[title=\"Dictate a message\"]').click(); 1"));
  ASSERT_TRUE(pump_until([&] { return page_true(*window, "!!document.querySelector('[title=\"Stop dictation and send\"]')"); }));
  EXPECT_NE(std::find(invoked.begin(), invoked.end(), "voice_start_listening"), invoked.end());
  std::optional<json> typed;
  ASSERT_TRUE(pump_until([&] {
    Shell::instance().emit("voice://hypothesis", {{"text", "list my"}});
    typed = eval(*window, "document.querySelector('[data-part=global-chat] textarea').value");
    return typed && *typed == json("Please list my");
  })) << (typed ? typed->dump() : "no answer");
  Shell::instance().emit("voice://result", {{"text", "list my repos"}});
  Shell::instance().emit("voice://state", {{"state", "idle"}});
  EXPECT_TRUE(pump_until([&] {
    for (const auto& f : bus_frames("/chat/query")) {
      if (f["data"].value("content", "") == "Please list my repos") return true;
    }
    return false;
  })) << bus_frames("/chat/query").dump();
}

}  // namespace
}  // namespace td::shell
