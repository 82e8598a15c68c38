/*
 * Types a prompt into one chat web view by running page scripts in the editor's frames, and
 * refuses when it cannot tell which view is meant. A tab id leads through the census to the box's
 * selectors; a label leads to a probe that picks a frame by what it shows; a session id is first
 * bound to a tab and its web view. Scripts go to the view's own frame when that is known, else to
 * all frames, and a boolean marker tells which answer counts. A known frame that stays silent may
 * already have typed, so the script is not sent round after it.
 */
#include "ai/inject/typist.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "ai/census/census.h"
#include "ai/inject/scripts.h"
#include "ai/pages/census_script.h"
#include "ai/pages/chat_contexts.h"
#include "ai/pages/workbench_eval.h"
#include "ai/sessions/claude_sessions.h"
#include "ai/tabs/tab_focus.h"
#include "ai/tabs/tab_locate.h"
#include "base/debug_form.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/ai/sid_lookup.h"
#include "core/ai/thread_cache.h"
#include "core/ai/thread_probes.h"
#include "shell/script_call.h"

namespace td::ai {

// The chat box's page scripts and the evaluation in one chat web view.
namespace {

using nlohmann::json;

const char* bool_literal(bool value) { return value ? "true" : "false"; }

}  // namespace

// JSON limited to ASCII is also a valid JavaScript string literal, so quotes, backslashes and line
// breaks in a prompt cannot end the literal early. Invalid UTF-8 is replaced instead of making
// dump throw. The text a"b comes out as "a\"b", outer quotes included.
std::string js_text_literal(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', true, json::error_handler_t::replace);
}

// Both phases pass the same box, prompt and submit flag and differ only in the last argument, so a
// verify call judges the very typing that the type call began.
std::string chat_box_type_js(const ComposerLocation& at, std::string_view prompt, bool submit, TypingPhase phase) {
  return script_body_call(chat_box_type_script_source(),
              {js_text_literal(at.webview_id), js_text_literal(at.composer), js_text_literal(prompt),
               bool_literal(submit), js_text_literal(at.submit), phase == TypingPhase::type ? "'type'" : "'verify'"});
}

std::string linux_insert_text_js(std::string_view webview_id, std::string_view composer, std::string_view prompt) {
  return script_body_call(chat_box_insert_script_source(),
              {js_text_literal(webview_id), js_text_literal(composer), js_text_literal(prompt)});
}

// ai_threads_type_by_dom passes resend as true on its first check and false on its second, so one
// delivery asks for at most one more send.
std::string chat_box_verify_js(const ComposerLocation& at, std::string_view needle, bool resend) {
  return script_body_call(chat_box_verify_script_source(), {js_text_literal(at.webview_id), js_text_literal(needle),
                                                js_text_literal(at.composer), js_text_literal(at.submit),
                                                bool_literal(resend)});
}

// Text that does not parse becomes a discarded value, which first_marked skips because it is no
// object, so the parse needs no check of its own.
std::optional<json> marked_answer(std::string_view text, std::string_view marker) {
  if (text.empty()) return std::nullopt;
  json value = json::parse(text, nullptr, false);
  return first_marked({std::move(value)}, marker);
}

// The order of the answers decides: of a text, an object with the marker set to 1 and two objects
// with it set to true, the first of those last two is returned.
std::optional<json> first_marked(const std::vector<json>& answers, std::string_view marker) {
  for (const json& value : answers) {
    if (!value.is_object()) continue;
    const auto it = value.find(marker);
    // Only the boolean true: "true" or 1 do not count.
    if (it != value.end() && it->is_boolean() && it->get<bool>()) return value;
  }
  return std::nullopt;
}

// The id, script and marker are taken by value because the coroutine still uses them after it has
// been suspended; the bus and the routes are references and must outlive it.
boost::asio::awaitable<std::optional<json>> ai_threads_eval_targeted(const webview::FrameBus& bus,
                                                                     CtxRoutes& routes, webview::GateContext gate, std::string webview_id,
                                                                     std::string script, std::string marker) {
  // The web view's own frame first, where a collection has recorded it; a web view never seen yet
  // is looked for in every frame (the script itself acts in the frame of its id alone).
  if (ai_threads_webview_frame_known(routes, webview_id)) {
    const std::optional<std::string> answer = co_await ai_threads_eval_in_webview(bus, routes, gate, webview_id, script);
    // Guards against typing twice: a frame that gave no answer may still have typed the prompt,
    // so only a frame that answered without the marker sends the script on to every frame.
    if (!answer) co_return std::nullopt;
    if (std::optional<json> marked = marked_answer(*answer, marker)) co_return marked;
  }
  const std::vector<json> answers = co_await ai_threads_collect_contexts(bus, routes, gate, std::move(script));
  co_return first_marked(answers, marker);
}

// The typing through a thread's own chat web view (the inject by DOM).
namespace {

constexpr std::size_t kNeedleChars = 60;

constexpr const char* kCensusBusy = "could not read the editor census in time (workbench busy); try again";
constexpr const char* kNotMounted = "this thread has no loaded chat box yet (open the tab once so its webview mounts)";
constexpr const char* kNoTrusted = "could not send trusted input to the editor";
constexpr const char* kNoAnswer = "this thread's webview did not answer (is the tab still open?)";
constexpr const char* kNeverAppeared = "typed and submitted, but the prompt never appeared in the conversation";
constexpr const char* kStillInBox =
    "typed, but the send did not go through: the prompt is still in the chat box (pressed send twice)";

std::string text_member(const json& object, const char* key) { return base::json_text_or(object, key, ""); }

bool is_true(const std::optional<json>& answer, const char* key) { return answer && base::json_true(*answer, key); }

// The submit selector is not needed here: a box without one still counts as mounted, and the
// scripts then get an empty string in its place.
bool mounted(const ComposerLocation& at) { return !at.webview_id.empty() && !at.composer.empty(); }

// A typing this side could not do in a thread of agent `type`; `targeted` once the chat web view
// itself was addressed.
Typing failure(RefusalCode why, const std::string& type, const char* error, TypingCode code, bool targeted) {
  json members = {{"type", type}};
  if (targeted) members["targeting"] = "webview-identity";
  return Typing{std::unexpected(Refusal{why, error, nullptr, std::move(members)}), code};
}

}  // namespace

// Unlike prompt_needle, this keeps quotes and backslashes and does not cut at them: the prompt say
// "hi" is looked for whole, with its words joined by single blanks.
std::string inject_needle(std::string_view prompt) {
  return std::string(base::utf8_prefix(base::join_words(prompt), kNeedleChars));
}

// Nothing comes back only when no row has the tab id. A row whose web view is not loaded still
// gives a location, with empty members, and the caller relies on that difference: the first means
// an unknown tab, the second a tab worth focusing. A row without a type counts as claude.
std::optional<ComposerLocation> census_location(const json& census, const std::string& tid) {
  for (const json* row : census_thread_rows(census)) {
    const auto id = row->find("tid");
    if (id == row->end() || !id->is_string() || id->get<std::string>() != tid) continue;
    const auto type = row->find("type");
    const json dom = row->value("dom", json::object());
    return ComposerLocation{type != row->end() && type->is_string() ? type->get<std::string>() : "claude",
                            text_member(dom, "webview_id"), text_member(dom, "composer"), text_member(dom, "submit")};
  }
  return std::nullopt;
}

// The code is read from the wording of the page script's error, so a change to those phrases in
// the scripts needs the same change here. A true ok wins over any error text, and an unknown or
// missing error gives failed.
TypingCode page_typing_code(const json& record) {
  if (base::json_true(record, "ok")) return TypingCode::typed;
  const std::string error = text_member(record, "error");
  if (error.find("did not accept the text") != std::string::npos) return TypingCode::not_accepted;
  if (error.find("chat box not found") != std::string::npos) return TypingCode::no_box;
  return TypingCode::failed;
}

// Locates the box, mounts it by focusing the tab if need be, types, falls back to trusted input
// when the page asks for it, and after a send checks the conversation. An empty result hands the
// thread back to the caller, which may then type by its own route; any returned Typing, a refusal
// included, is final and must not be followed by another attempt with the same prompt.
boost::asio::awaitable<std::optional<Typing>> ai_threads_type_by_dom(Delivery& delivery, std::string tid, std::string text,
                                                                     bool submit, std::optional<ComposerLocation> location,
                                                                     CensusContext context) {
  const webview::GateContext gate = context.gate;
  base::Clock& clock = delivery.clock();
  const InjectDomOptions& timing = delivery.options().dom;
  // Noted before a location can be filled in from memory or a census, because the end of the
  // method treats a box chosen by the caller differently.
  const bool handed_in = location.has_value();

  std::optional<ComposerLocation> at = location;
  // The sources are tried in turn: the location handed in, a remembered one, a cached census no
  // older than cache_age, and only then a new census under a time limit.
  if (!at) at = delivery.composer_locations().recall(clock, tid);
  if (!at) {
    std::optional<json> census = ai_threads_cache_get(delivery.thread_cache(), timing.cache_age, clock);
    if (!census) {
      census = co_await base::within(clock, timing.census_limit,
                                     delivery.census(context));
      if (!census) {
        // A census that ran out of time is a refusal, whereas a census without this tab gives an
        // empty result and leaves the tab to the caller.
        co_return Typing{std::unexpected(Refusal{RefusalCode::dom_census_busy, kCensusBusy}), TypingCode::census_busy};
      }
    }
    at = census_location(*census, tid);
    if (!at) co_return std::nullopt;
  }

  if (!mounted(*at)) {
    // Without a web view id and a composer selector there is nothing to address, so the tab is
    // focused to make its web view load. If the focus is not confirmed, the waiting is skipped and
    // the check below decides.
    const json focused = co_await ai_threads_focus(clock, delivery.tab_actions(), delivery.frames(), delivery.extension(), tid, std::string(), gate);
    if (focused.is_object() && focused.value("ok", json()) == json(true)) {
      for (int pass = 0; pass < timing.mount_passes; ++pass) {
        // The pause comes before each census, since the web view needs time to load after the
        // focus.
        co_await clock.sleep_for(timing.mount_pass);
        const json census = co_await delivery.census(context);
        const std::optional<ComposerLocation> row = census_location(census, tid);
        if (row && mounted(*row)) {
          // Only a census that shows the box mounted is stored by this loop, so it does not leave
          // later callers a census from the middle of the loading.
          ai_threads_cache_put(delivery.thread_cache(), census, clock);
          at = row;
          break;
        }
      }
    }
  }
  if (!mounted(*at)) {
    // A Claude thread goes back to the caller, which can still look for its frame by content; a
    // thread of any other agent ends here with a refusal.
    if (at->type == "claude") co_return std::nullopt;
    co_return failure(RefusalCode::dom_not_mounted, at->type, kNotMounted, TypingCode::not_mounted, false);
  }

  // This refers into the location, so the location must not be replaced from here on.
  const std::string& wid = at->webview_id;
  std::optional<json> current =
      co_await ai_threads_eval_targeted(delivery.frames(), delivery.ctx_routes(), gate, wid, chat_box_type_js(*at, text, submit, TypingPhase::type), "td_act");

  // The page can answer that scripted typing is not enough for its box. The text is then inserted
  // by a second script, and the first script is called again in its verify phase to judge the
  // result.
  if (is_true(current, "needs_trusted")) {
    const std::optional<json> inserted =
        co_await ai_threads_eval_targeted(delivery.frames(), delivery.ctx_routes(), gate, wid, linux_insert_text_js(wid, at->composer, text), "td_act");
    if (!is_true(inserted, "ok")) {
      co_return failure(RefusalCode::dom_no_trusted, at->type, kNoTrusted, TypingCode::failed, true);
    }
    // Asking in the verify phase, not the type phase, keeps the loop below from requesting the
    // typing again on each pass.
    const std::string verify = chat_box_type_js(*at, text, submit, TypingPhase::verify);
    for (int pass = 0; pass < timing.trusted_passes; ++pass) {
      // The first look comes at once and only later ones wait, so 3 passes cost at most 2 pauses.
      // If no pass succeeds, the last answer, possibly none, is what the rest of the method
      // judges.
      if (pass > 0) co_await clock.sleep_for(timing.trusted_pass);
      current = co_await ai_threads_eval_targeted(delivery.frames(), delivery.ctx_routes(), gate, wid, verify, "td_act");
      if (is_true(current, "ok")) break;
    }
  }

  bool unseen = false;  // typed and sent, but the check did not find it in the conversation
  // Only a send that the page reported as done is checked. Text typed without a submit is meant to
  // stay in the box, so finding it there would prove nothing.
  if (submit && is_true(current, "ok")) {
    co_await clock.sleep_for(timing.check_wait);
    const std::string needle = inject_needle(text);
    std::optional<json> verdict =
        co_await ai_threads_eval_targeted(delivery.frames(), delivery.ctx_routes(), gate, wid, chat_box_verify_js(*at, needle, true), "td_verify");
    bool resent = false;
    // The first check was allowed to send again, so a prompt still in the box is noted as resent.
    // The second check looks without that permission, and its verdict replaces the first.
    if (is_true(verdict, "still_in_box")) {
      resent = true;
      co_await clock.sleep_for(timing.check_wait);
      verdict = co_await ai_threads_eval_targeted(delivery.frames(), delivery.ctx_routes(), gate, wid, chat_box_verify_js(*at, needle, false), "td_verify");
    }
    // Three outcomes are kept apart: seen, not seen and unknown. A verdict with present false
    // turns ok to false, with an error that depends on still_in_box. A missing verdict, or one
    // without a boolean present, leaves ok true and records null as the delivery.
    std::optional<bool> present;
    if (verdict && verdict->is_object()) {
      const auto it = verdict->find("present");
      if (it != verdict->end() && it->is_boolean()) present = it->get<bool>();
    }
    const bool still = is_true(verdict, "still_in_box");
    (*current)["delivered_in_conversation"] = present ? json(*present) : json(nullptr);
    if (resent) (*current)["resent"] = true;
    if (present && !*present) {
      (*current)["ok"] = false;
      (*current)["submitted"] = false;
      (*current)["error"] = still ? kStillInBox : kNeverAppeared;
      unseen = true;
    }
  }

  // Once send may have been pressed, the record is the answer, failure included: a fall-through
  // would let the caller type the same prompt again by its own route. Only a box this call never
  // got to send from (nothing typed, or typed without a send) leaves a Claude thread to the caller.
  const bool sent = submit && is_true(current, "td_act") && current->contains("delivered_in_conversation");
  // For example, a Claude box found through the census that did not accept the text gives an empty
  // result here, and the caller goes on by its own route. With the same box handed in, the page's
  // record is returned, or the refusal below if there was no answer.
  if (!is_true(current, "ok") && at->type == "claude" && !handed_in && !sent) co_return std::nullopt;
  if (!current) co_return failure(RefusalCode::dom_no_answer, at->type, kNoAnswer, TypingCode::failed, true);
  (*current)["type"] = at->type;
  (*current)["targeting"] = "webview-identity";
  // The code has to be worked out first, because the next line moves the record away.
  const TypingCode code = unseen ? TypingCode::failed : page_typing_code(*current);
  co_return Typing{std::move(*current), code};
}

boost::asio::awaitable<std::optional<json>> ai_threads_inject_by_dom(Delivery& delivery, std::string tid, std::string text, bool submit,
                                                                     std::optional<ComposerLocation> location,
                                                                     CensusContext context) {
  // An empty result stays distinct from a failure: a refusal is turned into its record, while
  // nothing still means that the caller may use another route.
  std::optional<Typing> typed =
      co_await ai_threads_type_by_dom(delivery, std::move(tid), std::move(text), submit, std::move(location), context);
  if (!typed) co_return std::nullopt;
  co_return typed->record();
}

// The content-targeted inject, for a thread named by tab id or label.
namespace {

constexpr std::size_t kFingerprintChars = 80;
constexpr std::size_t kFingerprintMinBytes = 8;

// The Claude conversations on disk as plain JSON, the form the fingerprints read.
boost::asio::awaitable<json> disk_sessions(const Delivery& delivery) {
  // The records go through text to change their JSON type. Text that does not parse comes back as
  // a discarded value, which the callers' is_array test treats as no conversations.
  const ConversationRecords records = co_await ai_threads_disk_sessions(delivery.disk_sessions(), delivery.scripts());
  co_return json::parse(records.dump(), nullptr, false);
}

std::string text_of(const json& value, const char* key) { return base::json_text_or(value, key, ""); }

// A session without an integer time counts as 0 and so sorts behind those with a positive one.
std::int64_t mtime_of(const json& session) {
  const auto it = session.find("mtime");
  return it != session.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The frame the probe chose: its tag and its web-view id.
struct Chosen {
  std::string tag;
  // Empty when the probe's answer gave no id; the tag alone then identifies the frame.
  std::optional<std::string> webview_id;
};

}  // namespace

// Examples: g1t2 and gt pass; g12 fails for want of a t, t12 for want of a leading g, and g1tab at
// the a. The targeted inject uses this to see that a key is no label and so cannot match a
// conversation's title.
bool has_tab_id_form(std::string_view key) {
  if (!key.starts_with('g') || key.find('t') == std::string_view::npos) return false;
  std::size_t at = 0;
  while (at < key.size() && key[at] == 'g') ++at;
  for (; at < key.size(); ++at) {
    if (key[at] == 't') continue;
    if (key[at] < '0' || key[at] > '9') return false;
  }
  return true;
}

std::vector<std::string> inject_fingerprints(std::string_view key, const json& sessions) {
  std::vector<const json*> kept;
  if (sessions.is_array()) {
    for (const json& session : sessions) {
      if (!session.is_object()) continue;
      const auto title = session.find("title");
      if (title != session.end() && title->is_string() && ai_threads_title_prefix(key, title->get<std::string>())) {
        kept.push_back(&session);
      }
    }
  }
  // A stable sort keeps conversations with equal times in the order in which they were listed, so
  // the fingerprints come out in the same order on each call.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const json* a, const json* b) { return mtime_of(*a) > mtime_of(*b); });
  // Repeats of one title are fine, since they may be several conversations under the same name.
  // With the key Fix, two conversations titled Fix login leave one title and go on; Fix login
  // beside Fix logout leaves two, and no fingerprint is given.
  std::vector<std::string> titles;
  for (const json* session : kept) {
    std::string title = session->at("title").get<std::string>();
    if (std::find(titles.begin(), titles.end(), title) == titles.end()) titles.push_back(std::move(title));
  }
  std::vector<std::string> fingerprints;
  // Two conversations of different titles both match the key: their texts would not tell the
  // thread's frame from the other's.
  if (titles.size() != 1) return fingerprints;
  for (const json* session : kept) {
    const auto texts = session->find("texts");
    if (texts == session->end() || !texts->is_array()) continue;
    for (const json& text : *texts) {
      if (!text.is_string()) continue;
      // The cut counts characters and the minimum counts bytes: three characters of 3 bytes each
      // make 9 and pass, while ok, go has 6 and is dropped. Very short texts would turn up in
      // other conversations as well.
      std::string snippet(base::utf8_prefix(text.get_ref<const std::string&>(), kFingerprintChars));
      if (snippet.size() < kFingerprintMinBytes) continue;
      // Repeats are looked for after the cut, so two texts that differ only past their first 80
      // characters leave one fingerprint.
      if (std::find(fingerprints.begin(), fingerprints.end(), snippet) == fingerprints.end()) {
        fingerprints.push_back(std::move(snippet));
      }
    }
  }
  return fingerprints;
}

// With no fingerprints the script gets an empty array, and the frames are then judged by focus
// instead of by text.
std::string inject_probe_js(const std::vector<std::string>& fingerprints) {
  return script_body_call(inject_probe_script_source(),
                          {json(fingerprints).dump(-1, ' ', true, json::error_handler_t::replace)});
}

std::string inject_act_js(std::string_view tag, std::string_view prompt, bool submit) {
  // Every line feed is typed as a space.
  std::string flat(prompt);
  std::ranges::replace(flat, '\n', ' ');
  return script_body_call(inject_act_script_source(),
                          {js_text_literal(tag), js_text_literal(flat), submit ? "true" : "false"});
}

// Works in stages: try the tab directly, learn its label, make sure the tab exists and focus it,
// gather texts of its conversation, probe the frames until exactly one qualifies, and type in that
// one. The label matters because conversations on disk are matched by title, not by tab id. The
// tag from the probe is what ties the typing to the chosen frame.
boost::asio::awaitable<std::expected<Typing, Refusal>> ai_threads_inject_targeted(Delivery& delivery,
                                                                                 std::optional<std::string> tid,
                                                                                 std::string key, std::string text,
                                                                                 bool submit, bool allow_focus,
                                                                                 CensusContext census_context) {
  const InjectTargetedOptions& timing = delivery.options().targeted;
  const webview::GateContext gate = census_context.gate;

  if (tid) {
    // A refusal ends the call here just as a success does. Only an empty result goes on, so the
    // later stages cannot repeat a prompt that may already have been sent. The text is passed as a
    // copy because those stages still need it.
    if (std::optional<Typing> outcome = co_await ai_threads_type_by_dom(delivery, *tid, text, submit, std::nullopt, census_context)) {
      co_return std::move(*outcome);
    }
  }

  // A tab id cannot serve as the start of a title, so it is replaced by the tab's label: with tid
  // and key both g1t2 and the label Fix login, the key becomes Fix login. If the row is missing or
  // its label is not text, the key stays as it was.
  if (tid && (key.empty() || has_tab_id_form(key))) {
    const json census = co_await delivery.census(census_context);
    bool taken = false;
    for (const json* row : census_thread_rows(census)) {
      // Only the first row with this tab id is used, even if it has no usable label.
      if (taken || text_of(*row, "tid") != *tid) continue;
      taken = true;
      const auto label = row->find("label");
      if (label != row->end() && label->is_string()) key = label->get<std::string>();
    }
  }

  {
    const json census = co_await delivery.census(census_context);
    bool found = false;
    bool instantiated = false;
    for (const json* row : census_thread_rows(census)) {
      const std::string label = text_of(*row, "label");
      // With a tab id the label plays no part. Without one the match is tried both ways round, so
      // several tabs may match, and one live web view among them is enough for the check below.
      const bool match = tid ? text_of(*row, "tid") == *tid
                             : ai_threads_label_match(label, key) || ai_threads_label_match(key, label);
      if (!match) continue;
      found = true;
      if (base::json_true(*row, "instantiated")) instantiated = true;
    }
    if (!found) {
      co_return std::unexpected(Refusal{RefusalCode::no_thread, fmt::format("no AI thread tab matching '{}'", key),
                                        {{"note", "GET /ai-threads lists the open threads and their labels."}}});
    }
    // The flag matters only for a tab without a live web view; one that is instantiated passes
    // this test and is focused below either way.
    if (!instantiated && !allow_focus) {
      co_return std::unexpected(Refusal{
          RefusalCode::not_instantiated,
          "thread tab exists but is NOT instantiated (no live webview), and allow_focus=false",
          {{"note", "VS Code has not materialized this tab's webview; it must be focused once to instantiate. Re-call "
                    "with allow_focus=true (default) or POST /ai-threads/focus first."}}});
    }
    (void)co_await ai_threads_focus(delivery.clock(), delivery.tab_actions(), delivery.frames(), delivery.extension(), tid, key, gate);
    // The result of the focus is dropped on purpose: whether the right frame is there is decided
    // by the probe, not by the focus call. The pause gives the tab time to render before that.
    co_await delivery.clock().sleep_for(timing.after_focus);
  }

  json sessions = co_await disk_sessions(delivery);
  // Having no conversations leads to the weaker rule of the focused box, so an empty or failed
  // reading is tried once more before it is believed.
  if (!sessions.is_array() || sessions.empty()) {
    co_await delivery.clock().sleep_for(timing.disk_retry);
    sessions = co_await disk_sessions(delivery);
  }
  const std::vector<std::string> fingerprints = inject_fingerprints(key, sessions);
  const std::string probe = inject_probe_js(fingerprints);

  std::optional<Chosen> chosen;
  std::string note;
  // Each attempt probes the frames anew, because a tab that was just focused may not have rendered
  // its conversation yet. The loop ends with exactly one frame chosen, on an ambiguous match, or
  // when the attempts run out; the note then says what the last attempt saw.
  for (int attempt = 1; attempt <= timing.attempts && !chosen; ++attempt) {
    const std::vector<json> answers = co_await ai_threads_collect_contexts(delivery.frames(), delivery.ctx_routes(), gate, probe);
    std::vector<const json*> composers;
    for (const json& answer : answers) {
      if (base::json_true(answer, "td_probe") && base::json_true(answer, "composer")) composers.push_back(&answer);
    }
    std::vector<const json*> picked;
    if (!fingerprints.empty()) {
      for (const json* frame : composers) {
        if (base::json_true(*frame, "fp_match")) picked.push_back(frame);
      }
      // Two frames showing the conversation end the attempts at once, while finding none only uses
      // up one attempt.
      if (picked.size() >= 2) {
        note = fmt::format("{} contexts render the target transcript (ambiguous; refusing to guess)", picked.size());
        break;
      }
      if (picked.empty()) {
        note = fmt::format("attempt {}: {} composer contexts, none renders the target transcript yet", attempt,
                           composers.size());
      }
    } else {
      for (const json* frame : composers) {
        if (base::json_true(*frame, "focus")) picked.push_back(frame);
      }
      // The weaker sign, an active composer, is asked for only when no frame at all has the focus;
      // it does not settle a tie between focused ones.
      if (picked.empty()) {
        for (const json* frame : composers) {
          if (base::json_true(*frame, "active_composer")) picked.push_back(frame);
        }
      }
      // With no focused frame and two active composers, for example, the count is 2, so the list
      // is emptied and the attempt is spent. A choice by focus is accepted only when a single
      // frame is left.
      if (picked.size() != 1) {
        note = fmt::format("attempt {}: {} focused composer contexts (need exactly 1)", attempt, picked.size());
        picked.clear();
      }
    }
    if (picked.size() == 1) {
      const std::string webview_id = text_of(*picked.front(), "webview_id");
      // The texts are copied out because the picked pointers lead into this attempt's answers,
      // which are gone once the loop is left.
      chosen = Chosen{text_of(*picked.front(), "tag"),
                      webview_id.empty() ? std::nullopt : std::optional<std::string>(webview_id)};
      break;
    }
    co_await delivery.clock().sleep_for(timing.probe_retry);
  }

  if (!chosen) {
    co_return std::unexpected(Refusal{
        RefusalCode::no_frame_chosen, std::string(kNoFrameChosen),
        {{"note",
          "Delivery is CONTENT-TARGETED: the webview must render text from the tab's own transcript before injection "
          "is allowed (wrong-thread injection is refused, not risked). A just-focused thread can need a few seconds to "
          "render; retry. Brand-new empty threads use the focused-composer path instead."}},
        json{{"detail", note}, {"fingerprint_candidates", fingerprints.size()}}});
  }

  // The act script carries the tag, not a position among the answers, so frames that come, go or
  // change order after the probe do not matter.
  const std::string act = inject_act_js(chosen->tag, text, submit);
  const std::string chosen_webview = chosen->webview_id.value_or(std::string());
  std::optional<json> result;
  bool walk = true;
  // The direct route is tried first. The walk over all frames stays on only if this frame is not
  // known or if it answered without the marker.
  if (ai_threads_webview_frame_known(delivery.ctx_routes(), chosen_webview)) {
    const std::optional<std::string> answer =
        co_await ai_threads_eval_in_webview(delivery.frames(), delivery.ctx_routes(), gate, chosen_webview, act);
    // Guards against typing twice: a frame that gave no answer may still have typed the prompt.
    if (!answer) walk = false;
    else if ((result = marked_answer(*answer, "td_act"))) walk = false;
  }
  if (walk) {
    base::log("[ai-threads] inject: no direct route to the chosen context (wid={}), walking all contexts",
              base::debug_form(chosen->webview_id));
    // All frames get the script here, and the one answer that carries the marker is taken as that
    // of the tagged frame.
    result = first_marked(co_await ai_threads_collect_contexts(delivery.frames(), delivery.ctx_routes(), gate, act), "td_act");
  }
  if (!result) {
    co_return std::unexpected(
        Refusal{RefusalCode::act_no_answer, std::string(kActNoAnswer),
                {{"note", "Rare race: re-call this endpoint; the probe re-identifies the context fresh each time."}}});
  }
  // Only the boolean true counts as typed. Anything else is still returned as a Typing with ok
  // false, since the chat box did answer, and its own record is kept under result.
  const auto ok = result->find("ok");
  const bool typed = ok != result->end() && ok->is_boolean() && ok->get<bool>();
  co_return Typing{json{{"ok", typed},
                        {"result", *result},
                        {"targeting", fingerprints.empty() ? "focused-composer (new thread)" : "transcript-fingerprint"}},
                   typed ? TypingCode::typed : TypingCode::failed};
}

boost::asio::awaitable<json> ai_threads_inject_impl(Delivery& delivery, std::optional<std::string> tid, std::string key, std::string text,
                                                    bool submit, bool allow_focus, CensusContext context) {
  std::expected<Typing, Refusal> outcome = co_await ai_threads_inject_targeted(delivery, std::move(tid), std::move(key),
                                                                               std::move(text), submit, allow_focus, context);
  co_return outcome ? outcome->record() : outcome.error().answer();
}

// The inject bound to a session id.
namespace {

// The workbench census page script evaluated in the editor's frames, the first answer containing
// "ok":true, under the page-access gate; nothing when no frame gave one.
boost::asio::awaitable<std::optional<std::string>> search_workbench_census(const webview::FrameBus& frames,
                                                                          const ExtensionClient& extension,
                                                                          webview::GateContext gate) {
  // The script is prepared before the gate is entered, so page access is not held while the
  // extension is being asked.
  std::string script = co_await ai_threads_census_js(extension);
  auto search = [&frames, script = std::move(script)](webview::GateContext held) {
    return ai_threads_find_ok(frames, held, script);
  };
  co_return co_await webview::with_cdp_gate(gate, search);
}

bool census_answered(const json& census) {
  return census.is_object() && census.value("ok", json()) == json(true);
}

// Shortens ids for the log; a text of fewer than 8 bytes comes back whole.
std::string head8(const std::string& text) { return text.substr(0, 8); }


long long millis_since(const base::Clock& clock, base::TimePoint start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
}

// A missing answer and one that is not JSON both come out empty, so callers have a single failure
// to handle. The JSON text null does parse and gives a value.
std::optional<json> parsed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

// Repeats a census until the sid has one tab with a loaded chat box, focusing that tab at most
// once. With 3 passes a run may go like this: the first finds the tab without a web view, focuses
// it and waits; the second still finds none and waits; the third finds both id and composer and
// returns the binding.
boost::asio::awaitable<SidGate> ai_threads_bind_sid(Delivery& delivery, std::string sid, CensusContext context) {
  const BindOptions& timing = delivery.options().bind;
  // Taken under the alias map's lock, which is let go before the first census.
  const std::vector<std::string> family = sid_alias_family(delivery.sid_aliases(), sid);
  bool focused = false;

  for (int pass = 0; pass < timing.passes; ++pass) {
    const json census = co_await delivery.census(context);
    // A refused census carries no rows, so no open tab carries the sid.
    if (!census_answered(census)) co_return SidRefusal{SidNotOpen{}};
    ai_threads_cache_put(delivery.thread_cache(), census, delivery.clock());

    const std::optional<SidLookup> resolved = resolve_sid_with_aliases(census, sid, delivery.sid_aliases());
    // Several claimants are refused before the binding is even looked at, and their list is handed
    // back, so no tab is picked among them.
    if (resolved && !resolved->claimants.empty()) co_return SidRefusal{SidContested{resolved->claimants}};

    SidGate gate = gate_sid_binding(census, family);
    std::optional<SidRefusal> pending;
    std::optional<std::string> to_focus;
    if (auto* binding = std::get_if<SidBinding>(&gate)) {
      // Both are needed before typing: the id to reach the frame and the selector to find the box
      // in it.
      if (!binding->webview_id.empty() && !binding->composer.empty()) {
        base::log("[ai-threads] sid {} bound to tab {} webview {}", sid, binding->tid, head8(binding->webview_id));
        co_return std::move(*binding);
      }
      pending = SidRefusal{SidNoWebview{}};
      to_focus = binding->tid;
    } else {
      auto& refusal = std::get<SidRefusal>(gate);
      // A guessed web view is the only refusal that a focus may cure, so any other is returned at
      // once.
      if (!std::holds_alternative<SidGuessedWebview>(refusal)) co_return std::move(refusal);
      pending = std::move(refusal);
      if (resolved) to_focus = resolved->tid;
    }

    if (to_focus && !focused) {
      base::log("[ai-threads] sid {} on tab {} is not bound yet ({}); focusing it once", sid, *to_focus,
                debug_text(*pending));
      (void)co_await ai_threads_focus(delivery.clock(), delivery.tab_actions(), delivery.frames(), delivery.extension(), *to_focus, std::string(), context.gate);
      // Remembered across the passes, so the editor's focus is moved at most once per call.
      focused = true;
      co_await delivery.clock().sleep_for(timing.pass_gap);
      // The focus uses up a pass. With a single pass allowed, the tab is focused and the call
      // still ends in the refusal after the loop.
      continue;
    }
    // Here either the one focus has been spent or there is no tab to focus. A guess is then final,
    // while a web view that is merely missing gets the passes that are left.
    if (!std::holds_alternative<SidNoWebview>(*pending)) co_return std::move(*pending);
    co_await delivery.clock().sleep_for(timing.pass_gap);
  }
  co_return SidRefusal{SidNoWebview{}};
}

// The loop does not stop at a match, so the last row with this tab id wins, whereas
// census_location takes the first. A row without a type counts as claude, and one without a front
// web view gives an empty id.
std::optional<LocateRow> locate_row(const json& census, const std::string& tid) {
  std::optional<LocateRow> row;
  for (const json* thread : census_thread_rows(census)) {
    if (!thread->is_object()) continue;
    const auto id = thread->find("tid");
    if (id == thread->end() || !id->is_string() || id->get_ref<const std::string&>() != tid) continue;
    const auto type = thread->find("type");
    row = LocateRow{type != thread->end() && type->is_string() ? type->get<std::string>() : std::string("claude"),
                    text_of(*thread, "wv")};
  }
  return row;
}

// The kind and the id come from the caller's census row, not from the frame's answer; the frame
// supplies only the selectors.
std::optional<ComposerLocation> location_from_answer(const json& answer, const std::string& kind,
                                                     const std::string& webview_id) {
  if (!base::json_true(answer, "composer")) return std::nullopt;
  return ComposerLocation{kind, webview_id, text_of(answer, "composer_sel"), text_of(answer, "submit_sel")};
}

// Picks the frames that could be a new, untouched chat of this kind: a visible, empty composer and
// no conversation id. The pointers lead into the answers, which must outlive the result.
std::vector<const json*> fresh_visible_composers(const std::vector<json>& answers, const std::string& kind) {
  std::vector<const json*> fresh;
  for (const json& answer : answers) {
    if (!base::json_true(answer, "composer") || !base::json_true(answer, "visible") ||
        base::json_true(answer, "has_text")) {
      continue;
    }
    const auto ai = answer.find("ai");
    // A frame that names no agent is kept; only one that names another kind is ruled out.
    if (ai != answer.end() && ai->is_string() && ai->get_ref<const std::string&>() != kind) continue;
    if (!text_of(answer, "conv_id").empty()) continue;
    fresh.push_back(&answer);
  }
  return fresh;
}

// Reads the workbench census for the tab's row and then takes one of two ways. A row with a front
// web view is resolved by that id alone. A row without one is resolved only if a single fresh
// composer of its kind is visible. Each failure leaves a note for the tab and gives an empty
// result.
boost::asio::awaitable<std::optional<ComposerLocation>> ai_threads_dom_locate(const base::Clock& clock,
                                                                             const webview::FrameBus& frames,
                                                                             CtxRoutes& routes,
                                                                             ExtensionClient extension,
                                                                             std::string tid,
                                                                             webview::GateContext gate) {
  const auto start = clock.now();

  const std::optional<std::string> answer = co_await search_workbench_census(frames, extension, gate);
  if (!answer) {
    locate_note(clock, tid, fmt::format("workbench census eval answered nothing ({}ms)", millis_since(clock, start)));
    co_return std::nullopt;
  }
  const std::optional<json> census = parsed(answer);
  if (!census) {
    locate_note(clock, tid, "census eval not JSON");
    co_return std::nullopt;
  }
  const std::optional<LocateRow> row = locate_row(*census, tid);
  if (!row) {
    locate_note(clock, tid, fmt::format("no row for this tid in the DOM census ({}ms)", millis_since(clock, start)));
    co_return std::nullopt;
  }

  const std::string script(chat_context_script());
  if (!row->front_webview.empty()) {
    std::optional<json> located = parsed(co_await ai_threads_eval_in_webview(frames, routes, gate, row->front_webview, script));
    // No answer from the direct route, or one that is not JSON, leads to a probe of all frames,
    // from which the one reporting this id is taken.
    if (!located) {
      const std::vector<json> answers = co_await ai_threads_collect_contexts(frames, routes, gate, script);
      for (const json& frame : answers) {
        if (text_of(frame, "webview_id") == row->front_webview) {
          located = frame;
          break;
        }
      }
      if (!located) {
        locate_note(clock, tid, fmt::format("front webview {} not among {} probed contexts ({}ms)", head8(row->front_webview),
                                     answers.size(), millis_since(clock, start)));
        co_return std::nullopt;
      }
    }
    // A frame that was found but has no composer ends the search here. It does not fall through to
    // the guess by fresh composers, which could land in another thread's box.
    if (auto location = location_from_answer(*located, row->kind, row->front_webview)) co_return location;
    locate_note(clock, tid, fmt::format("webview {} has no composer yet: title {} ({}ms)", head8(row->front_webview),
                                 base::debug_form(text_of(*located, "title")), millis_since(clock, start)));
    co_return std::nullopt;
  }

  const std::vector<json> answers = co_await ai_threads_collect_contexts(frames, routes, gate, script);
  const std::vector<const json*> fresh = fresh_visible_composers(answers, row->kind);
  // Nothing ties the composer to the tab here except that it is the only candidate, so two
  // candidates are as useless as none.
  if (fresh.size() == 1) {
    const json& only = *fresh.front();
    co_return ComposerLocation{row->kind, text_of(only, "webview_id"), text_of(only, "composer_sel"),
                               text_of(only, "submit_sel")};
  }
  locate_note(clock, tid, fmt::format("row has no front webview (no overlay geometry); {} fresh visible composer(s) of this "
                               "type, need exactly 1 ({}ms)",
                               fresh.size(), millis_since(clock, start)));
  co_return std::nullopt;
}

boost::asio::awaitable<std::expected<json, Refusal>> ai_threads_inject_bound(Delivery& delivery, SidBinding binding,
                                                                            std::string text, bool submit,
                                                                            CensusContext context) {
  const std::string tid = binding.tid;
  const std::string webview_id = binding.webview_id;
  // Handing the location in makes the typing use this very box, not a remembered one, and makes it
  // return a failed attempt as a record. An empty outcome is left for a Claude binding without a
  // web view id or composer that a focus does not mount.
  ComposerLocation location{binding.type, binding.webview_id, binding.composer, binding.submit};

  std::optional<json> outcome =
      co_await ai_threads_inject_by_dom(delivery, tid, std::move(text), submit, std::move(location), context);
  if (!outcome) {
    co_return std::unexpected(Refusal{RefusalCode::box_silent,
                                      "the conversation's own chat box did not answer",
                                      nullptr,
                                      {{"targeting", "sid-bound webview"}, {"tid", tid}, {"webview_id", webview_id}}});
  }
  // These members replace the targeting that the typing wrote, so the caller sees that the box was
  // chosen by session id.
  if (outcome->is_object()) {
    (*outcome)["targeting"] = "sid-bound webview";
    (*outcome)["tid"] = tid;
    (*outcome)["webview_id"] = webview_id;
  }
  co_return std::move(*outcome);
}

// Which conversation a chat view shows.
namespace {

// The script's answer in the chat view: through the frame bus in the one frame whose address
// carries the view's id and that shows a conversation.
boost::asio::awaitable<std::optional<std::string>> eval_in_chat_view(const webview::FrameBus& bus,
                                                                     CtxRoutes& routes, webview::GateContext gate,
                                                                     std::string webview_id, std::string script) {
  // The id goes in as the wrapper's argument; the script, our own, as the body of its reader.
  std::string tagged(base::trim(chat_view_tagged_script_source()));
  // The script is placed inside return ( ), so it has to be a single expression. The line feeds
  // around it keep a line comment at its end from swallowing the closing brackets.
  tagged += "(" + shell::script_literal({{"id", webview_id}}) + ", function () { return (\n" + script + "\n); })";
  const std::optional<json> answer = co_await ai_threads_eval_targeted(bus, routes, gate, webview_id, tagged, "td_live");
  if (!answer || !answer->contains("conv") || !(*answer)["conv"].is_string()) co_return std::nullopt;
  co_return (*answer)["conv"].get<std::string>();
}

// Only A to Z are folded: AB-1 equals ab-1, while bytes outside ASCII must be the same. Texts of
// different length are never equal.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A view answers either the bare id or, through some paths, the id as a JSON string literal.
std::string shown_id(std::string_view raw) {
  // Quotes are taken off both ends only, so "abc" and abc both give abc, and an answer made of
  // nothing but quotes gives an empty id.
  std::string_view text = base::trim(raw);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

// The web view of the first thread (groups, then threads, in order) whose tid is exactly `tid`.
std::optional<std::string> webview_of(const json& census, const std::string& tid) {
  for (const json* thread : census_thread_rows(census)) {
    if (base::json_text(*thread, "tid") != tid) continue;
    const auto dom = thread->find("dom");
    // The search ends at the first row with this tab id even if that row has no page data; a later
    // row with the same id is not tried.
    if (dom == thread->end() || !dom->is_object()) return std::nullopt;
    return base::json_text(*dom, "webview_id");
  }
  return std::nullopt;
}

}  // namespace

// The text is scripts/live_conversation.js.
const char* const kLiveConversationScript = live_conversation_script_source().data();

// Returns the id the view shows only when it was read and is none of the expected ones. An empty
// result covers a match as well as every case in which the view could not be read, so callers must
// not take it as proof of a match. Expecting a1 and b2, a view showing B2 gives nothing and one
// showing c3 gives c3.
boost::asio::awaitable<std::optional<std::string>> ai_threads_live_conv_mismatch(const webview::FrameBus& bus,
                                                                                CtxRoutes& routes,
                                                                                webview::GateContext gate,
                                                                                std::string webview_id,
                                                                                std::vector<std::string> expected) {
  if (webview_id.empty()) co_return std::nullopt;
  const auto raw = co_await eval_in_chat_view(bus, routes, gate, std::move(webview_id), kLiveConversationScript);
  if (!raw) co_return std::nullopt;
  std::string shown = shown_id(*raw);
  if (shown.empty()) co_return std::nullopt;
  for (const std::string& id : expected) {
    if (equal_ignoring_ascii_case(id, shown)) co_return std::nullopt;
  }
  co_return shown;
}

boost::asio::awaitable<std::optional<std::string>> ai_threads_live_conv_mismatch_at_tid(const webview::FrameBus& bus,
                                                                                       CtxRoutes& routes,
                                                                                       ThreadCacheStores& cache,
                                                                                       const base::Clock& clock,
                                                                                       CensusRun run,
                                                                                       std::string tid,
                                                                                       std::string sid,
                                                                                       CensusContext context) {
  // A recent cached census is enough to find the tab's web view; a new one is run only when there
  // is none of that age.
  std::optional<json> census = ai_threads_cache_get(cache, kLiveCheckCensusAge, clock);
  if (!census) census = co_await run.run(context, CensusLimits{});
  const auto view = webview_of(*census, tid);
  if (!view) co_return std::nullopt;
  std::vector<std::string> expected;
  // The sid is the only id expected here: alias ids are not added, so a caller that accepts
  // several ids has to call ai_threads_live_conv_mismatch with its own list.
  expected.push_back(std::move(sid));
  co_return co_await ai_threads_live_conv_mismatch(bus, routes, context.gate, *view, std::move(expected));
}

}  // namespace td::ai
