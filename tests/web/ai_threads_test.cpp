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

}  // namespace
}  // namespace td::shell
