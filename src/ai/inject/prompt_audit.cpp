/*
 * Finds the editor frames whose compose box still holds the start of a prompt, and puts that audit
 * and the prompt library behind their routes. The prefix from the request is normalised and set
 * into a census script, which runs in the frames of the bus; their JSON answers are then reduced
 * to a list of the frames that hold it.
 */
#include "ai/inject/prompt_audit.h"

#include <optional>

#include "ai/pages/esm_scripts.h"
#include "core/ai/prompt_library.h"
#include "base/text.h"
#include "base/utf8.h"
#include "control/answers.h"
#include "control/dispatcher.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

constexpr std::size_t kPrefixChars = 48;
constexpr std::string_view kAuditNote =
    "0 = the prompt is nowhere (submitted or never typed); 1 = exactly one compose box holds it (expected mid-type); "
    "2+ = DOUBLE-TYPE DETECTED, clear the strays before submitting.";

// Bound to the frame bus the audit runs over.
boost::asio::awaitable<DispatchResult> post_audit_prompt(const webview::FrameBus& frames, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  std::optional<std::string> prefix;
  if (body->is_object()) {
    const auto found = body->find("prefix");
    if (found != body->end() && found->is_string()) prefix = found->get<std::string>();
  }
  // The prefix is normalised here only to test it: one made of blanks alone comes out empty and is
  // refused like a missing one. The refusal is an ordinary answer with ok false, not a dispatch
  // error.
  if (!prefix || audit_prefix(*prefix).empty()) {
    co_return ok_json({{"ok", false}, {"error", "missing 'prefix'"}});
  }
  co_return ok_json(co_await esm_audit_prompt(frames, std::move(*prefix)));
}

boost::asio::awaitable<DispatchResult> get_prompt_library(RouteCall&) { co_return ok_json(ai_threads_prompt_library()); }

}  // namespace

std::string audit_prefix(std::string_view prefix) {
  // Joining comes before the cut, so runs of blanks do not use up the 48 characters.
  return std::string(base::utf8_prefix(base::join_words(prefix), kPrefixChars));
}

json audit_answer(const std::string& sought, const std::vector<webview::CollectedAnswer>& rows) {
  json contexts = json::array();
  for (const webview::CollectedAnswer& row : rows) {
    if (row.value.empty()) continue;
    const json census = json::parse(row.value, nullptr, false);
    if (!census.is_object()) continue;
    // A missing count or one that is not an integer reads as not holding the prefix: 1 counts,
    // while 0, "1" and 1.0 do not.
    const json with_prefix = census.value("with_prefix", json());
    const bool holds = with_prefix.is_number_unsigned() ? with_prefix.get<std::uint64_t>() >= 1
                                                        : with_prefix.is_number_integer() && with_prefix.get<std::int64_t>() >= 1;
    if (!holds) continue;
    contexts.push_back({{"ctx", row.ctx}, {"origin", row.origin}});
  }
  // Braced entries are evaluated from left to right, so the size is read before the list is moved
  // away; with the two swapped the count would be 0.
  return {{"ok", true},
          {"prefix", sought},
          {"contexts_containing", contexts.size()},
          {"contexts", std::move(contexts)},
          {"_hints", {{"note", kAuditNote}}}};
}

boost::asio::awaitable<json> esm_audit_prompt(const webview::FrameBus& frames, std::string prefix) {
  std::string sought = audit_prefix(prefix);
  const std::vector<webview::CollectedAnswer> rows =
      co_await webview::cdp_eval_collect_all(frames, webview::GateContext{}, esm_census_js(sought));
  co_return audit_answer(sought, rows);
}

void install_prompt_routes(const webview::FrameBus& frames) {
  control::install_route_handlers({{control::keys::kPostEditorAuditPrompt, control::bind_route(&post_audit_prompt, frames)},
                                   {control::keys::kGetAiThreadsPrompts, &get_prompt_library}});
}

}  // namespace td::ai
