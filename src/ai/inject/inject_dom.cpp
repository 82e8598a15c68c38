/*
 * Types a prompt into the chat box of one thread by running scripts in that thread's own web view
 * and, after a send, looks for the prompt in the conversation. The work runs in one fixed line:
 * find a location, load the box by focusing the tab if need be, type, insert the text another way
 * if the page asks for it, then check delivery. The page's answer travels through these steps as
 * one record that later steps replace or extend. An empty result hands the thread back to the
 * caller, while a record or a refusal ends the attempt.
 */
#include "ai/inject/inject_dom.h"

#include "ai/census/census.h"
#include "ai/inject/chat_box.h"
#include "ai/inject/inject_dom_steps.h"
#include "core/ai/sid_lookup.h"
#include "ai/tabs/tab_focus.h"
#include "core/ai/thread_cache.h"
#include "base/json_read.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"

namespace td::ai {
namespace {

using nlohmann::json;

constexpr std::size_t kNeedleChars = 60;

constexpr const char* kCensusBusy = "could not read the editor census in time (workbench busy); try again";
constexpr const char* kNotMounted = "this thread has no loaded chat box yet (open the tab once so its webview mounts)";
constexpr const char* kNoTrusted = "could not send trusted input to the editor";
constexpr const char* kNoAnswer = "this thread's webview did not answer (is the tab still open?)";
constexpr const char* kNeverAppeared = "typed and submitted, but the prompt never appeared in the conversation";
constexpr const char* kStillInBox =
    "typed, but the send did not go through: the prompt is still in the chat box (pressed send twice)";

std::string text_member(const json& object, const char* key) { return base::json_text_or(object, key, ""); }

// A missing answer counts as false, so a web view that never replied takes the same branch as one
// that reported no success.
bool is_true(const std::optional<json>& answer, const char* key) { return answer && base::json_true(*answer, key); }

// Both ids are needed: one addresses the web view, the other the box inside it. An empty `submit`
// does not make a thread unmounted.
bool mounted(const ComposerLocation& at) { return !at.webview_id.empty() && !at.composer.empty(); }

// A typing this side could not do in a thread of agent `type`; `targeted` once the chat web view
// itself was addressed.
Typing failure(RefusalCode why, const std::string& type, const char* error, TypingCode code, bool targeted) {
  // The refusal carries the same `type` and `targeting` members that a finished record gets, so
  // callers read both alike.
  json members = {{"type", type}};
  if (targeted) members["targeting"] = "webview-identity";
  return Typing{std::unexpected(Refusal{why, error, nullptr, std::move(members)}), code};
}

}  // namespace

// A run of white space is only remembered, and written as one space when a further character
// follows. Leading and trailing space therefore vanishes: "  fix\n\n the  bug " becomes "fix the
// bug".
std::string inject_needle(std::string_view prompt) {
  std::string joined;
  bool gap = false;
  for (std::size_t at = 0; at < prompt.size();) {
    const base::Utf8Char c = base::decode_utf8(prompt, at);
    if (base::is_white_space(c.value)) {
      gap = true;
    } else {
      if (gap && !joined.empty()) joined += ' ';
      gap = false;
      joined.append(prompt.substr(at, c.length));
    }
    at += c.length;
  }
  // The cut comes after the joining, so the 60 characters count collapsed text, and it is made by
  // characters, so no multi-byte one is split.
  return std::string(base::utf8_prefix(joined, kNeedleChars));
}

// The first row with this tid decides. A row without a text `type` counts as "claude", which
// matters because typing hands failed Claude threads back to the caller; a row without `dom` gives
// empty ids, which mounted() reads as a box not loaded yet.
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

// `ok` is tested first, so an error text beside a true `ok` is ignored. The other codes hang on
// parts of the page script's wording: "chat box not found" anywhere in `error` gives no_box, and a
// changed wording would fall through to `failed`.
TypingCode page_typing_code(const json& record) {
  if (base::json_true(record, "ok")) return TypingCode::typed;
  const std::string error = text_member(record, "error");
  if (error.find("did not accept the text") != std::string::npos) return TypingCode::not_accepted;
  if (error.find("chat box not found") != std::string::npos) return TypingCode::no_box;
  return TypingCode::failed;
}

boost::asio::awaitable<std::optional<Typing>> ai_threads_type_by_dom(Delivery& delivery, std::string tid, std::string text,
                                                                     bool submit, std::optional<ComposerLocation> location,
                                                                     CensusContext context) {
  const webview::GateContext gate = context.gate;
  base::Clock& clock = delivery.clock();
  const InjectDomOptions& timing = delivery.options().dom;
  const bool handed_in = location.has_value();

  // Sources are tried in order: the location handed in, the remembered one, a cached census no
  // older than `cache_age`, and only then a new census.
  std::optional<ComposerLocation> at = location;
  if (!at) at = delivery.composer_locations().recall(clock, tid);
  if (!at) {
    std::optional<json> census = ai_threads_cache_get(delivery.thread_cache(), timing.cache_age, clock);
    if (!census) {
      census = co_await base::within(clock, timing.census_limit,
                                     delivery.census(context));
      if (!census) {
        co_return Typing{std::unexpected(Refusal{RefusalCode::dom_census_busy, kCensusBusy}), TypingCode::census_busy};
      }
    }
    at = census_location(*census, tid);
    // Nothing has been typed at this point, so the caller is free to go on by its own route.
    if (!at) co_return std::nullopt;
  }

  if (!mounted(*at)) {
    const json focused = co_await ai_threads_focus(clock, delivery.tab_actions(), delivery.frames(), delivery.extension(), tid, std::string(), gate);
    if (focused.is_object() && focused.value("ok", json()) == json(true)) {
      // Each pass waits before it reads, to give the web view time to load. The loop ends at the
      // first census that shows both ids, or after `mount_passes` readings.
      for (int pass = 0; pass < timing.mount_passes; ++pass) {
        co_await clock.sleep_for(timing.mount_pass);
        const json census = co_await delivery.census(context);
        const std::optional<ComposerLocation> row = census_location(census, tid);
        if (row && mounted(*row)) {
          // Only a census that shows the box mounted is stored, so later calls do not start from
          // the row that still lacked it.
          ai_threads_cache_put(delivery.thread_cache(), census, clock);
          at = row;
          break;
        }
      }
    }
  }
  if (!mounted(*at)) {
    // A Claude thread is handed back here even when its location was handed in, unlike after the
    // typing, where a handed-in location keeps the failure here.
    if (at->type == "claude") co_return std::nullopt;
    co_return failure(RefusalCode::dom_not_mounted, at->type, kNotMounted, TypingCode::not_mounted, false);
  }

  // This refers into `at`, so `at` must not be reassigned from here on.
  const std::string& wid = at->webview_id;
  std::optional<json> current =
      co_await ai_threads_eval_targeted(delivery.frames(), delivery.ctx_routes(), gate, wid, chat_box_type_js(*at, text, submit, TypingPhase::type), "td_act");

  if (is_true(current, "needs_trusted")) {
    const std::optional<json> inserted =
        co_await ai_threads_eval_targeted(delivery.frames(), delivery.ctx_routes(), gate, wid, linux_insert_text_js(wid, at->composer, text), "td_act");
    // No answer counts as failure too. Claude threads are refused here as well, because an empty
    // result would let the caller type the text a second time.
    if (!is_true(inserted, "ok")) {
      co_return failure(RefusalCode::dom_no_trusted, at->type, kNoTrusted, TypingCode::failed, true);
    }
    const std::string verify = chat_box_type_js(*at, text, submit, TypingPhase::verify);
    for (int pass = 0; pass < timing.trusted_passes; ++pass) {
      // The first check runs at once and the pauses lie between checks: five passes make four
      // pauses. If none succeeds, the last answer, possibly empty, is judged below.
      if (pass > 0) co_await clock.sleep_for(timing.trusted_pass);
      current = co_await ai_threads_eval_targeted(delivery.frames(), delivery.ctx_routes(), gate, wid, verify, "td_act");
      if (is_true(current, "ok")) break;
    }
  }

  bool unseen = false;  // typed and sent, but the check did not find it in the conversation
  if (submit && is_true(current, "ok")) {
    co_await clock.sleep_for(timing.check_wait);
    const std::string needle = inject_needle(text);
    // The last argument is true only for this first check. A `still_in_box` answer to it is
    // recorded as a resend, and the second check passes false, so send is not pressed a third
    // time.
    std::optional<json> verdict =
        co_await ai_threads_eval_targeted(delivery.frames(), delivery.ctx_routes(), gate, wid, chat_box_verify_js(*at, needle, true), "td_verify");
    bool resent = false;
    if (is_true(verdict, "still_in_box")) {
      resent = true;
      co_await clock.sleep_for(timing.check_wait);
      verdict = co_await ai_threads_eval_targeted(delivery.frames(), delivery.ctx_routes(), gate, wid, chat_box_verify_js(*at, needle, false), "td_verify");
    }
    // Three states: found, not found, and empty when the check gave no readable answer. Only "not
    // found" turns the record into a failure; an unknown result leaves `ok` true with a null
    // `delivered_in_conversation`.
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
      // Fixes the code as `failed` without letting it depend on the wording of the error text just
      // written.
      unseen = true;
    }
  }

  // Once send may have been pressed, the record is the answer, failure included: a fall-through
  // would let the caller type the same prompt again by its own route. Only a box this call never
  // got to send from (nothing typed, or typed without a send) leaves a Claude thread to the caller.
  const bool sent = submit && is_true(current, "td_act") && current->contains("delivered_in_conversation");
  if (!is_true(current, "ok") && at->type == "claude" && !handed_in && !sent) co_return std::nullopt;
  // Reached for other agents and for handed-in locations; a silent Claude thread without one has
  // already left above.
  if (!current) co_return failure(RefusalCode::dom_no_answer, at->type, kNoAnswer, TypingCode::failed, true);
  (*current)["type"] = at->type;
  (*current)["targeting"] = "webview-identity";
  // Must be worked out before the record is moved into the answer.
  const TypingCode code = unseen ? TypingCode::failed : page_typing_code(*current);
  co_return Typing{std::move(*current), code};
}

boost::asio::awaitable<std::optional<json>> ai_threads_inject_by_dom(Delivery& delivery, std::string tid, std::string text, bool submit,
                                                                     std::optional<ComposerLocation> location,
                                                                     CensusContext context) {
  std::optional<Typing> typed =
      co_await ai_threads_type_by_dom(delivery, std::move(tid), std::move(text), submit, std::move(location), context);
  if (!typed) co_return std::nullopt;
  co_return typed->record();
}

}  // namespace td::ai
