/*
 * Answers the requests that name, tag and link AI threads, and files those labels under a stable
 * "<ai>:<id>" key, because a tab's position changes. A request first gets its key, from the body
 * or from the census row at a tid; then the store is written and a census refresh is asked for. A
 * rename does more: Codex has to confirm a new title before it is stored, and where the position
 * is known the tab's label is written and read back. Failed operations are ordinary answers with
 * ok false, while an unreadable body ends as a dispatch error. The handlers share one routes
 * object, which holds their reach to editor, scripts, census and wiki.
 */
#include "ai/labels/label_routes.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "ai/census/census.h"
#include "ai/census/census_refresh.h"
#include "ai/census/thread_routes.h"
#include "ai/claude/claude_title.h"
#include "ai/labels/codex_tabs.h"
#include "ai/labels/scripts.h"
#include "ai/pages/census_script.h"
#include "ai/pages/extension_client.h"
#include "ai/sessions/codex_native_thread.h"
#include "ai/sessions/kimi_sessions.h"
#include "core/ai/sid_lookup.h"
#include "ai/tabs/group_placement.h"
#include "ai/tabs/tab_focus.h"
#include "ai/pages/workbench_eval.h"
#include "core/ai/staged_labels.h"
#include "core/ai/thread_cache.h"
#include "core/ai/thread_stores.h"
#include "ai/wiki/wiki_access.h"
#include "core/ai/wiki_thread_stores.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/request_readers.h"
#include "shell/script_call.h"
#include "webview/eval/vscode_contexts.h"
#include "core/workspace/exec/vscode_commands.h"

namespace td::ai {
namespace {

// The Kimi lookup on its own copies of the runner and the panel reach, kept while it runs.
boost::asio::awaitable<std::optional<KimiSid>> kimi_lookup(SessionScriptRunner scripts, KimiPanelReach panels,
                                                           std::string title, KimiLookupLimits limits) {
  co_return co_await ai_threads_kimi_sid_for(scripts, panels, std::move(title), limits);
}

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

// Kept short because rows are looked up by tab position, which goes stale as soon as the user
// moves a tab.
constexpr std::chrono::seconds kCachedRowAge{10};
constexpr std::uint64_t kKimiTitleLimitSecs = 8;
constexpr std::uint64_t kCodexTabListLimitMs = 3000;

constexpr std::string_view kCodexUnconfirmed =
    "Codex did not confirm its saved name; no Tessaren label was changed. Requires velk/codex 0.1.40 or later.";
constexpr std::string_view kNoStableIdYet = "this thread has no stable id yet, so a name could not be mapped back to it later";
constexpr std::string_view kNoStableIdYetNote =
    "A thread gets its stable id once it has a conversation. Say something in it first, then rename.";
constexpr std::string_view kKimiUnidentified =
    "this Kimi thread cannot be identified yet, so a name would not survive a restart";
constexpr std::string_view kKimiUnidentifiedNote =
    "Kimi exposes no conversation id in the editor; its session is matched on disk by the conversation's first "
    "prompt, which needs at least one message. Send a message in this thread, then rename it.";
constexpr std::string_view kTerminalNotFront =
    "could not bring this terminal tab to the front, so the rename was not sent (it would have renamed whichever "
    "terminal was active)";
constexpr std::string_view kTerminalRenamed =
    "Terminal tabs are named by VS Code, so this renamed the terminal itself rather than storing a thread name.";
constexpr std::string_view kTerminalNotRenamed =
    "VS Code did not apply the terminal rename (its shell integration retitles terminal tabs)";
constexpr std::string_view kTerminalNotRenamedNote =
    "Rename a terminal tab from VS Code itself: right-click the tab and choose Rename. TD names conversations, VS "
    "Code names terminals.";
constexpr std::string_view kNoTagKey =
    "no stable id to tag: pass key (\"<ai>:<sid>\"), ai + sid, or the tid of a thread that has a conversation";
constexpr std::string_view kNoTagKeyNote =
    "A thread gets its stable id once it has a conversation. For a brand-new thread, pass tags to /ai-threads/new: "
    "they stage and attach when the id appears.";
constexpr std::string_view kNoLinkKey =
    "no stable id: pass key (\"<ai>:<sid>\"), ai + sid, or the tid of a thread with a conversation";
constexpr std::string_view kTabNameNote =
    "The tab shows the name through velk-vscode 1.1.130 or later (velk-wiki pkg update velk/velk-vscode, then reload "
    "the editor).";
constexpr std::string_view kNoLinkKeyNote =
    "An association must survive restart, so it keys on the conversation's stable id. Say something in the thread "
    "first.";

// Only the answer's body; the caller still wraps it, so a refusal goes out as a normal response.
// Without a note the `_hints` member is left out.
json refusal(std::string_view error, std::string_view note = {}) {
  json answer{{"ok", false}, {"error", error}};
  if (!note.empty()) answer["_hints"] = {{"note", note}};
  return answer;
}

std::string text_member(const json& body, std::string_view name) { return base::json_text_or(body, name, ""); }

// A missing member is an empty list, so a tag request may carry `add` alone or `remove` alone.
std::vector<std::string> text_list(const json& body, const char* name) {
  if (!body.is_object() || !body.contains(name)) return {};
  return control::readers::strings_of_array(body[name]);
}

// Returns a copy, which stays usable after the tree is gone. A row without a tid reads as null and
// equals no text.
std::optional<json> row_in(const json& tree, const std::string& tid) {
  for (const json* row : census_thread_rows(tree)) {
    if (row->value("tid", json()) == json(tid)) return *row;
  }
  return std::nullopt;
}

// The row of a tab id in the census of the last few seconds, else in a fresh one.
boost::asio::awaitable<std::optional<json>> thread_row(const LabelRoutes& routes, RouteCall& call,
                                                       const std::string& tid) {
  // A cached census settles the matter: when it lacks the tid the result is none, and no fresh
  // census is run.
  if (auto cached = ai_threads_cache_get(routes.cache(), kCachedRowAge, routes.clock())) co_return row_in(*cached, tid);
  const CensusLimits limits = routes.options().census;
  json tree = co_await routes.census().run(CensusContext{call.context.ai_threads_intent, {}}, limits);
  // Only a census that reports ok is cached, yet the row is looked up in the tree either way.
  if (tree.is_object() && tree.value("ok", json()) == json(true)) ai_threads_cache_put(routes.cache(), tree, routes.clock());
  co_return row_in(tree, tid);
}

// The key from `key`, or `ai` and `sid` (kinds limited when `kinds` is given); none when neither.
std::optional<std::string> explicit_key(const json& body, std::initializer_list<std::string_view> kinds = {}) {
  // A full `key` is taken as it stands, even when `kinds` is given; the limit applies only to the
  // pair. The pair "claude" and "42" gives "claude:42", and half a pair gives none.
  if (std::string key = text_member(body, "key"); !key.empty()) return key;
  const std::string ai = text_member(body, "ai");
  const std::string sid = text_member(body, "sid");
  if (ai.empty() || sid.empty()) return std::nullopt;
  if (kinds.size() != 0 && std::ranges::find(kinds, ai) == kinds.end()) return std::nullopt;
  return fmt::format("{}:{}", ai, sid);
}

// The key of a row with a conversation (tag and repository link alike).
boost::asio::awaitable<std::optional<std::string>> stable_key(const LabelRoutes& routes, RouteCall& call,
                                                              const json& body) {
  // An explicit key wins and saves the census. A row without a sid gives none, because a bare
  // "claude:" would be shared by all Claude threads that have no conversation yet.
  if (auto key = explicit_key(body)) co_return key;
  const std::string tid = text_member(body, "tid");
  if (tid.empty()) co_return std::nullopt;
  const std::optional<json> row = co_await thread_row(routes, call, tid);
  if (!row) co_return std::nullopt;
  const std::string sid = text_member(*row, "sid");
  if (sid.empty()) co_return std::nullopt;
  co_return fmt::format("{}:{}", text_member(*row, "type"), sid);
}

// VS Code renames only the active terminal, so the terminal's tab must be in front of the active
// group before the rename is sent: otherwise it would rename whichever terminal was active.
boost::asio::awaitable<json> rename_terminal(const LabelRoutes& routes, const json& row, std::string name) {
  const LabelRoutes::Options* timing = &routes.options();
  const std::string resource = text_member(row, "res");
  (void)co_await ai_threads_focus(routes.clock(), routes.tab_actions(), routes.frames(), routes.extension(), text_member(row, "tid"), "");
  const std::string active = group_tab_active_script(resource);
  bool in_front = false;
  // Focusing takes effect with a delay, so the front is polled: the first check runs at once,
  // later ones after a gap, and the loop stops at the first "yes". No answer counts as not in
  // front, since an empty optional equals no text.
  for (int check = 0; check < timing->terminal_front_checks && !in_front; ++check) {
    if (check > 0) co_await routes.clock().sleep_for(timing->terminal_front_gap);
    const std::optional<std::string> answer = co_await ai_threads_workbench_eval(routes.frames(), {}, active);
    in_front = answer == "yes";
  }
  if (!in_front) {
    json answer = refusal(kTerminalNotFront);
    answer["renamed"] = "terminal";
    co_return answer;
  }
  // Command and name are captured by value, so the closure handed to `post_blocking` refers to
  // nothing in this frame or in the routes.
  auto send = [send_command = routes.extension().command, name] {
    return send_command("workbench.action.terminal.renameWithArg", json::array({{{"name", name}}}), false);
  };
  const auto sent = co_await base::post_blocking("terminal rename", std::move(send));
  if (!sent) co_return refusal(fmt::format("could not rename the terminal: {}", sent.error()));
  // A command that was sent without error does not prove that the tab took the name, so the tab's
  // text is read after a pause and decides the answer.
  co_await routes.clock().sleep_for(timing->terminal_settle);
  const std::string shown =
      (co_await ai_threads_workbench_eval(routes.frames(), {},
                                          shell::script_call(script_body(terminal_tab_text_script_source()), resource)))
          .value_or("");
  // Contained, not equal: a tab reading "build - zsh" confirms the name "build". When nothing
  // could be read the text is empty, and a non-empty name is reported as not applied.
  if (shown.find(name) != std::string::npos) {
    co_return json{{"ok", true}, {"renamed", "terminal"}, {"name", name}, {"_hints", {{"note", kTerminalRenamed}}}};
  }
  co_return json{{"ok", false},
                 {"renamed", "terminal"},
                 {"tab_label", shown},
                 {"error", kTerminalNotRenamed},
                 {"_hints", {{"note", kTerminalNotRenamedNote}}}};
}

// The target of a rename. `basis` tells the caller how the key was found and goes into the answer.
// A key taken straight from the body leaves `res` and `label` empty, because no row was read.
struct RenameKey {
  std::string key;
  std::string basis;
  std::string res;    // the tab's resource when a row named it
  std::string label;  // the tab's label when a row named it
};

// The key of a rename, or the answer when the rename ends before any key is known (a refusal, or a
// terminal's rename).
boost::asio::awaitable<std::expected<RenameKey, json>> rename_key(const LabelRoutes& routes, RouteCall& call,
                                                                  const json& body) {
  // Keys in the body come first because they need no census; only then is the row at the tid read.
  // The unexpected side is not always a failure: it also carries the finished answer of a terminal
  // that was renamed.
  if (!text_member(body, "key").empty()) co_return RenameKey{text_member(body, "key"), "stable id", {}, {}};
  if (auto key = explicit_key(body, {"claude", "codex", "kimi"})) co_return RenameKey{*key, "stable id", {}, {}};
  const std::string tid = text_member(body, "tid");
  if (tid.empty()) co_return std::unexpected(refusal("pass tid (preferred) or an explicit key"));
  const std::optional<json> row = co_await thread_row(routes, call, tid);
  if (!row) co_return std::unexpected(refusal(fmt::format("no AI thread tab matching '{}'", tid)));
  if (row->value("tui", json()) == json(true)) {
    // A terminal has no conversation to key a name by: VS Code's own title is the name, and the
    // terminal's rename ends here, whatever its outcome.
    // Named first: g++ 12 may destroy a temporary of a co_await expression twice.
    std::string name(base::trim_white_space(text_member(body, "name")));
    json renamed = co_await rename_terminal(routes, *row, std::move(name));
    co_return std::unexpected(std::move(renamed));
  }
  const std::string type = text_member(*row, "type");
  const std::string sid = text_member(*row, "sid");
  const std::string res = text_member(*row, "res");
  if (type == "codex") {
    // The tab at the position, as the editor lists it now, names the conversation it shows: the
    // census row may be older than a tab the user has since moved.
    if (const std::optional<std::string> resource = co_await codex_tab_resource(routes.extension(), tid)) {
      // The live binding goes before the row's sid. If the script refuses or gives no id, the sid
      // from the census is used, and with neither the rename ends in the refusal at the bottom.
      const std::expected<json, Refusal> bound = co_await codex_native_thread(routes.scripts(), codex_resolve_request(*resource));
      if (const std::string id = bound ? text_member(*bound, "id") : std::string(); !id.empty()) {
        co_return RenameKey{"codex:" + id, "codex conversation id (verified panel binding)", *resource, {}};
      }
    }
    if (!sid.empty()) co_return RenameKey{"codex:" + sid, "codex conversation id", res, {}};
  }
  if (type == "claude" && !sid.empty()) {
    // The one case that passes the tab's label on; the Claude title writer is given it together
    // with the new name.
    co_return RenameKey{"claude:" + sid, "claude session id", res, text_member(*row, "label")};
  }
  if (type == "kimi") {
    // A Kimi rename keys its label by the session the tab shows.
    const std::optional<KimiSid> kimi =
        co_await routes.kimi().lookup(text_member(*row, "label"), KimiLookupLimits{});
    // An empty session id is refused like a failed lookup, since "kimi:" alone would name no
    // particular conversation.
    if (!kimi || kimi->first.empty()) co_return std::unexpected(refusal(kKimiUnidentified, kKimiUnidentifiedNote));
    co_return RenameKey{"kimi:" + kimi->first, "stable id", res, {}};
  }
  // Reached by a Claude or Codex thread without an id, and by a row of any other type.
  co_return std::unexpected(refusal(kNoStableIdYet, kNoStableIdYetNote));
}

// Codex shows its own title on the tab of the conversation: whether that tab took the name joins
// Codex's answer, read from the editor's tab list until it does, for a few tries.
boost::asio::awaitable<void> codex_tab_check(const LabelRoutes& routes, std::string sid, std::string name,
                                            json& codex_title) {
  // The tab is located once and its label is then re-read at that position. The outcome is only
  // reported inside `codex_title`: a closed tab or a different label does not turn the rename into
  // a failure. `codex_title` must be an object or null for the members to be set.
  const std::optional<std::string> tid = co_await codex_tid_for_sid(routes.extension(), routes.scripts(), std::move(sid));
  if (!tid) {
    codex_title["tab_verified"] = false;
    codex_title["tab"] = "not open";
    co_return;
  }
  const LabelRoutes::Options* timing = &routes.options();
  std::string label;
  // The first read comes on top of the rereads: with `codex_rereads` at 3 there are up to four
  // reads and three pauses.
  for (int read = 0; read <= timing->codex_rereads; ++read) {
    if (read > 0) co_await routes.clock().sleep_for(timing->codex_reread_gap);
    const std::optional<json> tabs = co_await routes.extension().get_json("/tabs", kCodexTabListLimitMs);
    // A failed fetch, or a list without the tab, keeps the label seen last, so one bad read does
    // not wipe out what is reported.
    if (tabs) label = tab_label_at(*tabs, *tid).value_or(label);
    if (label == name) break;
  }
  codex_title["tab_label"] = label;
  codex_title["tab_verified"] = label == name;
}

// Shared by the name, tag and link stores, so that a failed write is logged and answered in the
// same form; `what` is the noun used in both texts.
json save_failed(const std::string& key, std::string_view what, const std::string& error) {
  base::log("[ai-threads] {} of {} not saved: {}", what, key, error);
  return {{"ok", false}, {"key", key}, {"error", fmt::format("the {} could not be saved: {}", what, error)}};
}

// The routes that need their owner are bound to the one made in entry/.
boost::asio::awaitable<DispatchResult> post_rename(LabelRoutes& routes, RouteCall& call) {
  // The order carries the guarantees: Codex's confirmation comes before the store, and the store
  // before the tab and the agents' own titles. A failure in the first two ends the rename early,
  // while a later step that falls short does not undo the stored name.
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  auto resolved = co_await rename_key(routes, call, *body);
  // The error is already a complete answer, possibly of a successful terminal rename, so it goes
  // out as it is.
  if (!resolved) co_return ok_json(resolved.error());
  const RenameKey target = std::move(*resolved);
  const std::string& key = target.key;
  // A missing, non-text or blank name becomes the empty text, which the steps below treat as
  // clearing the name.
  const std::string name(base::trim_white_space(text_member(*body, "name")));
  const bool codex = key.starts_with("codex:");
  json codex_title = nullptr;
  if (codex && !name.empty()) {
    // Codex keeps its own title; a name it did not take would leave the two disagreeing.
    codex_title = answer_of(co_await codex_native_thread(routes.scripts(), codex_rename_request(key.substr(6), name)));
    // Returning here leaves the name store untouched, so the stored name cannot run ahead of the
    // title Codex keeps.
    if (!codex_title.is_object() || codex_title.value("ok", json()) != json(true)) {
      co_return ok_json({{"ok", false}, {"key", key}, {"codex_title", codex_title}, {"error", kCodexUnconfirmed}});
    }
  } else if (codex) {
    // Clearing sends nothing to Codex: only the stored alias is affected, and the answer says so.
    codex_title = {{"cleared_alias_only", true}};
  }
  const NamesSave save = ai_threads_name_set(key, name);
  if (!save.written) co_return ok_json(save_failed(key, "name", save.written.error()));
  if (key.starts_with("kimi:")) {
    // Kimi shows its own panel title; whether it took the name does not change the answer.
    json title{{"type", "kimi"}, {"sid", key.substr(5)}, {"name", name}};
    (void)co_await routes.extension().post_json("/ai/panel-title", std::move(title), kKimiTitleLimitSecs);
  }
  // The editor tab's own label, where the tab is known by its position.
  const std::optional<std::pair<int, int>> position =
      codex ? std::nullopt : tid_position(text_member(*body, "tid"));
  // A Codex key or a body without a well-formed tid has no position here, so the label is neither
  // written nor read back. A body with both a key and a tid does get its tab updated.
  if (position) {
    // "ok" and "gone" are both accepted as an end of the search. The result itself is dropped,
    // because for a new name the read-back further down decides what the tab shows.
    webview::AcceptTest written = [](const std::string& v) { return v == "ok" || v == "gone"; };
    std::string script = tab_label_write_script(position->first, position->second, name);
    (void)co_await webview::find_in_vscode_contexts(routes.frames(), webview::GateContext{}, std::move(script),
                                                    written);
  }
  json claude_title = nullptr;
  if (key.starts_with("claude:")) {
    // On by default: only the boolean false turns it off, so a missing member, null or 0 leaves it
    // on.
    const bool reopen = !(body->is_object() && body->contains("reopen") && (*body)["reopen"] == json(false));
    claude_title = co_await routes.claude_title().write(routes.clock(), key.substr(7), name, target.label, reopen);
  }
  json tab_label = nullptr;
  // A cleared name has nothing to show: the tab keeps whatever label the editor gives it.
  if (position && !name.empty()) {
    // The label was only just written; the pause gives the editor time to show it before it is
    // judged.
    co_await routes.clock().sleep_for(routes.options().readback);
    // Accepts only a JSON object with `here`. The parse runs without exceptions, because an answer
    // may be any text and must merely fail the test.
    webview::AcceptTest read = [](const std::string& v) {
      const json record = json::parse(v, nullptr, false);
      return record.is_object() && record.contains("here");
    };
    std::string script = tab_label_read_script(position->first, position->second, name);
    const auto shown =
        co_await webview::find_in_vscode_contexts(routes.frames(), webview::GateContext{}, std::move(script), read);
    // If no context gave an accepted answer, the record is an empty object: `here` is then empty,
    // `any` is false, and the name counts as not shown.
    const json record = shown ? json::parse(shown->text, nullptr, false) : json::object();
    const std::string here = text_member(record, "here");
    const bool any = record.is_object() && record.value("any", json()) == json(true);
    // Either the label at the position shows the name or the script reports `any`. Otherwise the
    // answer is a failure with `saved` true, and the refresh is still asked for, because the
    // stored name stays in force.
    if (!tab_label_shows(here, name) && !any) {
      routes.refresh_soon();
      co_return ok_json({{"ok", false},
                         {"key", key},
                         {"name", name},
                         {"saved", true},
                         {"tab_label", here},
                         {"error", fmt::format("the name was saved for Tessaren's panel, but the tab still reads \"{}\"", here)},
                         {"_hints", {{"note", kTabNameNote}}}});
    }
    tab_label = here;
  }
  // `codex_title` is an object here, since a non-empty Codex name gets this far only with a
  // confirmed answer. The members added by the check travel in the answer below.
  if (codex && !name.empty()) co_await codex_tab_check(routes, key.substr(6), name, codex_title);
  routes.refresh_soon();
  const std::size_t count = save.names.is_object() ? save.names.size() : 0;
  co_return ok_json({{"ok", true},
                     {"key", key},
                     {"basis", target.basis},
                     {"tab_label", tab_label},
                     {"name", name.empty() ? json(nullptr) : json(name)},
                     {"claude_title", claude_title},
                     {"codex_title", codex_title},
                     {"count", count}});
}

// Additions and removals go to the store in one call, and the answer repeats the tags that call
// returned, so the caller need not read them again.
boost::asio::awaitable<DispatchResult> post_tag(LabelRoutes& routes, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const std::optional<std::string> key = co_await stable_key(routes, call, *body);
  if (!key) co_return ok_json(refusal(kNoTagKey, kNoTagKeyNote));
  const TagsSave save = ai_threads_tags_set(*key, text_list(*body, "add"), text_list(*body, "remove"));
  if (!save.written) co_return ok_json(save_failed(*key, "tags", save.written.error()));
  routes.refresh_soon();
  co_return ok_json({{"ok", true}, {"key", *key}, {"tags", save.tags}});
}

boost::asio::awaitable<DispatchResult> get_names(RouteCall&) {
  co_return ok_json({{"ok", true}, {"names", ai_threads_names()}});
}

// Labels still waiting for their conversation have no key yet, so they appear only as counts next
// to the stored tags.
boost::asio::awaitable<DispatchResult> get_tags(RouteCall&) {
  const StagedCounts staged = staged_label_counts();
  co_return ok_json(
      {{"ok", true}, {"tags", ai_threads_tags()}, {"staged", staged.with_tags}, {"staged_names", staged.with_name}});
}

boost::asio::awaitable<DispatchResult> post_repo_link(LabelRoutes& routes, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const std::string repo(base::trim_white_space(text_member(*body, "repo")));
  const std::optional<std::string> key = co_await stable_key(routes, call, *body);
  if (!key) co_return ok_json(refusal(kNoLinkKey, kNoLinkKeyNote));
  // The form is checked first and the wiki page second, both before the store is touched, so a
  // mistyped repository changes nothing. An empty `repo` has no page to look for, skips both
  // checks and is reported as null.
  if (!repo.empty()) {
    const std::optional<std::string> page = repo_wiki_page_path(repo);
    if (!page) co_return ok_json(refusal(fmt::format("repo must be owner/slug, got '{}'", repo)));
    if (!co_await routes.wiki().get(*page)) {
      co_return ok_json(refusal(fmt::format("wiki page '{}' not found (or the wiki key is missing); nothing associated", repo)));
    }
  }
  const RepoLinkSave save = ai_threads_repo_link_set(*key, repo);
  if (!save.written) co_return ok_json(save_failed(*key, "repository link", save.written.error()));
  routes.refresh_soon();
  // `replaced` names the link that gave way to this one and is null when there was none, which
  // lets a caller notice an overwritten link.
  co_return ok_json({{"ok", true},
                     {"key", *key},
                     {"repo", repo.empty() ? json(nullptr) : json(repo)},
                     {"replaced", save.replaced ? json(*save.replaced) : json(nullptr)},
                     {"links", save.links}});
}

json repo_links_answer() {
  // Started as an object so that an empty set of queues is answered as {} and not as null.
  json queued = json::object();
  for (const auto& [key, length] : ai_threads_issue_queue_lengths()) queued[key] = length;
  return {{"ok", true}, {"links", ai_threads_repo_links()}, {"queued", std::move(queued)}, {"watch", ai_threads_watch_stats()}};
}

boost::asio::awaitable<DispatchResult> get_repo_links(RouteCall&) { co_return ok_json(repo_links_answer()); }

// Works on bytes, so a space becomes "%20" and the two bytes of a UTF-8 "é" become "%C3%A9". The
// cast to unsigned char is required: `isalnum` is undefined for the negative values a plain char
// can hold.
std::string percent_encoded(std::string_view part) {
  std::string out;
  for (const char c : part) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

}  // namespace

LabelRoutes::LabelRoutes(Boundaries boundaries) : LabelRoutes(boundaries, Options{}) {}

LabelRoutes::LabelRoutes(Boundaries boundaries, Options options)
    : clock_(boundaries.clock),
      wiki_(boundaries.wiki),
      frames_(std::move(boundaries.frames)),
      extension_(std::move(boundaries.extension)),
      census_(std::move(boundaries.census)),
      refresh_(std::move(boundaries.refresh)),
      claude_title_(std::move(boundaries.claude_title)),
      scripts_(std::move(boundaries.scripts)),
      kimi_(std::move(boundaries.kimi)),
      tab_actions_(std::move(boundaries.tab_actions)),
      options_(options) {
  // A lookup supplied by the caller is kept; only an empty one gets this default. It is built from
  // the members and not from `boundaries`, whose parts have been moved out by now.
  if (!kimi_.lookup) {
    // The lookup holds copies of the runner and of whom its panel step asks.
    kimi_.lookup = [scripts = scripts_, panels = KimiPanelReach{.port = extension_.port, .peers = extension_.peers}](
                       std::string title, KimiLookupLimits limits) {
      return kimi_lookup(scripts, panels, std::move(title), limits);
    };
  }
}

void LabelRoutes::refresh_soon() const { census_refresh_task(refresh_, clock_); }

// For "g12t3" the `t` is found at index 3, so the group is "12", the tab is "3" and the result is
// {12, 3}. "g1t" is too short, "gt12" has an empty group, and "g1t2t3" fails because its tab part
// contains a letter. Leading zeros pass: "g01t2" gives {1, 2}.
std::optional<std::pair<int, int>> tid_position(std::string_view tid) {
  // g<digits>t<digits>, nothing else.
  if (tid.size() < 4 || tid[0] != 'g') return std::nullopt;
  const auto t = tid.find('t', 1);
  if (t == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view digits) -> std::optional<int> {
    int value = 0;
    // Six digits at most keep the value at or below 999999, so the sum below cannot overflow an
    // int.
    if (digits.empty() || digits.size() > 6) return std::nullopt;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return value;
  };
  const auto group = number(tid.substr(1, t - 1));
  const auto tab = number(tid.substr(t + 1));
  if (!group || !tab) return std::nullopt;
  return std::pair{*group, *tab};
}

std::string tab_label_write_script(int group, int tab, const std::string& name) {
  return shell::script_call(script_body(tab_label_write_script_source()), {{"g", group}, {"t", tab}, {"name", name}});
}

std::string tab_label_read_script(int group, int tab, const std::string& name) {
  return shell::script_call(script_body(tab_label_read_script_source()), {{"g", group}, {"t", tab}, {"name", name}});
}

// With the name "Fix the login", the label "Fix the lo…" counts as showing it: without the
// ellipsis it is a start of the name. "Fix the lo" alone does not, and neither does "Fix a lo…".
bool tab_label_shows(std::string_view label, std::string_view name) {
  if (label == name) return true;
  // Only a label the editor cut short stands for a longer name: an empty label (the tab could not
  // be read) or a bare start of the name shows something else.
  constexpr std::string_view kEllipsis = "\u2026";
  if (!label.ends_with(kEllipsis)) return false;
  std::string_view cut = label;
  while (cut.ends_with(kEllipsis)) cut.remove_suffix(kEllipsis.size());
  // Trailing white space goes; a blank before the label's own text is part of it.
  const std::string_view trimmed = base::trim_white_space(cut);
  // Only the end found by the trim is used: " abc " trims to "abc" at offset 1, so the length is 1
  // + 3 = 4 and " abc" remains. An empty trim is handled apart, because its pointer need not lie
  // inside `cut`.
  cut = trimmed.empty() ? std::string_view() : cut.substr(0, trimmed.data() + trimmed.size() - cut.data());
  return name.starts_with(cut);
}

// Both request forms go to the same Codex script. This one carries a resource and no name, and its
// callers read the conversation's id from the answer.
json codex_resolve_request(const std::string& resource) { return {{"resource", resource}, {"resolve_only", true}}; }
json codex_rename_request(const std::string& id, const std::string& name) { return {{"id", id}, {"name", name}}; }

// Exactly one slash is allowed: "owner/slug" gives "/api/pages/owner/slug", while "slug", "a/b/c"
// and "/slug" give none.
std::optional<std::string> repo_wiki_page_path(const std::string& repo) {
  const auto slash = repo.find('/');
  if (slash == std::string::npos || repo.find('/', slash + 1) != std::string::npos) return std::nullopt;
  const std::string_view owner = std::string_view(repo).substr(0, slash);
  const std::string_view slug = std::string_view(repo).substr(slash + 1);
  // A dot part and the encoding keep the caller's text from naming another wiki path.
  for (const std::string_view part : {owner, slug}) {
    // Dots pass through the encoding unchanged, so "." and ".." have to be refused here or they
    // would act as path steps.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
  }
  return fmt::format("/api/pages/{}/{}", percent_encoded(owner), percent_encoded(slug));
}

// The bound handlers work on `routes` by reference, so it must live as long as they can be called.
// The three that only read the stores need no owner and are installed unbound.
void install_label_routes(LabelRoutes& routes) {
  control::install_route_handlers({
      {control::keys::kPostAiThreadsRename, control::bind_route(&post_rename, routes)},
      {control::keys::kPostAiThreadsTag, control::bind_route(&post_tag, routes)},
      {control::keys::kGetAiThreadsNames, &get_names},
      {control::keys::kGetAiThreadsTags, &get_tags},
      {control::keys::kPostAiThreadsRepoLink, control::bind_route(&post_repo_link, routes)},
      {control::keys::kGetAiThreadsRepoLinks, &get_repo_links},
  });
}

}  // namespace td::ai
