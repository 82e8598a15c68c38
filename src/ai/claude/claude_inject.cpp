#include "ai/claude/claude_inject.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "ai/claude/claude_tab_actions.h"
#include "ai/claude/scripts.h"
#include "ai/inject/typist.h"
#include "ai/inject/prompt_audit.h"
#include "base/json_read.h"
#include "base/tasks.h"
#include "base/utf8.h"

namespace td::ai {

namespace {

using nlohmann::json;

constexpr std::uint64_t kInstantBudgetSecs = 30;
constexpr std::uint64_t kMaxBudgetSecs = 900;
constexpr std::size_t kNeedleChars = 40;

constexpr std::string_view kSeveralFocused =
    "one-textbox invariant: MULTIPLE contexts report a focused Claude input, refusing to type to avoid fan-out. "
    "Activate a single Claude tab and retry.";
constexpr std::string_view kActiveWithoutInput =
    "one-textbox invariant: the active editor tab (context {}) has no Claude input, and {} inputs exist across {} "
    "other contexts, ambiguous, refusing to type. Activate the Claude tab you want (POST /claude/tabs/activate) then "
    "retry.";
constexpr std::string_view kNothingVisible =
    "no visible Claude Message input in any context, the panel is closed, still loading, or not authed. Open Claude "
    "(POST /claude/open or /claude/new-conversation) first.";
constexpr std::string_view kAmbiguous =
    "one-textbox invariant: {} visible Claude Message inputs across {} contexts, none focused, and no active tab "
    "resolvable, ambiguous, refusing to type (this is the fan-out bug). Activate exactly one Claude tab (POST "
    "/claude/tabs/activate) then retry.";

constexpr std::string_view kStale =
    "context {} no longer exists (Tessaren or the editor reloaded since that id was read): nothing was typed. Read a "
    "fresh id from GET /claude/conversations.";
constexpr std::string_view kNotClaude =
    "context {} is not a Claude Code conversation ({}): nothing was typed. /claude/* only types into Claude. Read a "
    "fresh id from GET /claude/conversations.";
constexpr std::string_view kNoBox =
    "context {} is a Claude conversation with no visible message box (still loading, or a sign-in page): nothing was "
    "typed.";
constexpr std::string_view kUncertain =
    "context {} did not answer within {} s while typing: the text may already be typed{}. Check GET "
    "/claude/conversation-state (compose_text, turns) before sending again; do not retry blindly.";

// A refusal of the one-textbox rule: its hints say how to name one box.
Refusal refusal(RefusalCode code, std::string error, json members = json::object()) {
  return Refusal{code, std::move(error), one_textbox_hints(), std::move(members)};
}

// A refusal of typing into the named frame, which names it.
Refusal ctx_refusal(RefusalCode code, std::int64_t context, std::string error, json members) {
  members["context_id"] = context;
  return refusal(code, std::move(error), std::move(members));
}

// The script in the given frames, waiting at most `secs` (0: the evaluation's own 20 s).
boost::asio::awaitable<std::vector<webview::ContextAnswer>> eval_in(const webview::FrameBus& frames, std::string script,
                                                                   std::vector<std::int64_t> ids, std::uint64_t secs) {
  if (secs == 0) co_return co_await webview::cdp_eval_in_contexts(frames, std::move(script), std::move(ids));
  co_return co_await webview::cdp_eval_in_contexts_timeout(frames, std::move(script), std::move(ids), secs);
}

// The first frame whose answer contains "ok":true, with that answer. The frame-bus search: its
// context ids are the frames' own, so the write that follows reaches the frame that was accepted
// (the /iframe-eval fallback numbers its answers by position).
boost::asio::awaitable<std::optional<std::pair<std::int64_t, std::string>>> find_ok(const webview::FrameBus& frames,
                                                                                  std::string script) {
  webview::AcceptTest accept = [](const std::string& answer) {
    return answer.find("\"ok\":true") != std::string::npos;
  };
  const webview::CaptureResult capture =
      co_await webview::cdp_eval_across_contexts_capture(frames, {}, std::move(script), std::move(accept));
  co_return capture.found;
}

}  // namespace

std::string claude_with_finder(std::string_view function, std::string_view args) {
  return fmt::format("(function () {{\n{}\nreturn ({})({});\n}})()", claude_find_input_script_source(), function,
                     args);
}

std::string claude_inject_census_js() { return claude_with_finder(claude_inject_census_script_source(), ""); }
std::string claude_webview_identity_js() { return std::string(claude_webview_identity_script_source()); }

std::string claude_inject_build_js(std::string_view prompt_literal, bool typed, bool submit, std::uint64_t delay_ms) {
  const std::uint64_t delay = delay_ms == 0 ? 1 : delay_ms;
  return claude_with_finder(claude_inject_type_script_source(),
                     fmt::format("{},{},{},{}", prompt_literal, typed, submit, delay));
}

std::string claude_message_find_js() { return claude_with_finder(claude_message_find_script_source(), ""); }

std::string claude_message_write_js(std::string_view message) {
  return claude_with_finder(claude_message_write_script_source(), js_text_literal(message));
}

std::string claude_type_submit_js(std::string_view text, std::uint64_t delay_ms) {
  return claude_with_finder(claude_type_submit_script_source(), fmt::format("{},{}", js_text_literal(text), delay_ms));
}

json one_textbox_hints() {
  return json{
      {"one_textbox_rule",
       "This types like a HUMAN: into EXACTLY ONE box, the FOREGROUND Claude tab. TD censuses all contexts and "
       "REFUSES (ok:false) if 0 or >1 visible inputs are eligible rather than fanning the prompt into background "
       "tabs. If you get an 'ambiguous' error, activate a single Claude tab (POST /claude/tabs/activate {index}) and "
       "retry, do NOT loop-retry blindly."},
      {"verify",
       "Check response.verification.one_textbox_invariant==true and boxes_with_prompt_after<=1. To pin a specific "
       "tab deterministically pass context_index (from GET /claude/conversations)."},
      {"related", {"/claude/conversations", "/claude/tabs/activate", "/editor/state", "/editor/audit-prompt"}}};
}

std::uint64_t inject_wait_secs(std::uint64_t chars, bool typed, std::uint64_t delay_ms) {
  if (!typed) return kInstantBudgetSecs;
  const std::uint64_t d = delay_ms == 0 ? 1 : delay_ms;
  // chars × d × 3 / 2000 without overflow: past the cap the exact figure no longer matters.
  const std::uint64_t limit = (kMaxBudgetSecs - kInstantBudgetSecs) * 2000;
  if (chars != 0 && d > limit / chars) return kMaxBudgetSecs;
  const std::uint64_t product = chars * d;
  if (product > limit) return kMaxBudgetSecs;
  const std::uint64_t e = product * 3 / 2000;
  return e < kMaxBudgetSecs - kInstantBudgetSecs ? kInstantBudgetSecs + e : kMaxBudgetSecs;
}

std::string claude_inject_needle(std::string_view text) {
  return std::string(base::utf8_prefix(audit_prefix(text), kNeedleChars));
}

std::size_t InjectTally::distinct() const {
  std::vector<std::int64_t> seen;
  for (const std::int64_t id : visible)
    if (std::ranges::find(seen, id) == seen.end()) seen.push_back(id);
  return seen.size();
}

InjectTally tally_census(const std::vector<webview::CollectedAnswer>& answers) {
  InjectTally tally;
  for (const webview::CollectedAnswer& answer : answers) {
    if (answer.value.empty()) continue;
    const json value = json::parse(answer.value, nullptr, false);
    if (value.is_discarded()) continue;
    const std::int64_t vi = base::json_signed(value, "vi").value_or(0);
    for (std::int64_t n = 0; n < vi; ++n) tally.visible.push_back(answer.ctx);
    if (base::json_true(value, "foc")) tally.focused.push_back(answer.ctx);
  }
  return tally;
}

boost::asio::awaitable<std::expected<InjectChoice, Refusal>> choose_inject_context(const InjectTally& tally,
                                                                                  ActiveTabAsk active) {
  const std::size_t total = tally.visible.size();
  const std::size_t distinct = tally.distinct();
  if (tally.focused.size() == 1) co_return InjectChoice{tally.focused.front(), "focused-active-element"};
  if (tally.focused.size() > 1) {
    co_return std::unexpected(
        refusal(RefusalCode::inject_several_focused, std::string(kSeveralFocused), {{"focused_contexts", tally.focused}}));
  }
  const std::optional<std::int64_t> tab = co_await active();
  if (tab) {
    const bool has_input = std::ranges::find(tally.visible, *tab) != tally.visible.end();
    // With every document hidden nothing is counted, and the active tab alone names the target.
    if (has_input || distinct == 0) co_return InjectChoice{*tab, "workbench-active-tab"};
    if (total == 1) co_return InjectChoice{tally.visible.front(), "sole-visible-input"};
    co_return std::unexpected(refusal(RefusalCode::inject_active_without_input,
                                      fmt::format(kActiveWithoutInput, *tab, total, distinct),
                                      {{"visible_inputs", total}, {"distinct_contexts", distinct}}));
  }
  if (total == 0) co_return std::unexpected(refusal(RefusalCode::inject_nothing_visible, std::string(kNothingVisible)));
  if (total == 1) co_return InjectChoice{tally.visible.front(), "sole-visible-input"};
  co_return std::unexpected(refusal(RefusalCode::inject_ambiguous, fmt::format(kAmbiguous, total, distinct),
                                    {{"visible_inputs", total}, {"distinct_contexts", distinct}}));
}


boost::asio::awaitable<std::optional<std::int64_t>> claude_active_tab_context(const webview::FrameBus& bus) {
  // A tab's position in the strip says nothing of which frame shows it: the frame is the one
  // whose address names the web view in front of the focused group.
  const std::vector<ConversationFrame> frames = co_await claude_conversation_frames(bus);
  if (frames.empty()) co_return std::nullopt;
  co_return context_showing(frames, co_await claude_active_webview(bus));
}

boost::asio::awaitable<std::expected<json, Refusal>> claude_inject(const webview::FrameBus& frames, std::string text,
                                                                   bool typed, bool submit, std::uint64_t delay_ms,
                                                                   const ClaudeInjectTiming&) {
  const InjectTally tally =
      tally_census(co_await webview::cdp_eval_collect_all(frames, {}, claude_inject_census_js()));
  ActiveTabAsk active = [&frames] { return claude_active_tab_context(frames); };
  const auto choice = co_await choose_inject_context(tally, std::move(active));
  if (!choice) co_return std::unexpected(choice.error());

  auto typing = co_await claude_inject_ctx(frames, text, typed, submit, delay_ms, choice->context);

  const json audit = co_await esm_audit_prompt(frames, claude_inject_needle(text));
  const std::int64_t after = base::json_signed(audit, "contexts_containing").value_or(-1);
  if (typing && !typing->is_object()) co_return typing;
  const json verification{
      {"boxes_with_prompt_after", after},
      {"eligible_visible_inputs_before", tally.visible.size()},
      {"note", after < 2 ? "single foreground box, as intended"
                         : "DOUBLE-TYPE DETECTED: prompt landed in MORE THAN ONE box, this is a bug, report it."},
      {"one_textbox_invariant", after < 2 || submit},
      {"resolved_via", choice->resolved_via},
      {"typed_context", choice->context}};
  // A refusal of the frame carries the verification too.
  if (!typing) {
    Refusal refused = std::move(typing.error());
    refused.members["verification"] = verification;
    refused.hints = one_textbox_hints();
    co_return std::unexpected(std::move(refused));
  }
  json answer = std::move(*typing);
  answer["verification"] = verification;
  answer["_hints"] = one_textbox_hints();
  if (after > 1) {
    // The frame's own answer stays whole, but it is no success: the prompt is in several boxes.
    answer.erase("ok");
    answer.erase("_hints");
    co_return std::unexpected(Refusal{.code = RefusalCode::inject_double_typed,
                                      .error = {},
                                      .hints = one_textbox_hints(),
                                      .members = std::move(answer),
                                      .carries_error = false});
  }
  co_return answer;
}

boost::asio::awaitable<std::expected<json, Refusal>> claude_inject_ctx(const webview::FrameBus& frames, std::string text,
                                                                       bool typed, bool submit, std::uint64_t delay_ms,
                                                                       std::int64_t context) {
  std::vector<std::int64_t> identity_ids{context};
  const auto identity_answers = co_await eval_in(frames, claude_webview_identity_js(), std::move(identity_ids), 0);
  if (identity_answers.empty()) {
    co_return std::unexpected(ctx_refusal(RefusalCode::inject_stale_context, context, fmt::format(kStale, context),
                                          {{"typed", false}, {"stale_context", true}}));
  }
  const json identity = json::parse(identity_answers.front().value, nullptr, false);
  if (!base::json_true(identity, "claude")) {
    const std::string panel = base::json_text_or(identity, "other", "not a Claude Code panel");
    co_return std::unexpected(ctx_refusal(RefusalCode::inject_not_claude, context,
                                          fmt::format(kNotClaude, context, panel),
                                          {{"typed", false}, {"not_claude", true}, {"panel", panel}}));
  }
  if (!base::json_true(identity, "input")) {
    co_return std::unexpected(
        ctx_refusal(RefusalCode::inject_no_box, context, fmt::format(kNoBox, context), {{"typed", false}}));
  }

  const std::uint64_t budget = inject_wait_secs(base::utf8_length(text), typed, delay_ms);
  std::vector<std::int64_t> typing_ids{context};
  const auto typing = co_await eval_in(frames, claude_inject_build_js(js_text_literal(text), typed, submit, delay_ms),
                                       std::move(typing_ids), budget);
  if (typing.empty()) {
    co_return std::unexpected(
        ctx_refusal(RefusalCode::inject_uncertain, context,
                    fmt::format(kUncertain, context, budget, submit ? " and submitted" : ""),
                    {{"typed", "unknown"}, {"uncertain", true}}));
  }
  json result = json::parse(typing.front().value, nullptr, false);
  if (result.is_discarded()) {
    co_return std::unexpected(Refusal{.code = RefusalCode::inject_unreadable,
                                      .error = {},
                                      .members = {{"contextIndex", context}},
                                      .carries_error = false});
  }
  if (result.is_object()) result["contextIndex"] = context;
  co_return result;
}

boost::asio::awaitable<std::expected<json, Refusal>> claude_inject_message(const webview::FrameBus& frames,
                                                                           std::string message) {
  const auto found = co_await find_ok(frames, claude_message_find_js());
  if (!found) {
    co_return std::unexpected(
        Refusal{RefusalCode::message_no_frame, "Could not inject message into any VS Code context."});
  }
  // The search only looked; the one accepted frame alone gets the message: a write in every probed
  // frame would put it into every other visible compose box, over the drafts there.
  std::vector<std::int64_t> ids{found->first};
  const auto written = co_await eval_in(frames, claude_message_write_js(message), std::move(ids), 0);
  const std::string text = written.empty() ? std::string() : written.front().value;
  json answer = json::parse(text, nullptr, false);
  if (base::json_true(answer, "ok")) {
    answer["contextIndex"] = found->first;
    co_return answer;
  }
  if (text.find("no_input") != std::string::npos) {
    co_return std::unexpected(Refusal{
        RefusalCode::message_no_input, "No chat input found in any VS Code context. Claude Code panel may not be open."});
  }
  co_return std::unexpected(
      Refusal{RefusalCode::message_unexpected, "Inject returned unexpected result", nullptr, {{"raw", text}}});
}

boost::asio::awaitable<std::expected<json, Refusal>> claude_type_and_submit(const webview::FrameBus& frames,
                                                                            std::string text, std::uint64_t delay_ms) {
  const auto found = co_await find_ok(frames, claude_message_find_js());
  if (!found) {
    co_return std::unexpected(
        Refusal{RefusalCode::typing_no_frame, "No VS Code context responded to type-and-submit"});
  }
  // The typing and the Enter run in the accepted frame only, given the time the typing takes: run in
  // every probed frame, they would send the message into every visible conversation.
  const std::uint64_t budget = inject_wait_secs(base::utf8_length(text), true, delay_ms);
  std::vector<std::int64_t> ids{found->first};
  const auto typed = co_await eval_in(frames, claude_type_submit_js(text, delay_ms), std::move(ids), budget);
  const std::string answer_text = typed.empty() ? std::string() : typed.front().value;
  json answer = json::parse(answer_text, nullptr, false);
  if (base::json_true(answer, "ok")) {
    answer["contextIndex"] = found->first;
    co_return answer;
  }
  co_return std::unexpected(Refusal{RefusalCode::typing_failed, "Could not type into chat input in any VS Code context",
                                    nullptr, {{"raw", answer_text}}});
}

}  // namespace td::ai
