// The AI Threads tab past its gate in a real web view, over a loopback stand-in of the control
// API: the row menu's prompts, the draft slot, tag editing, the walk's mismatch banner, the wiki
// association dialog and its focus, labels drawn as text, and the compact toolbar.

#include "web/main_page_fixture.h"

namespace td::shell {
namespace {

using namespace td::shell::web_test;
using nlohmann::json;
using td::test::pump_until;

class AiThreadsPageTest : public MainPageTest {
 protected:
  // Opens an AI Threads tab through the tab picker and waits for its rows.
  void open_panel(Window& window, const std::string& rows) {
    ASSERT_TRUE(eval(window, "document.querySelector('[aria-label=\"Add tab\"]').click(); 1"));
    ASSERT_TRUE(pump_until([&] {
      auto v = eval(window, R"JS((() => { const b = [...document.querySelectorAll('.td-picker-item')].find((e) => e.textContent.includes('AI Threads'));
        if (!b) return 0; b.click(); return 1; })())JS");
      return v && *v == json(1);
    }));
    std::optional<json> seen;
    ASSERT_TRUE(pump_until([&] {
      seen = eval(window, kRows);
      return seen && *seen == json(rows);
    })) << (seen ? seen->dump() : "no answer");
  }

  // Clicks the first element of `selector` whose text starts with `text`, once it is there.
  bool click_text(Window& window, const std::string& selector, const std::string& text) {
    const std::string js = "(() => { const b = [...document.querySelectorAll(" + json(selector).dump() +
                           ")].find((e) => e.textContent.trim().startsWith(" + json(text).dump() +
                           ")); if (!b) return 0; b.click(); return 1; })()";
    return pump_until([&] {
      auto v = eval(window, js);
      return v && *v == json(1);
    });
  }

  bool right_click_row(Window& window, const std::string& label) {
    const std::string js = "(() => { const r = document.querySelector('[data-part=ai-threads-tree] [data-label=" +
                           json(label).dump() + "]'); if (!r) return 0; const b = r.getBoundingClientRect();"
                           " r.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: b.left + 20,"
                           " clientY: b.top + 5, button: 2})); return 1; })()";
    auto v = eval(window, js);
    return v && *v == json(1);
  }

  std::string text_of(Window& window, const std::string& selector) {
    auto v = eval(window, "(document.querySelector(" + json(selector).dump() + ") || {}).textContent || ''");
    return v && v->is_string() ? v->get<std::string>() : "";
  }

  static constexpr const char* kRows =
      "[...document.querySelectorAll('[data-part=ai-threads-tree] [role=treeitem]')].map((r) => r.dataset.label).join('|')";
  static constexpr const char* kMenu = "[data-part=ai-threads-row-menu] [role=menuitem]";
};

TEST_F(AiThreadsPageTest, RowMenuPromptsDraftTagsWalkWikiAndTheCompactToolbar) {
  const std::string odd = "<img src=x onerror=\"window.__hit = 1\">";
  const json census = {
      {"ok", true},
      {"activated", true},
      {"groups",
       json::array({{{"group", 0}, {"focused", true}, {"other_tabs", 1},
                     {"threads", json::array({{{"sid", "sa"}, {"tid", "g0t0"}, {"label", "a"}, {"type", "codex"}, {"tab_index", 0},
                                               {"tags", json::array({"x"})}, {"draft", {{"chars", 5}, {"text", "hello"}}}},
                                              {{"sid", "sb"}, {"tid", "g0t1"}, {"label", odd}, {"type", "claude"}, {"tab_index", 1}}})}}})}};
  server.set_answer("GET /ai-threads HTTP", census.dump());
  server.set_answer("GET /ai-threads?fresh=1", census.dump());
  server.set_answer("GET /ai-threads/wait", R"({"ok":false})");
  server.set_answer("GET /ai-threads/prompts",
                    R"({"ok":true,"prompts":[{"id":"rev","label":"Review","prompt":"review this","by_ai":{"codex":"codex review"}}]})");
  server.set_answer("GET /ai-threads/wiki-repos", R"({"ok":true,"repos":[{"repo":"me/wiki","title":"My wiki"}]})");
  server.set_answer("POST /ai-threads/walk", R"({"ok":false,"mismatches":[{"tid":"g0t5","label":"lost"}]})");
  auto window = main_page();
  ASSERT_TRUE(window);
  open_panel(*window, "a|" + odd);

  // A label with markup in it is drawn as its text.
  EXPECT_EQ(eval(*window, "document.querySelectorAll('[data-part=ai-threads-tree] img').length + (window.__hit || 0)"), json(0));
  EXPECT_EQ(text_of(*window, "[data-row-key=sb] .td-label"), odd);

  // The row menu sends a prompt, in its Codex variant, to the row's thread.
  ASSERT_TRUE(right_click_row(*window, "a"));
  ASSERT_TRUE(click_text(*window, kMenu, "Send prompt: Review"));
  ASSERT_TRUE(pump_until([&] { return !posts_to("/ai-threads/run-prompt").empty(); }));
  EXPECT_EQ(posts_to("/ai-threads/run-prompt")[0],
            (json{{"prompt", "codex review"}, {"submit", true}, {"sid", "sa"}, {"tid", "g0t0"}}));

  // The draft slot puts the saved text back without sending it.
  ASSERT_TRUE(click_text(*window, "[data-row-key=sa] [data-part=draft-slot]", ""));
  ASSERT_TRUE(pump_until([&] { return posts_to("/ai-threads/run-prompt").size() >= 2; }));
  EXPECT_EQ(posts_to("/ai-threads/run-prompt")[1], (json{{"prompt", "hello"}, {"submit", false}, {"sid", "sa"}, {"tid", "g0t0"}}));

  // "Tag…" edits the tags as text; only the added word is sent, and the row shows it at once.
  ASSERT_TRUE(right_click_row(*window, "a"));
  ASSERT_TRUE(click_text(*window, kMenu, "Tag…"));
  std::optional<json> typed;
  ASSERT_TRUE(pump_until([&] {
    typed = eval(*window, R"JS((() => { const i = document.querySelector('[data-part=tag-input]');
      if (!i || document.activeElement !== i) return null; const was = i.value; i.value = 'x, y';
      i.dispatchEvent(new Event('input', {bubbles: true}));
      i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return was; })())JS");
    return typed && typed->is_string();
  }));
  EXPECT_EQ(*typed, json("x"));
  ASSERT_TRUE(pump_until([&] { return !posts_to("/ai-threads/tag").empty(); }));
  EXPECT_EQ(posts_to("/ai-threads/tag")[0],
            (json{{"tid", "g0t0"}, {"sid", "sa"}, {"ai", "codex"}, {"add", json::array({"y"})}, {"remove", json::array()}}));
  EXPECT_TRUE(pump_until([&] { return text_of(*window, "[data-row-key=sa] [data-part=row-tags]") == "· #x #y"; }))
      << text_of(*window, "[data-row-key=sa] [data-part=row-tags]");

  // The walk's mismatches show in a banner, one line each.
  ASSERT_TRUE(eval(*window, "document.querySelector('[aria-label=\"More actions\"]').click(); 1"));
  ASSERT_TRUE(click_text(*window, "[data-part=ai-threads-more] [role=menuitem]", "Walk all tabs"));
  ASSERT_TRUE(pump_until([&] { return !text_of(*window, "[data-part=walk-mismatch]").empty(); }));
  EXPECT_EQ(posts_to("/ai-threads/walk"), (std::vector<json>{json::object()}));
  const std::string banner = text_of(*window, "[data-part=walk-mismatch]");
  EXPECT_NE(banner.find("⚠ CENSUS MISMATCH: 1 AI tab with NO tree item"), std::string::npos) << banner;
  EXPECT_NE(banner.find("g0t5 lost"), std::string::npos) << banner;

  // The wiki dialog takes the focus, keeps Tab inside, picks the highlighted suggestion with
  // Enter and associates it.
  ASSERT_TRUE(right_click_row(*window, "a"));
  ASSERT_TRUE(click_text(*window, kMenu, "Associate with wiki repo…"));
  ASSERT_TRUE(pump_until([&] {
    auto v = eval(*window, "!!document.querySelector('[data-part=ai-threads-wiki] [data-repo=\"me/wiki\"].hi') && "
                           "document.activeElement === document.querySelector('[data-part=ai-threads-wiki] input')");
    return v && *v == json(true);
  }));
  EXPECT_EQ(eval(*window, R"JS((() => { const d = document.querySelector('[data-part=ai-threads-wiki]');
    const buttons = [...d.querySelectorAll('button:not([disabled])')]; buttons[buttons.length - 1].focus();
    document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Tab', bubbles: true, cancelable: true}));
    return document.activeElement === d.querySelector('input'); })())JS"),
            json(true));
  ASSERT_TRUE(eval(*window, R"JS((() => { const i = document.querySelector('[data-part=ai-threads-wiki] input');
    i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true})); return 1; })())JS"));
  ASSERT_TRUE(pump_until([&] {
    auto v = eval(*window, "document.querySelector('[data-part=ai-threads-wiki] input').value");
    return v && *v == json("me/wiki");
  }));
  ASSERT_TRUE(click_text(*window, "[data-part=ai-threads-wiki] button", "Associate"));
  ASSERT_TRUE(pump_until([&] { return !posts_to("/ai-threads/repo-link").empty(); }));
  EXPECT_EQ(posts_to("/ai-threads/repo-link")[0], (json{{"ai", "codex"}, {"sid", "sa"}, {"repo", "me/wiki"}}));
  EXPECT_TRUE(pump_until([&] { return eval(*window, "!document.querySelector('[data-part=ai-threads-wiki]')") == json(true); }));

  // Narrower than 240 px the carets and the scan button leave the toolbar for the More menu.
  EXPECT_EQ(eval(*window, "document.querySelectorAll('[data-part=ai-threads-toolbar] [data-caret]').length"), json(3));
  ASSERT_TRUE(eval(*window, "document.querySelector('[data-part=ai-threads]').style.width = '200px'; 1"));
  ASSERT_TRUE(pump_until([&] {
    return eval(*window, "document.querySelectorAll('[data-part=ai-threads-toolbar] [data-caret], [data-part=scan-button]').length") ==
           json(0);
  }));
  ASSERT_TRUE(eval(*window, "document.querySelector('[aria-label=\"More actions\"]').click(); 1"));
  std::optional<json> items;
  ASSERT_TRUE(pump_until([&] {
    items = eval(*window, "[...document.querySelectorAll('[data-part=ai-threads-more] [role=menuitem]')].map((b) => b.textContent.trim()).join('|')");
    return items && items->is_string() && !items->get<std::string>().empty();
  }));
  EXPECT_EQ(*items, json("Scan right now|Walk all tabs (1s each)|Open Claude in a terminal (TUI)|Open Codex in a terminal (TUI)|"
                         "Open Kimi in a terminal (TUI)|Send prompt to front thread: Review|Settings…|Run \"Review\" in a new thread"));
  for (const auto& r : reports) EXPECT_FALSE(r.starts_with("[JS")) << r;
}

// The row's other parts in a real web view: keys on a focused row, the issue badge and its
// popover, the info flyout's events and highlight, a history row reopened, and the settings
// dialog's choices and tool details.
TEST_F(AiThreadsPageTest, KeysIssuesInfoHistoryAndSettings) {
  const json census = {
      {"ok", true},
      {"activated", true},
      {"groups",
       json::array({{{"group", 0}, {"focused", true}, {"other_tabs", 0},
                     {"threads", json::array({{{"sid", "sa"}, {"tid", "g0t0"}, {"label", "a"}, {"type", "codex"}, {"tab_index", 0},
                                               {"issues_queued", 12}, {"wiki_repo", "me/wiki"}, {"instantiated", true},
                                               {"dom", {{"tab", ".tab-a"}, {"webview_frame", "iframe#a"}, {"webview_id", "w1"},
                                                        {"composer", "#chat"}, {"submit", "#send"}}}}})}}})}};
  server.set_answer("GET /ai-threads HTTP", census.dump());
  server.set_answer("GET /ai-threads?fresh=1", census.dump());
  server.set_answer("GET /ai-threads/wait", R"({"ok":false})");
  server.set_answer("GET /ai-threads/history", R"({"ok":true,"items":[{"ai":"claude","id":"h1","title":"Old chat","updated_ms":0}]})");
  server.set_answer("GET /ai-threads/issue-queue", R"({"ok":true,"items":[{"notif_id":41,"ordinal":3,"title":"Crash on save"}]})");
  server.set_answer("GET /ai-threads/dom-events", R"({"ok":true,"events":[{"event":"focus-in","seq":4,"webview_id":"w1","tid":"g0t0"},
    {"event":"elsewhere","seq":5,"webview_id":"w9","tid":"g1t0"}]})");
  server.set_answer("GET /ai-threads/settings", R"({"ok":true,"settings":{"default_ai":"claude","monitor":{}}})");
  server.set_answer("GET /ai-threads/tools", R"({"ok":true,"tools":[{"key":"codex","cli":{"found":true,"version":"0.9.1","path":"/usr/bin/codex",
    "resolved":"/opt/codex/bin/codex","size_mb":1024},"bins":["codex"],"checks":[],"folders":[],"extensions":[]}]})");
  auto window = main_page();
  ASSERT_TRUE(window);
  open_panel(*window, "a");

  // Enter on the focused row fronts its thread; the menu key opens its menu on its first item.
  ASSERT_TRUE(eval(*window, R"JS((() => { const r = document.querySelector('[data-row-key=sa]'); r.focus();
    r.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true})); return 1; })())JS"));
  ASSERT_TRUE(pump_until([&] { return !posts_to("/ai-threads/focus").empty(); }));
  EXPECT_EQ(posts_to("/ai-threads/focus")[0], (json{{"sid", "sa"}, {"tid", "g0t0"}, {"label", "a"}}));
  ASSERT_TRUE(eval(*window, R"JS((() => { const r = document.querySelector('[data-row-key=sa]'); r.focus();
    r.dispatchEvent(new KeyboardEvent('keydown', {key: 'ContextMenu', bubbles: true, cancelable: true})); return 1; })())JS"));
  // The focused element, not ":focus": that matches only while the window itself has the display's
  // focus, which other tests' windows take from it.
  const std::string focused_item =
      "(() => { const a = document.activeElement; return a && a.matches('[data-part=ai-threads-row-menu] [role=menuitem]')"
      " ? a.textContent : 'focus on ' + (a ? a.outerHTML.slice(0, 80) : 'nothing'); })()";
  json item;
  EXPECT_TRUE(pump_until([&] {
    item = eval(*window, focused_item).value_or(json());
    return item.is_string() && item.get<std::string>().starts_with("Rename…");
  })) << item.dump();
  ASSERT_TRUE(eval(*window, "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); 1"));
  EXPECT_TRUE(pump_until([&] { return eval(*window, "!document.querySelector('[data-part=ai-threads-row-menu]')") == json(true); }));

  // Twelve queued issues show as 9; the popover lists the queue and injects one.
  EXPECT_EQ(text_of(*window, "[data-row-key=sa] [data-part=issue-slot]"), "9");
  ASSERT_TRUE(click_text(*window, "[data-row-key=sa] [data-part=issue-slot]", "9"));
  ASSERT_TRUE(click_text(*window, "[data-part=ai-threads-issues] button", "Inject"));
  ASSERT_TRUE(pump_until([&] { return !posts_to("/ai-threads/issue-inject").empty(); }));
  EXPECT_EQ(posts_to("/ai-threads/issue-inject")[0], (json{{"ai", "codex"}, {"sid", "sa"}, {"notif_id", 41}}));
  bool keyed = false;
  for (const auto& r : server.requests()) keyed = keyed || r.line.starts_with("GET /ai-threads/issue-queue?key=codex%3Asa ");
  EXPECT_TRUE(keyed);
  EXPECT_TRUE(pump_until([&] { return eval(*window, "!document.querySelector('[data-part=ai-threads-issues]')") == json(true); }));

  // The info flyout lists this thread's events only, and Highlight outlines its chat box.
  ASSERT_TRUE(click_text(*window, "[data-row-key=sa] [data-part=info-mark]", ""));
  EXPECT_TRUE(pump_until([&] { return text_of(*window, "[data-part=ai-threads-info] ul").find("focus-in") != std::string::npos; }));
  EXPECT_EQ(text_of(*window, "[data-part=ai-threads-info] ul").find("elsewhere"), std::string::npos);
  ASSERT_TRUE(click_text(*window, "[data-part=ai-threads-info] [data-handle=\"chat box\"] button", "Highlight"));
  ASSERT_TRUE(pump_until([&] { return !posts_to("/ai-threads/inspect").empty(); }));
  EXPECT_EQ(posts_to("/ai-threads/inspect")[0], (json{{"sid", "sa"}, {"tid", "g0t0"}, {"what", "composer"}, {"devtools", false}}));
  ASSERT_TRUE(eval(*window, "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); 1"));
  EXPECT_TRUE(pump_until([&] { return eval(*window, "!document.querySelector('[data-part=ai-threads-info]')") == json(true); }));

  // A history row reopens its conversation.
  ASSERT_TRUE(click_text(*window, "[data-history-id=h1] button", ""));
  ASSERT_TRUE(pump_until([&] { return !posts_to("/ai-threads/resume").empty(); }));
  EXPECT_EQ(posts_to("/ai-threads/resume")[0], (json{{"ai", "claude"}, {"id", "h1"}}));

  // Settings: the default AI is saved as chosen, and Codex's details read the tools probe.
  ASSERT_TRUE(eval(*window, "document.querySelector('[aria-label=\"More actions\"]').click(); 1"));
  ASSERT_TRUE(click_text(*window, "[data-part=ai-threads-more] [role=menuitem]", "Settings…"));
  ASSERT_TRUE(click_text(*window, "[data-part=ai-threads-settings] [data-section=default-ai] [role=radio]", "Codex (OpenAI)"));
  ASSERT_TRUE(pump_until([&] { return !posts_to("/ai-threads/settings").empty(); }));
  EXPECT_EQ(posts_to("/ai-threads/settings")[0], (json{{"default_ai", "codex"}}));
  EXPECT_EQ(text_of(*window, "[data-part=ai-threads-settings] .td-sd-kind[data-kind=codex] [data-part=tool-status]"), "0.9.1");
  ASSERT_TRUE(click_text(*window, "[data-part=ai-threads-settings] .td-sd-kind[data-kind=codex] button", "Details"));
  std::string details;
  EXPECT_TRUE(pump_until([&] {
    details = text_of(*window, "[data-part=tool-details][data-kind=codex]");
    return details.find("1.0 GB") != std::string::npos;
  })) << details;
  EXPECT_NE(details.find("/usr/bin/codex → /opt/codex/bin/codex"), std::string::npos) << details;
  EXPECT_NE(details.find("no extension found in code-server"), std::string::npos) << details;
  EXPECT_NE(details.find("no hook integration for this tool yet"), std::string::npos) << details;
  for (const auto& r : reports) EXPECT_FALSE(r.starts_with("[JS")) << r;
}

}  // namespace
}  // namespace td::shell
