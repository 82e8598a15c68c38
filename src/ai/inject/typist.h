#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "ai/inject/delivery.h"
#include "ai/pages/chat_contexts.h"
#include "base/clock.h"
#include "core/ai/composer_location.h"
#include "core/ai/refusal.h"
#include "core/ai/sid_gates.h"
#include "core/ai/thread_cache.h"
#include "webview/eval/cdp_gate.h"
#include "webview/eval/frame_eval.h"

// The typist: a prompt put into exactly one AI thread's chat box inside the editor, and nowhere
// else. Its parts, in the order a delivery meets them: the chat box's page scripts and the
// evaluation that takes one web view's answer out of all frames; the typing through a thread's own
// chat web view (the inject by DOM); the content-targeted inject, for a thread named by tab id or
// label; the inject bound to a session id; and the check that a chat view shows the conversation
// it was asked for. Every text goes into a script as a JSON string literal, so quotes, backslashes
// and line breaks in a prompt reach the page as they were sent and cannot change the script.

namespace td::ai {

// The page scripts that type, insert, check delivery and resend, and the evaluation that takes the
// one web view's answer out of all frames.

enum class TypingPhase { type, verify };

// The typing script: in phase `type` it types the prompt (a TEXTAREA or INPUT; a rich editor asks
// for trusted input), in phase `verify` it only reads back; both refuse a box holding other text,
// then send (the send button, else Enter) when `submit` is set. Answers carry `td_act` true.
std::string chat_box_type_js(const ComposerLocation& at, std::string_view prompt, bool submit, TypingPhase phase);
// The trusted-insert script: the prompt as editing input replacing the box's contents.
std::string linux_insert_text_js(std::string_view webview_id, std::string_view composer, std::string_view prompt);
// The delivery check: whether the needle shows in the conversation and still in the box; with
// `resend` it presses send once more while the needle is in the box. Answers carry `td_verify` true.
std::string chat_box_verify_js(const ComposerLocation& at, std::string_view needle, bool resend);

// A text inside a page script: its JSON string literal, every non-ASCII character escaped (so a
// line or paragraph separator cannot end the literal on any engine); invalid UTF-8 is replaced.
std::string js_text_literal(std::string_view text);

// The answer text when it parses as a JSON object whose `marker` is the boolean true.
std::optional<nlohmann::json> marked_answer(std::string_view text, std::string_view marker);
// The first of the parsed answers whose `marker` is the boolean true.
std::optional<nlohmann::json> first_marked(const std::vector<nlohmann::json>& answers, std::string_view marker);

// One page script in the chat web view `webview_id`: in the web view's recorded frame first, and in
// every frame when no collection has seen it yet or its frame answered without the marker (a
// frame that gave no answer at all ends it with nothing); the first answer whose `marker` is the
// boolean true, nothing when none has it. The evaluation takes the page-access gate itself and runs
// over `bus`, the frames going to and learned in `routes`; both must outlive it.
boost::asio::awaitable<std::optional<nlohmann::json>> ai_threads_eval_targeted(const webview::FrameBus& bus,
                                                                               CtxRoutes& routes,
                                                                               webview::GateContext gate,
                                                                               std::string webview_id,
                                                                               std::string script,
                                                                               std::string marker);

// Typing a prompt into one AI thread's chat box through the thread's own chat web view, sending it
// when asked and checking that it reached the conversation. The answer is the inject outcome
// record with a code the callers tell its failures apart by.

// How a typing through the chat web view ended.
enum class TypingCode {
  typed,         // the record's `ok` is true
  census_busy,   // the census did not answer in time: nothing was typed
  not_mounted,   // the thread has no loaded chat box: nothing was typed
  no_box,        // the chat web view found no chat box in it
  not_accepted,  // the chat box did not take the text
  failed,        // any other failure
};

// The inject outcome and its code: the chat box's own record (its page script's answer, `ok` true
// or false), or why this side could not type through the chat web view.
struct Typing {
  std::expected<nlohmann::json, Refusal> outcome;
  TypingCode code = TypingCode::failed;
  // The record a caller hands on: the chat box's, or the refusal as its answer.
  nlohmann::json record() const { return answer_of(outcome); }
};

// The code of a record as the chat box's own page script answered it: the script's answer is the
// one place its failures are told apart, by the texts the script writes.
TypingCode page_typing_code(const nlohmann::json& record);

// The inject outcome record, or nothing: no location and no census row for `tid`, or a Claude
// thread that could not be reached this way (the caller then goes on by its own route). A location
// handed in replaces the census read; the censuses it runs carry `context` (the request's intent and
// page-access gate). Its pauses and the census's time limit are `delivery`'s.
boost::asio::awaitable<std::optional<Typing>> ai_threads_type_by_dom(
    Delivery& delivery, std::string tid, std::string text, bool submit, std::optional<ComposerLocation> location,
    CensusContext context = {});
// The same, the record alone.
boost::asio::awaitable<std::optional<nlohmann::json>> ai_threads_inject_by_dom(
    Delivery& delivery, std::string tid, std::string text, bool submit, std::optional<ComposerLocation> location,
    CensusContext context = {});

// The inject by DOM's two readings (tests use them): the census row of a thread and the
// delivery-check needle.

// The delivery-check needle: the prompt's words joined by single spaces, its first 60 characters
// (Unicode scalar values).
std::string inject_needle(std::string_view prompt);

// The location a census row gives the thread `tid`; nothing when no row carries that tid.
std::optional<ComposerLocation> census_location(const nlohmann::json& census, const std::string& tid);

// Typing a prompt into one existing AI thread's chat box when the caller names it by tab id or
// label: the inject by DOM first (with a tab id), else the chat frame chosen by what it shows.
// When the thread's conversation has a Claude transcript on disk, only a frame showing text of it
// qualifies; a thread without one is reached through the one focused chat box. Several frames or
// none are refused, never guessed, and the typing runs only in the frame the probe tagged, so a
// reload between probe and act cannot redirect the prompt.

inline constexpr std::string_view kNoFrameChosen = "could not identify the target thread's webview context";
inline constexpr std::string_view kActNoAnswer =
    "the chosen context did not respond to the action eval (webview may have reloaded between probe and act)";

// Whether the key reads as a tab id: "g", then "t" somewhere, and nothing but ASCII digits once the
// leading "g"s and every "t" are taken out (nothing at all counts).
bool has_tab_id_form(std::string_view key);

// The texts a frame must show to be the thread's: snippets of the Claude conversations whose title
// begins with the key, newest first, each at most 80 characters and at least 8 bytes, no repeats;
// none unless the kept conversations share one title.
std::vector<std::string> inject_fingerprints(std::string_view key, const nlohmann::json& sessions);

// The probe script with the fingerprints in it, and the act script for a tagged frame (the tag and
// the prompt as JSON string literals, so the prompt arrives as sent).
std::string inject_probe_js(const std::vector<std::string>& fingerprints);
std::string inject_act_js(std::string_view tag, std::string_view prompt, bool submit);

// The outcome of the typing (a record with `ok`, which the chat box's own refusals leave false, and
// its code), or why it was refused before anything was typed. No time limit of its own; its pauses
// are `delivery`'s.
boost::asio::awaitable<std::expected<Typing, Refusal>> ai_threads_inject_targeted(
    Delivery& delivery, std::optional<std::string> tid, std::string key, std::string text, bool submit, bool allow_focus,
    CensusContext context = {});
// The same as the answer a caller hands on: a refusal as its answer object.
boost::asio::awaitable<nlohmann::json> ai_threads_inject_impl(Delivery& delivery, std::optional<std::string> tid,
                                                              std::string key, std::string text, bool submit,
                                                              bool allow_focus, CensusContext context = {});

// Putting a prompt into exactly one chat box by session id: binding the sid to the one tab whose
// chat web view shows it (or saying why not), finding a tab's chat box from the workbench and the
// chat frames themselves, and typing into the box of a binding. None of them has a time limit of
// its own; the callers bound each.

// The one tab (with its chat web view and composer) that shows the sid or one of its aliases, or
// the refusal. Up to `passes` fresh censuses; a tab whose chat web view is not known yet is
// brought to the front once; a sid that several tabs claim is refused at once. The passes and the
// gap between them are `delivery`'s.
boost::asio::awaitable<SidGate> ai_threads_bind_sid(Delivery& delivery, std::string sid, CensusContext context = {});

// Where the tab's chat box is: its chat web view and the composer and send-button selectors;
// nothing when it cannot be told for certain (the reason goes to a throttled log note, its
// durations on `clock`). The pages are asked over `frames`, the chat boxes' frames going to and
// learned in `routes` (all three must outlive the call), the editor's tab list through `extension`.
boost::asio::awaitable<std::optional<ComposerLocation>> ai_threads_dom_locate(const base::Clock& clock,
                                                                             const webview::FrameBus& frames,
                                                                             CtxRoutes& routes,
                                                                             ExtensionClient extension,
                                                                             std::string tid,
                                                                             webview::GateContext gate = {});

// Types into the binding's chat box through the inject by DOM; the outcome object, or the refusal
// of a chat box that did not answer, carries `targeting` "sid-bound webview", `tid` and
// `webview_id`.
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> ai_threads_inject_bound(Delivery& delivery,
                                                                                      SidBinding binding,
                                                                                      std::string text, bool submit,
                                                                                      CensusContext context = {});

// The steps of the locate over answers already read (tests use them).
struct LocateRow {
  std::string kind;        // the row's type, "claude" when it names none
  std::string front_webview;  // the row's wv, empty without overlay geometry
};
// The last row of groups[].threads[] whose tid equals the tid.
std::optional<LocateRow> locate_row(const nlohmann::json& census, const std::string& tid);
// The location a locate answer gives when it reports a composer.
std::optional<ComposerLocation> location_from_answer(const nlohmann::json& answer, const std::string& kind,
                                                     const std::string& webview_id);
// The answers that are fresh visible composers of the kind: shown, of no other agent, showing no
// conversation yet and holding no text.
std::vector<const nlohmann::json*> fresh_visible_composers(const std::vector<nlohmann::json>& answers,
                                                           const std::string& kind);

// Which conversation a chat web view shows right now, checked before typing into it: the run-prompt
// job and the inject route refuse to deliver when the view shows another conversation than the one
// they were asked for. Every failure (no view, an evaluation that gives nothing, a census without
// the thread) is no evidence either way and answers nothing.

// The page script: the conversation id the chat view's composer or latest answer carries, else "".
extern const char* const kLiveConversationScript;

// A cached census older than this is not trusted for the tab lookup.
inline constexpr std::chrono::seconds kLiveCheckCensusAge{10};

// The conversation the view shows, when it shows one that none of `expected` names (compared
// ignoring ASCII case); nothing otherwise. The view is asked over `bus`, in the frame `routes`
// records for it when there is one; both must outlive the call,
// under the caller's `gate`: a run that holds the page-access gate asks without taking it again.
boost::asio::awaitable<std::optional<std::string>> ai_threads_live_conv_mismatch(const webview::FrameBus& bus,
                                                                                CtxRoutes& routes,
                                                                                webview::GateContext gate,
                                                                                std::string webview_id,
                                                                                std::vector<std::string> expected);
// The same for the thread at the tid, found in `cache` when its tree is young enough on `clock`,
// else in a census on `census`, with its one expected session id; the view is asked under `context`'s gate. The cache and the clock must
// outlive the call.
boost::asio::awaitable<std::optional<std::string>> ai_threads_live_conv_mismatch_at_tid(const webview::FrameBus& bus,
                                                                                       CtxRoutes& routes,
                                                                                       ThreadCacheStores& cache,
                                                                                       const base::Clock& clock,
                                                                                       CensusRun census,
                                                                                       std::string tid,
                                                                                       std::string sid,
                                                                                       CensusContext context = {});

}  // namespace td::ai
