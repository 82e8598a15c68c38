// The binding gate and the close gate over hand-made census snapshots: which single tab a sid or
// a tid names, and every way a request is refused instead.

#include "core/ai/sid_gates.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace td::ai {
namespace {

using nlohmann::json;

json row(std::string tid, std::string label, json extra = json::object()) {
  json r = {{"tid", tid}, {"label", label}, {"type", "claude"}};
  r.update(extra);
  return r;
}

json census(json g0, json g1 = json::array()) {
  return {{"ok", true},
          {"groups",
           json::array({{{"group", 0}, {"threads", std::move(g0)}}, {{"group", 1}, {"threads", std::move(g1)}}})}};
}

json dom(std::string wid, json extra = json::object()) {
  json d = {{"webview_id", wid}, {"composer", "div.in"}, {"submit", "button.send"}};
  d.update(extra);
  return d;
}

// --- binding gate ---

struct BindCase {
  const char* name;
  json census;
  std::vector<std::string> ids;
  SidGate want;
};

TEST(SidBindingGate, NamesOneChatTabOrRefuses) {
  const json chat = row("g0t0", "Fix build", {{"sid", "AbC-1"}, {"dom", dom("w1")}});
  const std::vector<BindCase> cases = {
      {"case ignored, row's case kept",
       census({chat}),
       {"abc-1"},
       SidBinding{"g0t0", "claude", "AbC-1", "Fix build", "w1", "div.in", "button.send"}},
      {"terminal row is no claimant",
       census({row("g0t0", "term", {{"sid", "abc-1"}, {"tui", true}, {"dom", dom("w9")}}), chat}),
       {"abc-1"},
       SidBinding{"g0t0", "claude", "AbC-1", "Fix build", "w1", "div.in", "button.send"}},
      {"two chat rows in two groups",
       census({chat}, {row("g1t0", "Twin", {{"sid", "abc-1"}})}),
       {"abc-1"},
       SidRefusal{SidContested{{"Fix build", "Twin"}}}},
      {"census marks the row contested",
       census({row("g0t0", "A", {{"sid", "s"}, {"sid_contested", json::array({1, "B", nullptr})}})}),
       {"s"},
       SidRefusal{SidContested{{"B"}}}},
      {"contested array without texts binds",
       census({row("g0t0", "A", {{"sid", "s"}, {"sid_contested", json::array({1, nullptr})}})}),
       {"s"},
       SidBinding{"g0t0", "claude", "s", "A", "", "", ""}},
      {"webview shared with a row of another sid",
       census({chat, row("g0t1", "Other", {{"sid", "zzz"}, {"dom", dom("w1")}}),
               row("g0t2", "Term", {{"tui", true}, {"dom", dom("w1")}})}),
       {"abc-1"},
       SidRefusal{SidSharedWebview{"w1", {"Other", "Term"}}}},
      {"matched by order among 1 visible",
       census({row("g0t0", "A",
                   {{"sid", "s"}, {"dom", dom("w1", {{"via", "visible-order"}, {"visible_composers", 1}})}})}),
       {"s"},
       SidBinding{"g0t0", "claude", "s", "A", "w1", "div.in", "button.send"}},
      {"matched by order among 2 visible",
       census({row("g0t0", "A",
                   {{"sid", "s"}, {"dom", dom("w1", {{"via", "visible-order"}, {"visible_composers", 2}})}})}),
       {"s"},
       SidRefusal{SidGuessedWebview{2}}},
      {"order match with the count missing",
       census({row("g0t0", "A", {{"sid", "s"}, {"dom", dom("w1", {{"via", "visible-order"}})}})}),
       {"s"},
       SidBinding{"g0t0", "claude", "s", "A", "w1", "div.in", "button.send"}},
      {"negative count counts as none",
       census({row("g0t0", "A",
                   {{"sid", "s"}, {"dom", dom("w1", {{"via", "visible-order"}, {"visible_composers", -3}})}})}),
       {"s"},
       SidBinding{"g0t0", "claude", "s", "A", "w1", "div.in", "button.send"}},
      {"empty type reads as claude",
       census({row("g0t0", "A", {{"sid", "s"}, {"type", ""}})}),
       {"s"},
       SidBinding{"g0t0", "claude", "s", "A", "", "", ""}},
      {"codex keeps its kind",
       census({row("g0t0", "A", {{"sid", "s"}, {"type", "codex"}})}),
       {"s"},
       SidBinding{"g0t0", "codex", "s", "A", "", "", ""}},
      {"alias binds when the sid matches nothing",
       census({chat}),
       {"new-sid", "ABC-1"},
       SidBinding{"g0t0", "claude", "AbC-1", "Fix build", "w1", "div.in", "button.send"}},
      {"nobody claims it", census({chat}), {"other"}, SidRefusal{SidNotOpen{}}},
      {"empty sid claims nothing", census({row("g0t0", "A", {{"sid", ""}})}), {""}, SidRefusal{SidNotOpen{}}},
      {"malformed census", json{{"groups", "x"}}, {"s"}, SidRefusal{SidNotOpen{}}},
  };
  for (const BindCase& c : cases) {
    EXPECT_EQ(gate_sid_binding(c.census, c.ids), c.want) << c.name;
  }
}

TEST(SidBindingGate, RefusalsRenderForLogLines) {
  EXPECT_EQ(debug_text(SidNotOpen{}), "NotOpen");
  EXPECT_EQ(debug_text(SidNoWebview{}), "NoWebview");
  EXPECT_EQ(debug_text(SidContested{{"a", "b"}}), R"(Contested(["a", "b"]))");
  EXPECT_EQ(debug_text(SidSharedWebview{"w1", {"x"}}), R"(SharedWebview { wid: "w1", others: ["x"] })");
  EXPECT_EQ(debug_text(SidGuessedWebview{2}), "GuessedWebview { visible_composers: 2 }");
}

// --- close gate ---

TEST(CloseLabel, ToleratesTruncationEllipsisAndCase) {
  const json r = row("g0t0", "Refactor the pars…",
                     {{"label_full", "Refactor the parser module"}, {"ai_title", 7}, {"custom_name", "  "}});
  struct Case {
    const char* wanted;
    bool match;
  };
  for (const Case& c : std::vector<Case>{
           {"Refactor the parser mod\u2026", true},             // remembered shortened, row complete
           {"Refactor the parser module and its tests", true},  // remembered longer than the row's short label
           {"REFACTOR THE PARSER...", true},                    // three dots and case
           {"  ", true},                                        // blank matches
           {"\u2026", true},                                    // nothing left after the ellipsis
           {"Review the tests", false},
       }) {
    EXPECT_EQ(close_label_matches(c.wanted, r), c.match) << c.wanted;
  }
  EXPECT_TRUE(close_label_matches("ÉCOLE", row("t", "école du soir")));
  EXPECT_FALSE(close_label_matches("abc", json{{"label", ""}, {"custom_name", 3}}));
  EXPECT_EQ(norm("  Ab...\u2026\u2026  "), "ab");
  EXPECT_EQ(norm("Ab\u2026..."), "ab\u2026");  // dots first, then no second ellipsis pass
}

struct CloseCase {
  const char* name;
  json census;
  std::vector<std::string> ids;
  std::optional<std::string> tid, label, res;
  CloseGate want;
};

TEST(CloseTargetGate, NamesOneTabOrRefuses) {
  const std::string conv = "file:///home/velk/.claude/conv-1";
  const std::string codex = "openai-codex://route/local/019a";
  const json a = row("g0t0", "Fix build", {{"sid", "Sid-A"}, {"res", conv}});
  const json b = row("g0t1", "Review", {{"sid", "sid-b"}, {"res", "file:///b"}, {"type", "codex"}});
  const json two = census({a, b});
  const std::vector<CloseCase> cases = {
      {"by sid, case ignored, wrong tid and label unnoticed",
       two,
       {"sid-a"},
       "g0t1",
       "nothing like it",
       std::nullopt,
       CloseTarget{"g0t0", "Sid-A", "Fix build", conv, "claude", "sid", false}},
      {"by sid, a wrong res is noticed",
       two,
       {"sid-a"},
       std::nullopt,
       std::nullopt,
       "file:///b",
       CloseRefusal{CloseMismatch{"g0t0", "file:///b", conv, "res"}}},
      {"alias in the family",
       two,
       {"sid-new", "sid-b"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       CloseTarget{"g0t1", "sid-b", "Review", "file:///b", "codex", "sid", false}},
      {"no row for the sid",
       two,
       {"gone", "older"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       CloseRefusal{CloseNotFound{"no open tab is conversation gone"}}},
      {"two tabs claim it",
       census({a}, {row("g1t0", "Copy", {{"sid", "SID-A"}, {"tui", true}})}),
       {"sid-a"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       CloseRefusal{CloseContested{{"Fix build", "Copy"}}}},
      {"census marks it contested",
       census({row("g0t0", "A", {{"sid", "s"}, {"sid_contested", json::array({"B"})}})}),
       {"s"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       CloseRefusal{CloseContested{{"B"}}}},
      {"by tid with a matching label",
       two,
       {},
       " g0t1 ",
       "review",
       " ",
       CloseTarget{"g0t1", "sid-b", "Review", "file:///b", "codex", "tid", false}},
      {"by tid, another tab moved there",
       two,
       {},
       "g0t1",
       " Fix build ",
       std::nullopt,
       CloseRefusal{CloseMismatch{"g0t1", "Fix build", "Review", "label"}}},
      {"by tid, only a stale res",
       two,
       {},
       "g0t1",
       std::nullopt,
       conv,
       CloseRefusal{CloseMismatch{"g0t1", conv, "file:///b", "res"}}},
      {"res new in the request never matches",
       census({row("g0t0", "New", {{"res", "new"}})}),
       {},
       "g0t0",
       std::nullopt,
       "new",
       CloseRefusal{CloseMismatch{"g0t0", "new", "new", "res"}}},
      {"no tab at the tid",
       two,
       {},
       "g5t0",
       std::nullopt,
       std::nullopt,
       CloseRefusal{CloseNotFound{"no tab at g5t0 now"}}},
      {"blank tid", two, {}, "  ", std::nullopt, std::nullopt, CloseRefusal{CloseMissing{}}},
      {"fresh codex tab closes by its nonce resource",
       census({row("g0t0", "Codex", {{"res", "new"}, {"ext_res", codex}, {"type", "codex"}}),
               row("g0t1", "New", {{"res", "new"}})}),
       {},
       "g0t0",
       std::nullopt,
       std::nullopt,
       CloseTarget{"g0t0", "", "Codex", codex, "codex", "tid", false}},
      {"the one fresh tab closes by new",
       census({row("g0t0", "Codex", {{"res", "new"}, {"ext_res", codex}}), row("g0t1", "New", {{"res", "new"}})}),
       {},
       "g0t1",
       std::nullopt,
       std::nullopt,
       CloseTarget{"g0t1", "", "New", "new", "claude", "tid", false}},
      {"two fresh tabs have no identity",
       census({row("g0t0", "New", {{"res", "new"}})},
              {row("g1t0", "New", {{"res", "new"}, {"ext_res", "openai-codex://x"}})}),
       {},
       "g0t0",
       std::nullopt,
       std::nullopt,
       CloseRefusal{CloseNoIdentity{"g0t0", "New"}}},
      {"no resource at all",
       census({row("g0t0", "Bare", {{"ext_res", "openai-codex://route/x"}})}),
       {},
       "g0t0",
       std::nullopt,
       std::nullopt,
       CloseRefusal{CloseNoIdentity{"g0t0", "Bare"}}},
      {"a terminal can be the target",
       census({row("g0t0", "claude", {{"sid", "t"}, {"tui", true}, {"res", "terminal:1"}})}),
       {"t"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       CloseTarget{"g0t0", "t", "claude", "terminal:1", "claude", "sid", true}},
  };
  for (const CloseCase& c : cases) {
    EXPECT_EQ(gate_close_target(c.census, c.ids, c.tid, c.label, c.res), c.want) << c.name;
  }
}

TEST(CloseTargetGate, ExactCodexResources) {
  EXPECT_TRUE(codex_exact_resource("openai-codex://route/local/1"));
  EXPECT_TRUE(codex_exact_resource("openai-codex://x?velk=abc"));
  EXPECT_TRUE(codex_exact_resource("openai-codex://x?velk%3Dabc"));
  EXPECT_FALSE(codex_exact_resource("openai-codex://route/remote/1"));
  EXPECT_FALSE(codex_exact_resource("file:///local/x"));
}

}  // namespace
}  // namespace td::ai
