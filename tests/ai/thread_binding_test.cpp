// The census's row work over recorded inputs: which chat web view draws each tab, which
// conversation it holds and what the agent is doing, drafts and names, resume pins, the settling
// of session ids several tabs claim, promoted tabs and the summary counts.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "ai/census/thread_binding.h"
#include "net/loopback_test_support.h"

namespace td::ai {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Whole seconds, so that transcript times (seconds) and the clock (milliseconds) line up.
constexpr std::uint64_t kNowS = 1'700'000'000;
constexpr std::uint64_t kNowMs = kNowS * 1000;

// A tab row as the strip reader hands it over: inactive, with no resource and no web view. Fields
// in extra replace these defaults, and the selector follows from the tid, so g0t0 has "sel-g0t0".
json row(std::string tid, std::string type, std::string label, json extra = json::object()) {
  json r = {{"tid", tid},     {"label", label},  {"type", type},   {"active", false},
            {"res", ""},      {"res_sid", ""},   {"wv", ""},       {"wv_pool", json::array()},
            {"tab_group", 0}, {"tab_index", 0},  {"tab_sel", "sel-" + tid}};
  r.update(extra);
  return r;
}

// Groups are focused unless a test says otherwise. That matters for the foreground flag, which
// needs an active tab in a focused group.
json group(int index, json threads, bool focused = true) {
  return {{"group", index}, {"focused", focused}, {"threads", std::move(threads)}, {"other_tabs", 0}};
}

// Unclassified tabs travel beside the groups, not inside them. The binding may move one into a
// group when a chat view shows its title.
json strip(json groups, json unclassified = json::array()) {
  return {{"ok", true}, {"groups", std::move(groups)}, {"unclassified", std::move(unclassified)}, {"tabs_from", "tab-strip"}};
}

// A visible, empty, idle chat box without a conversation id. A test changes just the field it is
// about through extra.
json chat(std::string title, std::string webview_id, json extra = json::object()) {
  json c = {{"composer", true},           {"title", title},         {"visible", true},
            {"webview_id", webview_id},    {"composer_sel", "div.in"}, {"submit_sel", "button.send"},
            {"remote_control", false},     {"has_text", false},      {"busy_ui", false},
            {"conv_id", ""}};
  c.update(extra);
  return c;
}

// The defaults describe a conversation with no process whose last record is from the assistant, a
// kind that lets a fresh transcript count as work. The time is in seconds, unlike the clock in the
// inputs.
ordered_json conversation(std::string sid, std::string title, std::int64_t mtime_s, ordered_json extra = ordered_json::object()) {
  ordered_json c = {{"session_id", sid}, {"jsonl", "/home/velk/.claude/projects/p/" + sid + ".jsonl"},
                    {"title", title},    {"pid", nullptr},
                    {"mtime", mtime_s},  {"born", 0},
                    {"last_type", "assistant"}};
  c.update(extra);
  return c;
}

// Fills in the tab strip, the chat views, the conversations and the clock. Activity, drafts,
// names, resume pins, Kimi ids and the previous pairs keep their defaults until a test sets them.
ThreadBindingInputs inputs(json groups, std::vector<json> contexts = {}, ordered_json sessions = ordered_json::array()) {
  ThreadBindingInputs in;
  in.tab_strip = strip(std::move(groups));
  in.contexts = std::move(contexts);
  in.sessions = std::move(sessions);
  in.now_ms = kNowMs;
  return in;
}

// Returns a copy, so a row may be taken from a temporary binding and held by const reference. A
// missing group or row throws from at() and fails the test.
json row_at(const ThreadBinding& b, std::size_t g, std::size_t t) { return b.groups.at(g).at("threads").at(t); }

// Counts occurrences in the whole log text, so a caller that wants the lines of its own run has to
// compare with a count taken before.
std::size_t log_count(const std::string& needle) {
  const std::string log = test::log_text();
  std::size_t n = 0;
  for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

TEST(ThreadBinding, AChatWebViewIsBoundByIdThenTitleThenVisibleOrder) {
  struct Case {
    const char* name;
    json groups;
    std::vector<json> contexts;
    // Per row of group 0: the bound web view and how, or "" for none.
    std::vector<std::pair<std::string, std::string>> bound;
  };
  // In the pool case W1 has the exact title, yet W2 wins because the tab's group lists it, and the
  // ellipsis at the end of its title does not stop the match. In the shared label case W0 is
  // hidden and is passed over, so the active tab gets W1. In the last case the title match of the
  // inactive tab comes first, which leaves the active tab nothing to take.
  const std::vector<Case> cases = {
      {"the front web view's id wins over a title",
       json::array({group(0, {row("g0t0", "claude", "Fix login", {{"active", true}, {"wv", "W2"}})})}),
       {chat("Fix login page", "W1"), chat("Other", "W2")},
       {{"W2", "webview-id"}}},
      {"a title inside the group's pool",
       json::array({group(0, {row("g0t0", "claude", "Fix login", {{"wv_pool", {"W2"}}})})}),
       {chat("Fix login", "W1"), chat("Fix login…", "W2")},
       {{"W2", "title"}}},
      {"two chats with the title leave the inactive tab unbound",
       json::array({group(0, {row("g0t0", "claude", "Fix login")})}),
       {chat("Fix login", "W1"), chat("Fix login", "W2")},
       {{"", ""}}},
      {"two tabs with one label bind by title neither; the active one takes the first visible view",
       json::array({group(0, {row("g0t0", "claude", "Fix login", {{"active", true}}), row("g0t1", "claude", "Fix login")})}),
       {chat("Hidden", "W0", {{"visible", false}}), chat("Fix login", "W1"), chat("Else", "W2")},
       {{"W1", "visible-order"}, {"", ""}}},
      {"a web view taken by title is not taken again in visible order",
       json::array({group(0, {row("g0t0", "claude", "Fix login"), row("g0t1", "claude", "Plan", {{"active", true}})})}),
       {chat("Fix login", "W1")},
       {{"W1", "title"}, {"", ""}}},
  };
  for (const Case& c : cases) {
    const ThreadBinding b = ai_threads_bind_threads(inputs(c.groups, c.contexts));
    // The rows are checked by position, so each list in bound must follow the order of the tabs in
    // group 0.
    for (std::size_t t = 0; t < c.bound.size(); ++t) {
      const json& r = row_at(b, 0, t);
      const auto& [id, via] = c.bound[t];
      if (id.empty()) {
        // An unbound row keeps its tab selector and nothing else in dom, so the tab can still be
        // addressed. Its remote control state is null, meaning unknown, not false.
        EXPECT_EQ(r["dom"], json({{"tab", r["tab_sel"]}})) << c.name << " row " << t;
        EXPECT_TRUE(r["remote_control"].is_null()) << c.name;
      } else {
        EXPECT_EQ(r["dom"]["webview_id"], id) << c.name << " row " << t;
        EXPECT_EQ(r["dom"]["via"], via) << c.name << " row " << t;
        EXPECT_EQ(r["instantiated"], true) << c.name;
      }
    }
  }
}

TEST(ThreadBinding, VisibleOrderBindsNoMoreTabsThanThereAreVisibleViews) {
  // Three active tabs in three groups, two visible chat views with titles no tab has.
  json groups = json::array();
  // Each group has its own active tab, so three rows compete for two views. Only group 0 is
  // focused.
  for (int g = 0; g < 3; ++g) {
    groups.push_back(group(g, {row(fmt::format("g{}t0", g), "claude", fmt::format("Tab {}", g),
                                   {{"active", true}, {"tab_group", g}})},
                           g == 0));
  }
  const ThreadBinding b = ai_threads_bind_threads(
      inputs(groups, {chat("Alpha", "W1", {{"remote_control", true}}), chat("Beta", "W2", {{"busy_ui", true}})}));
  // No title matches, so the first active tab gets the first visible view. The frame selector is
  // built from the web view's id, and visible_composers gives the number of visible chat views, 2,
  // not of bound ones.
  EXPECT_EQ(row_at(b, 0, 0)["dom"],
            json({{"tab", "sel-g0t0"},
                  {"tab_group", 0},
                  {"tab_index", 0},
                  {"webview_frame", "iframe[src*=\"W1\"]"},
                  {"webview_id", "W1"},
                  {"composer", "div.in"},
                  {"submit", "button.send"},
                  {"via", "visible-order"},
                  {"visible_composers", 2}}));
  EXPECT_EQ(row_at(b, 0, 0)["remote_control"], true);
  EXPECT_EQ(row_at(b, 0, 0)["foreground"], true);
  EXPECT_EQ(row_at(b, 1, 0)["dom"]["webview_id"], "W2");
  EXPECT_EQ(row_at(b, 1, 0)["foreground"], false);  // active, but its group is not focused
  // W1 and W2 went to the first two groups. The third active tab is left with its selector and
  // does not share a view.
  EXPECT_EQ(row_at(b, 2, 0)["dom"], json({{"tab", "sel-g2t0"}}));
  EXPECT_EQ(row_at(b, 2, 0)["instantiated"], false);  // every chat view could be seen
  // Two of the three rows are bound. All three are active, but one foreground row is counted
  // because the other two groups are not focused.
  EXPECT_EQ(b.counts.instantiated, 2u);
  EXPECT_EQ(b.counts.composers, 2u);
  EXPECT_EQ(b.counts.remote_control, 1u);
  EXPECT_EQ(b.counts.foreground, 1u);
  // A Claude tab without a conversation gets no working state; no bound view is no reason.
  EXPECT_FALSE(row_at(b, 1, 0).contains("working"));

  // An id a page answered cannot end the selector's string early.
  const ThreadBinding quoted = ai_threads_bind_threads(
      inputs(json::array({group(0, {row("g0t0", "claude", "Tab", {{"active", true}})})}), {chat("Else", "W\"]x\\")}));
  EXPECT_EQ(row_at(quoted, 0, 0)["dom"]["webview_frame"], "iframe[src*=\"W\\\"]x\\\\\"]");

  // With a hidden chat view nobody can tell whether an unbound tab's view exists.
  const ThreadBinding hidden = ai_threads_bind_threads(
      inputs(json::array({group(0, {row("g0t0", "claude", "Tab")})}), {chat("Else", "W1", {{"visible", false}})}));
  // The answer is null here, where the third tab above got false: the hidden view might belong to
  // this tab under a title that does not match.
  EXPECT_TRUE(row_at(hidden, 0, 0)["instantiated"].is_null());
}

TEST(ThreadBinding, ActivityAndTranscriptAgeGiveTheWorkingState) {
  struct Case {
    const char* name;
    std::optional<ThreadActivity> activity;
    std::int64_t transcript_age_ms;  // the clock is set this far past the transcript's write
    const char* last_type;
    json working;
  };
  // Ten minutes before the clock, which gives the 600,000 ms expected in the rows below.
  const std::uint64_t set_at = kNowMs - 600'000;
  // A busy entry holds while the transcript has been quiet for up to 45,000 ms and reads idle from
  // 45,001. An idle entry turns busy while the transcript is younger than 15,000 ms, provided the
  // last record is from the user or the assistant. Attention is left alone. A corrected state
  // keeps the time of the original entry, a time in the future gives 0 and not a negative number,
  // and without an entry the duration is null.
  const std::vector<Case> cases = {
      {"busy, transcript quiet 45,000 ms", ThreadActivity{"busy", set_at}, 45'000, "assistant",
       {{"state", "busy"}, {"ms_in_state", 600'000}}},
      {"busy, transcript quiet 45,001 ms", ThreadActivity{"busy", set_at}, 45'001, "assistant",
       {{"state", "idle"}, {"ms_in_state", 600'000}}},
      {"busy ten minutes ago, transcript 50 s", ThreadActivity{"busy", set_at}, 50'000, "user",
       {{"state", "idle"}, {"ms_in_state", 600'000}}},
      {"idle, transcript written 5 s ago", ThreadActivity{"idle", set_at}, 5'000, "assistant",
       {{"state", "busy"}, {"ms_in_state", 600'000}}},
      {"idle, transcript 14,999 ms", ThreadActivity{"idle", set_at}, 14'999, "user", {{"state", "busy"}, {"ms_in_state", 600'000}}},
      {"idle, transcript 15,000 ms", ThreadActivity{"idle", set_at}, 15'000, "user", {{"state", "idle"}, {"ms_in_state", 600'000}}},
      {"idle, fresh but last record a summary", ThreadActivity{"idle", set_at}, 1'000, "summary",
       {{"state", "idle"}, {"ms_in_state", 600'000}}},
      {"attention stays", ThreadActivity{"attention", set_at}, 1'000, "assistant",
       {{"state", "attention"}, {"ms_in_state", 600'000}}},
      {"set in the future", ThreadActivity{"attention", kNowMs + 5}, 1'000, "assistant",
       {{"state", "attention"}, {"ms_in_state", 0}}},
      {"no entry, fresh", std::nullopt, 2'000, "assistant", {{"state", "busy"}, {"ms_in_state", nullptr}}},
      {"no entry, quiet", std::nullopt, 20'000, "assistant", {{"state", "unknown"}, {"ms_in_state", nullptr}}},
  };
  for (const Case& c : cases) {
    // The transcript's time is in whole seconds: move the clock instead.
    ThreadBindingInputs in = inputs(json::array({group(0, {row("g0t0", "claude", "Fix login")})}), {},
                                    ordered_json::array({conversation("S1", "Fix login page", kNowS)}));
    // With an age of 45,000 the clock stands 45 s past kNowS, the time of the transcript's last
    // write.
    in.now_ms = kNowMs + static_cast<std::uint64_t>(c.transcript_age_ms);
    in.sessions[0]["last_type"] = c.last_type;
    if (c.activity) {
      ThreadActivity a = *c.activity;
      // The entry moves along with the clock. Otherwise the expected 600,000 ms would grow by the
      // transcript age of each case.
      a.set_ms += static_cast<std::uint64_t>(c.transcript_age_ms);
      in.activity["S1"] = a;  // keyed by the bare session id
    }
    const json& r = row_at(ai_threads_bind_threads(in), 0, 0);
    EXPECT_EQ(r["working"], c.working) << c.name;
  }
  // A transcript time of zero or a fraction gives no age; a negative one counts as just written.
  for (const auto& [mtime, state] : std::vector<std::pair<ordered_json, std::string>>{
           {0, "unknown"}, {12.5, "unknown"}, {-3, "busy"}}) {
    ThreadBindingInputs in = inputs(json::array({group(0, {row("g0t0", "claude", "Fix login")})}), {},
                                    ordered_json::array({conversation("S1", "Fix login page", 0)}));
    in.sessions[0]["mtime"] = mtime;
    // There is no activity entry here, so the transcript's age alone decides between busy and
    // unknown.
    EXPECT_EQ(row_at(ai_threads_bind_threads(in), 0, 0)["working"]["state"], state) << mtime.dump();
  }
}

TEST(ThreadBinding, SessionIdsComeFromTitleResourcePinWebViewAndKimiIndexInThatOrder) {
  // Each row has a different source for its id. The first label is cut short with an ellipsis and
  // still matches the full title, and the two rows labelled "Resumed" differ in kind and resource.
  ThreadBindingInputs in = inputs(
      json::array({group(0, {row("g0t0", "claude", "Fix login…", {{"res", "webview-claude-1"}}),
                             row("g0t1", "claude", "Fix login page", {{"res", "new"}}),
                             row("g0t2", "codex", "Refactor", {{"res", "0d9f6a6e-1111-4222-8333-944445555666"},
                                                                {"res_sid", "0d9f6a6e-1111-4222-8333-944445555666"}}),
                             row("g0t3", "claude", "Resumed", {{"res", "webview-claude-9"}}),
                             row("g0t4", "kimi", "Resumed", {{"res", "webview-kimi-9"}}),
                             row("g0t5", "codex", "New codex", {{"wv", "W5"}, {"active", true}}),
                             row("g0t6", "kimi", "Kimi chat", {{"res", "webview-kimi-2"}}),
                             row("g0t7", "claude", "Split", {{"res", "webview-claude-3"}})})}),
      {chat("New codex", "W5", {{"conv_id", "C-77"}, {"busy_ui", true}})},
      ordered_json::array({conversation("S1", "Fix login page", kNowS - 100, {{"pid", 4242}}),
                           conversation("S2", "Split one", kNowS - 100), conversation("S3", "Split two", kNowS - 50)}));
  // A pin is looked up by the tab's resource and carries the kind of agent along with the session
  // id.
  in.resumed["webview-claude-9"] = {"claude", "S9"};
  in.resumed["webview-kimi-9"] = {"claude", "S9"};  // a pin of another kind is not this tab's
  // Kimi ids are keyed by the tab's label, so this entry reaches the row labelled "Kimi chat".
  in.kimi["Kimi chat"] = "K-1";
  const ThreadBinding b = ai_threads_bind_threads(in);

  const json& titled = row_at(b, 0, 0);
  EXPECT_EQ(titled["sid"], "S1");
  // No source is recorded when the id comes from a title, nor below when it comes from the tab's
  // resource. The weaker sources name themselves.
  EXPECT_FALSE(titled.contains("sid_source"));
  // The label was cut short, so the conversation supplies the whole title.
  EXPECT_EQ(titled["label_full"], "Fix login page");
  // The pid on the conversation is what makes the session count as running.
  EXPECT_EQ(titled["session"], json({{"running", true}, {"pid", 4242}, {"session_id", "S1"},
                                     {"jsonl", "/home/velk/.claude/projects/p/S1.jsonl"}}));
  EXPECT_EQ(titled["rename_key"], "claude:S1");

  const json& brand_new = row_at(b, 0, 1);  // a new tab shows the conversation but never takes its id
  EXPECT_EQ(brand_new["session"]["session_id"], "S1");
  EXPECT_FALSE(brand_new.contains("sid") || brand_new.contains("rename_key"));

  EXPECT_EQ(row_at(b, 0, 2)["sid"], "0d9f6a6e-1111-4222-8333-944445555666");
  EXPECT_FALSE(row_at(b, 0, 2).contains("sid_source"));

  EXPECT_EQ(row_at(b, 0, 3)["sid"], "S9");
  EXPECT_EQ(row_at(b, 0, 3)["sid_source"], "resume-pin");
  // S9 has no transcript in the inputs and no activity entry. Having an id is enough for the row
  // to get a working state, but that state can only be unknown.
  EXPECT_EQ(row_at(b, 0, 3)["working"], json({{"state", "unknown"}, {"ms_in_state", nullptr}}));

  // The row is bound to W5 by id. That chat view supplies both the conversation id and, through
  // its busy_ui flag, the working state, hence the source "ui".
  const json& codex = row_at(b, 0, 5);
  EXPECT_EQ(codex["sid"], "C-77");
  EXPECT_EQ(codex["sid_source"], "codex conversation id");
  EXPECT_EQ(codex["working"], json({{"state", "busy"}, {"ms_in_state", nullptr}, {"source", "ui"}}));

  const json& kimi = row_at(b, 0, 6);
  EXPECT_EQ(kimi["sid"], "K-1");
  EXPECT_EQ(kimi["sid_source"], "kimi session matched on disk");
  EXPECT_EQ(kimi["rename_key"], "kimi:K-1");
  // No chat view is bound to this row, and it still reads idle with the source "ui" rather than
  // unknown.
  EXPECT_EQ(kimi["working"], json({{"state", "idle"}, {"ms_in_state", nullptr}, {"source", "ui"}}));
  const json& unpinned_kimi = row_at(b, 0, 4);
  // The pin stored for this resource names a Claude session, so it is passed over and no id is
  // set.
  EXPECT_FALSE(unpinned_kimi.contains("sid"));
  EXPECT_EQ(unpinned_kimi["working"]["source"], "ui");

  const json& split = row_at(b, 0, 7);  // two titles begin with "Split"
  // S3 is the newer of the two, but a label that begins two different titles binds neither. The
  // row says so with session_ambiguous instead of guessing.
  EXPECT_TRUE(split["session"].is_null());
  EXPECT_EQ(split["session_ambiguous"], true);
  EXPECT_FALSE(split.contains("sid") || split.contains("label_full"));
}

TEST(ThreadBinding, ConversationsAnotherTabHeldLastTimeAreLeftOutWhenOthersRemain) {
  // Runs one pass with a single Deploy tab and three conversations of that title. The pairs say
  // which resource held which session last time. The conversations are listed out of time order,
  // so the results must come from mtime and not from position.
  const auto bind = [](std::vector<std::pair<std::string, std::string>> previous) {
    ThreadBindingInputs in = inputs(
        json::array({group(0, {row("g0t0", "claude", "Deploy", {{"res", "webview-claude-1"}})})}), {},
        ordered_json::array({conversation("S-old", "Deploy", kNowS - 300, {{"automation", {{"monitors", {"m"}}}}}),
                             conversation("S-new", "Deploy", kNowS - 10), conversation("S-mid", "Deploy", kNowS - 100)}));
    in.previous_pairs = std::move(previous);
    return row_at(ai_threads_bind_threads(in), 0, 0);
  };
  EXPECT_EQ(bind({})["sid"], "S-new");  // newest first
  // Another tab held S-new last time, so the choice falls to the newest one left: S-mid, 100 s
  // old, before S-old, 300 s old.
  EXPECT_EQ(bind({{"webview-claude-7", "S-new"}})["sid"], "S-mid");
  EXPECT_EQ(bind({{"webview-claude-1", "S-new"}})["sid"], "S-new");  // this tab's own claim
  // Other tabs held all three. Leaving them all out would leave no conversation for the tab, so
  // the earlier claims are disregarded and the newest wins again.
  const json all_claimed =
      bind({{"webview-claude-7", "S-new"}, {"webview-claude-7", "S-mid"}, {"webview-claude-8", "S-old"}});
  EXPECT_EQ(all_claimed["sid"], "S-new");
  // Automation belongs to S-old alone and must not appear on a row that shows another
  // conversation.
  EXPECT_FALSE(all_claimed.contains("automation"));
  // With the two newer ones held elsewhere, S-old remains, and its automation comes onto the row
  // with it.
  const json oldest = bind({{"webview-claude-7", "S-new"}, {"webview-claude-7", "S-mid"}});
  EXPECT_EQ(oldest["sid"], "S-old");
  EXPECT_EQ(oldest["automation"], json({{"monitors", {"m"}}}));
}

TEST(ThreadBinding, TwoTabsClaimingOneConversationLeaveItWithTheFirst) {
  test::test_dir();
  // Two Claude tabs titled alike, one transcript whose title they both begin.
  const auto pass = [] {
    // The resources differ and neither holds the session id, so both claims rest on the title
    // alone and the order of the tabs decides.
    ThreadBindingInputs in = inputs(
        json::array({group(0, {row("g0t0", "claude", "Fix login", {{"res", "webview-claude-a"}}),
                               row("g0t1", "claude", "Fix login", {{"res", "webview-claude-b"}})})}),
        {}, ordered_json::array({conversation("S-dedupe-1", "Fix login page", kNowS - 100)}));
    // The name is keyed by type and session id, so both rows are renamed before the ids are
    // settled. The contest list and the log line therefore show "Login work" and not "Fix login".
    in.names = {{"claude:S-dedupe-1", "Login work"}};
    return ai_threads_bind_threads(in);
  };
  const std::string line = "[ai-threads] sid dedupe: 'Login work' claimed S-dedupe-1 which another tab owns";
  // Other output may already hold this line, so the test compares against the count before its own
  // passes.
  const std::size_t before = log_count(line);
  SharedStores logged;  // the texts logged once, this test's own
  // Both rounds clear the same claim but share one store of logged texts, which keeps the second
  // round from writing the line again.
  for (int round = 0; round < 2; ++round) {
    const ThreadBinding b = pass();
    log_cleared_claims(logged, b.cleared);
    const json& first = row_at(b, 0, 0);
    EXPECT_EQ(first["sid"], "S-dedupe-1");
    EXPECT_EQ(first["rename_key"], "claude:S-dedupe-1");
    // The list holds the labels of all claimants, the keeper's own included, which is why the same
    // name appears twice.
    EXPECT_EQ(first["sid_contested"], json({"Login work", "Login work"}));
    const json& second = row_at(b, 0, 1);
    // The loser's id is set to an empty string, not removed, so a reader has to test for empty as
    // well as for absent.
    EXPECT_EQ(second["sid"], "");
    EXPECT_FALSE(second.contains("rename_key"));
    EXPECT_EQ(second["custom_name"], "Login work");  // the name stays; the key goes
    // Settling takes away the claim to the id, but the row still shows the conversation it
    // matched.
    EXPECT_EQ(second["session"]["session_id"], "S-dedupe-1");
  }
  EXPECT_EQ(log_count(line), before + 1);  // once per run of the application
}

TEST(ThreadBinding, TheTabWhoseResourceIsTheIdKeepsIt) {
  const std::string uuid = "7c1e2d3f-aaaa-4bbb-8ccc-0123456789ab";
  // The first tab reaches the id through the title, the second through its own resource. Order
  // alone would favour the first, so this shows that the resource outranks it.
  ThreadBindingInputs in =
      inputs(json::array({group(0, {row("g0t0", "claude", "Plan the work", {{"res", "webview-claude-1"}}),
                                    row("g0t1", "codex", "Plan the work", {{"res", uuid}, {"res_sid", uuid}})})}),
             {}, ordered_json::array({conversation(uuid, "Plan the work today", kNowS)}));
  const ThreadBinding b = ai_threads_bind_threads(in);
  EXPECT_EQ(row_at(b, 0, 0)["sid"], "");
  EXPECT_EQ(row_at(b, 0, 1)["sid"], uuid);
  // The owner's claim is certain, so it carries no contest list, unlike a keeper whose claim rests
  // on a title.
  EXPECT_FALSE(row_at(b, 0, 1).contains("sid_contested"));
  // Each claim that was taken away is reported with the label of the tab that lost it, which is
  // what the log line is made from.
  ASSERT_EQ(b.cleared.size(), 1u);
  EXPECT_EQ(b.cleared[0].label, "Plan the work");
}

TEST(ThreadBinding, ResumePinsSettleContestedIds) {
  {
    // Both tabs take S1 by title; the second was resumed for S2 and takes it before the settling,
    // so it is strong and gets no contest list; the first keeps S1 and is told about its twin.
    ThreadBindingInputs in =
        inputs(json::array({group(0, {row("g0t0", "claude", "Fix login", {{"res", "r1"}}),
                                      row("g0t1", "claude", "Fix login", {{"res", "r2"}})})}),
               {}, ordered_json::array({conversation("S1", "Fix login page", kNowS)}));
    // S2 is not among the conversations. The pin still replaces the id found by title.
    in.resumed["r2"] = {"claude", "S2"};
    const ThreadBinding b = ai_threads_bind_threads(in);
    EXPECT_EQ(row_at(b, 0, 0)["sid"], "S1");
    EXPECT_EQ(row_at(b, 0, 0)["sid_contested"], json({"Fix login", "Fix login"}));
    EXPECT_EQ(row_at(b, 0, 1)["sid"], "S2");
    // The source reads "pin" where the pin replaced an id the row already had. The next block has
    // "resume-pin", where the row had none.
    EXPECT_EQ(row_at(b, 0, 1)["sid_source"], "pin");
    EXPECT_EQ(row_at(b, 0, 1)["rename_key"], "claude:S2");
    EXPECT_FALSE(row_at(b, 0, 1).contains("sid_contested"));
    // By the time ids are settled the rows hold S1 and S2, so there is nothing to take away.
    EXPECT_TRUE(b.cleared.empty());
  }
  {
    // A pinned tab after a tab that took the same id by title loses it: the first claimant keeps it.
    ThreadBindingInputs in =
        inputs(json::array({group(0, {row("g0t0", "claude", "Alpha", {{"res", "r1"}}),
                                      row("g0t1", "claude", "Beta", {{"res", "r2"}})})}),
               {}, ordered_json::array({conversation("S1", "Alpha and more", kNowS)}));
    // The label "Beta" matches no title, so the pin is this row's one way to S1, which the first
    // tab has by then.
    in.resumed["r2"] = {"claude", "S1"};
    const ThreadBinding b = ai_threads_bind_threads(in);
    EXPECT_EQ(row_at(b, 0, 0)["sid"], "S1");
    EXPECT_EQ(row_at(b, 0, 0)["sid_contested"], json({"Alpha", "Beta"}));
    EXPECT_EQ(row_at(b, 0, 1)["sid"], "");
    // The source is left in place after the id is emptied, so sid_source alone does not prove that
    // a row has an id.
    EXPECT_EQ(row_at(b, 0, 1)["sid_source"], "resume-pin");
    EXPECT_FALSE(row_at(b, 0, 1).contains("rename_key"));
  }
}

TEST(ThreadBinding, DraftsAndNames) {
  struct Case {
    const char* name;
    json groups;
    std::vector<json> contexts;
    json drafts;
    json draft;  // of row g0t0; null for none
  };
  // The accented letters take two bytes each in UTF-8, so the text is 13 bytes but 11 characters.
  // The expected draft has 11.
  const json saved = {{"text", "héllo wörld"}, {"saved_ms", 123}};
  // A tab tied to W1 both as its front web view and through its pool. A case without chat views
  // has nothing to bind it to and must find the draft by thread key.
  const auto bound_row = [](json extra = json::object()) {
    json r = row("g0t0", "claude", "Fix login", {{"active", true}, {"wv", "W1"}, {"wv_pool", {"W1"}}, {"res", "webview-c"}});
    r.update(extra);
    return r;
  };
  const ordered_json sessions = ordered_json::array({conversation("S1", "Fix login", kNowS - 100)});
  const json expected = {{"text", "héllo wörld"}, {"chars", 11}, {"saved_ms", 123}};
  // A draft is looked up by thread key first, then by web view id. The second way is closed when
  // two tabs name the view, since the draft could belong to either, and when the tab has no
  // conversation. A text of blanks counts as no draft, and a chat box that already holds text gets
  // none. A draft saved without a time has saved_ms null.
  const std::vector<Case> cases = {
      {"under the thread key", json::array({group(0, {bound_row()})}), {}, {{"claude:S1", saved}}, expected},
      {"under the web view's id", json::array({group(0, {bound_row()})}), {chat("Fix login", "W1")}, {{"W1", saved}}, expected},
      {"the key wins over the web view",
       json::array({group(0, {bound_row()})}),
       {chat("Fix login", "W1")},
       {{"claude:S1", {{"text", "by key"}}}, {"W1", saved}},
       {{"text", "by key"}, {"chars", 6}, {"saved_ms", nullptr}}},
      {"a web view two tabs name",
       json::array({group(0, {bound_row(), row("g0t1", "claude", "Other", {{"wv_pool", {"W1"}}})})}),
       {chat("Fix login", "W1")},
       {{"W1", saved}},
       nullptr},
      {"only blanks", json::array({group(0, {bound_row()})}), {}, {{"claude:S1", {{"text", " \n\t "}}}}, nullptr},
      {"the chat box already holds text",
       json::array({group(0, {bound_row()})}),
       {chat("Fix login", "W1", {{"has_text", true}})},
       {{"claude:S1", saved}},
       nullptr},
      {"a tab without a conversation is not looked up by web view",
       json::array({group(0, {bound_row({{"label", "Nothing on disk"}})})}),
       {chat("Nothing on disk", "W1")},
       {{"W1", saved}},
       nullptr},
  };
  for (const Case& c : cases) {
    ThreadBindingInputs in = inputs(c.groups, c.contexts, sessions);
    in.drafts = c.drafts;
    const json& r = row_at(ai_threads_bind_threads(in), 0, 0);
    if (c.draft.is_null()) {
      // Without a draft the field is absent altogether, not null.
      EXPECT_FALSE(r.contains("draft")) << c.name;
    } else {
      EXPECT_EQ(r["draft"], c.draft) << c.name;
    }
  }

  // Names: the custom name replaces the titles, which stay in ai_title; no sid, no key and no name.
  ThreadBindingInputs in = inputs(json::array({group(0, {row("g0t0", "claude", "Fix login…", {{"res", "webview-c"}}),
                                                         row("g0t1", "codex", "Review"),
                                                         row("g0t2", "claude", "No transcript")})}),
                                  {}, ordered_json::array({conversation("S1", "Fix login page", kNowS)}));
  // The key "codex:" is what a row with no session id would produce. Its name must not reach the
  // Review tab.
  in.names = {{"claude:S1", "Login"}, {"codex:", "never"}};
  const ThreadBinding b = ai_threads_bind_threads(in);
  EXPECT_EQ(row_at(b, 0, 0)["label"], "Login");
  EXPECT_EQ(row_at(b, 0, 0)["label_full"], "Login");
  EXPECT_EQ(row_at(b, 0, 0)["custom_name"], "Login");
  // The original title is kept in full, taken from the conversation and not from the label that
  // was cut short.
  EXPECT_EQ(row_at(b, 0, 0)["ai_title"], "Fix login page");
  EXPECT_EQ(row_at(b, 0, 0)["rename_key"], "claude:S1");
  for (std::size_t t : {1u, 2u}) {
    EXPECT_FALSE(row_at(b, 0, t).contains("rename_key") || row_at(b, 0, t).contains("custom_name")) << t;
  }
}

TEST(ThreadBinding, KimiIdsAreLookedUpOnlyWhenAKimiThreadIsNamed) {
  const json tabs = strip(json::array({group(0, {row("g0t0", "kimi", "Kimi one"), row("g0t1", "claude", "Claude"),
                                                 row("g0t2", "kimi", ""), row("g0t3", "kimi", "Kimi two")})}));
  // The names concern Claude threads alone, so no lookup is asked for although the strip has Kimi
  // tabs.
  EXPECT_TRUE(kimi_labels_to_look_up(tabs, json{{"claude:S1", "x"}}).empty());
  EXPECT_TRUE(kimi_labels_to_look_up(tabs, json::object()).empty());
  // Names that are not a JSON object count as no names, even when the array holds a text that
  // looks like a Kimi key.
  EXPECT_TRUE(kimi_labels_to_look_up(tabs, json::array({"kimi:K"})).empty());
  // One Kimi name is enough to ask for each Kimi tab that has a label. Which tab is K9 is not
  // known before the lookup, so the list cannot be narrowed to it.
  EXPECT_EQ(kimi_labels_to_look_up(tabs, json{{"kimi:K9", "mine"}}), (std::vector<std::string>{"Kimi one", "Kimi two"}));
}

TEST(ThreadBinding, AnUnclassifiedTabAChatShowsBecomesAClaudeRowAtTheEndOfItsGroup) {
  ThreadBindingInputs in;
  in.now_ms = kNowMs;
  // Four unclassified tabs: one a chat shows, one whose label matches no chat, one in a group that
  // does not exist, and one with no group whose label differs from the title in case and hyphen.
  in.tab_strip = strip(json::array({group(0, {row("g0t0", "codex", "Codex", {{"active", true}, {"wv", "W0"}})}),
                                    group(1, json::array())}),
                       json::array({{{"group", 0}, {"tab", 3}, {"label", "Fix login"}, {"res", ""}, {"active", true}},
                                    {{"group", 1}, {"tab", 0}, {"label", "README.md"}, {"res", "file"}},
                                    {{"group", 5}, {"tab", 0}, {"label", "Fix login"}},
                                    {{"tab", 2}, {"label", "fix-login"}}}));
  // W7 is hidden, so visible order cannot bind it. Promotion and the title match work on hidden
  // views too.
  in.contexts = {chat("Codex", "W0"), chat("Fix login page", "W7", {{"visible", false}})};
  const ThreadBinding b = ai_threads_bind_threads(in);
  // The Codex row and two promoted ones. The tab of group 5 is dropped, not moved to another
  // group.
  ASSERT_EQ(b.groups[0]["threads"].size(), 3u) << b.groups.dump();
  EXPECT_EQ(b.groups[1]["threads"], json::array());
  const json& promoted = row_at(b, 0, 1);
  // The tid is made from the group and the tab position, 0 and 3, in the same form as the other
  // rows.
  EXPECT_EQ(promoted["tid"], "g0t3");
  EXPECT_EQ(promoted["type"], "claude");
  EXPECT_EQ(promoted["promoted"], true);
  EXPECT_EQ(promoted["active"], true);
  EXPECT_FALSE(promoted.contains("res"));
  // Bound by title (its only match), with no tab position of its own.
  EXPECT_EQ(promoted["dom"]["webview_id"], "W7");
  // The position is null and not 0, so the row cannot be mistaken for the first tab of the first
  // group.
  EXPECT_TRUE(promoted["dom"]["tab_group"].is_null());
  EXPECT_TRUE(promoted["dom"]["tab_index"].is_null());
  EXPECT_EQ(promoted["dom"]["tab"], "");
  const json& defaulted = row_at(b, 0, 2);  // no group: group 0; active absent: false
  EXPECT_EQ(defaulted["tid"], "g0t2");
  EXPECT_EQ(defaulted["active"], false);
  EXPECT_EQ(defaulted["dom"], json({{"tab", ""}}));  // W7 is taken already
  // The counts include promoted rows: two Claude and one Codex.
  EXPECT_EQ(b.counts.rows, 3u);
  EXPECT_EQ(b.counts.by_type, (std::map<std::string, std::uint32_t>{{"claude", 2}, {"codex", 1}}));
}

TEST(ThreadBinding, TheSummaryCountsTheRowPass) {
  test::test_dir();
  // Four rows and three visible chat views. The first row matches W1 by title, the active Codex
  // row of the unfocused group can be bound by visible order, and the command-line row is active
  // in the focused group.
  ThreadBindingInputs in = inputs(
      json::array({group(0, {row("g0t0", "claude", "Fix login", {{"active", true}, {"res", "webview-c"}}),
                             row("g0t1", "claude", "claude", {{"tui", true}, {"active", true}}),
                             row("g0t2", "codex", "Codex", {{"res", "webview-codex"}})}),
                   group(1, {row("g1t0", "codex", "C2", {{"active", true}, {"res", "webview-codex2"}})}, false)}),
      {chat("Fix login", "W1"), chat("Spare", "W2"), chat("Other", "W3", {{"remote_control", true}})},
      ordered_json::array({conversation("S1", "Fix login", kNowS, {{"pid", 12.0}}), conversation("S2", "x", kNowS, {{"pid", -4}}),
                           conversation("S3", "y", kNowS, {{"pid", 99}}), conversation("S4", "z", kNowS)}));
  // Removes the field, so that the pass meets a pid that is absent and not just null.
  in.sessions[3].erase("pid");
  ThreadBinding b = ai_threads_bind_threads(in);
  const json record = census_result(b.groups, b.counts, in.tab_strip, in.sessions);
  const json& s = record["summary"];
  EXPECT_EQ(s["total_ai_threads"], 4);
  EXPECT_EQ(s["instantiated"], 2);  // the command-line row never counts here
  EXPECT_EQ(s["foreground"], 2);    // it does here
  EXPECT_EQ(s["live_composer_contexts"], 3);
  // Three chat views less two bound rows. The next count is the four rows less the same two.
  EXPECT_EQ(s["unmatched_live"], 1);
  EXPECT_EQ(s["tab_only"], 2);
  EXPECT_EQ(s["remote_control_active"], 1);
  EXPECT_EQ(s["running_sessions"], 2);  // 99 and -4; not 12.0, not absent
  EXPECT_EQ(s["by_type"], json({{"claude", 2}, {"codex", 2}}));
  // Only the first row finds a conversation and with it an id. The other three have none.
  EXPECT_EQ(s["identity"]["missing_stable_id"], 3);
  // Three rows carry a resource. The command-line row has an empty one and is the one counted as
  // typed from its label.
  EXPECT_EQ(s["identity"]["typed_from_resource"], 3);
  EXPECT_EQ(s["identity"]["typed_from_label_guess"], 1);

  // More bound rows than chat views: the differences stay at 0.
  CensusCounts counts;
  // Plain subtraction would give 1 - 3 = -2 unmatched views and 2 - 3 = -1 tabs without a view.
  counts.rows = 2;
  counts.instantiated = 3;
  counts.composers = 1;
  // Empty groups, a tab strip without fields and no conversations still give a complete summary,
  // so the counts alone decide these two numbers.
  const json floored = census_result(json::array(), counts, json::object(), ordered_json::array());
  EXPECT_EQ(floored["summary"]["unmatched_live"], 0);
  EXPECT_EQ(floored["summary"]["tab_only"], 0);
}

}  // namespace
}  // namespace td::ai
