/*
 * Turns a tab id and a label into one attempt to bring that tab forward. ai_threads_focus_tab
 * notes the action and, given a tid, asks the extension's /tabs/reveal first. Without a tid, or
 * when that answer does not count, it runs a click script built from the same label and from the
 * position read out of the tid. The label matters on both ways because a tid names only a
 * position, and another tab may sit there by now. ai_threads_focus folds the result or the refusal
 * into one JSON answer.
 */
#include "ai/tabs/tab_focus.h"

#include <limits>

#include "ai/pages/census_script.h"
#include "ai/pages/extension_client.h"
#include "ai/tabs/scripts.h"
#include "core/ai/terminal_launch.h"
#include "base/text.h"
#include "webview/eval/vscode_contexts.h"

namespace td::ai {

namespace {

using nlohmann::json;

constexpr std::uint64_t kRevealLimitSecs = 6;
constexpr std::string_view kNoContext = "no tab matching (or workbench not rendered)";

// An optional sign, then digits only, within 64 bits.
std::optional<std::int64_t> signed_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The negative range reaches one further than the positive: 9223372036854775808 is accepted only
  // behind a minus sign.
  const std::uint64_t limit = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = std::uint64_t(c - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap silently. With the
    // positive limit and value 922337203685477580, digit 7 gives the bound 922337203685477580 and
    // passes, while digit 8 gives 922337203685477579 and is refused.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (!negative) return std::int64_t(value);
  // The lowest 64-bit value has no positive counterpart, so it is returned directly instead of by
  // negation.
  return value == limit ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(value);
}

json member_or_null(const json& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() ? json(nullptr) : *found;
}

// The extension's reveal, when it answered ok and the tab it names agrees with the wanted label;
// anything else leaves the decision to the click path.
boost::asio::awaitable<std::optional<json>> reveal_by_extension(const ExtensionClient& extension, const std::string& tid,
                                                                const std::string& want) {
  json request{{"tid", tid}};
  const auto answer = co_await extension.post_json("/tabs/reveal", std::move(request), kRevealLimitSecs);
  if (!answer || !answer->is_object()) co_return std::nullopt;
  // Only the JSON boolean true counts; a missing member, 1 or "true" leaves the tab to the click
  // path.
  if (member_or_null(*answer, "ok") != json(true)) co_return std::nullopt;
  // Kept as JSON, since it may be missing: without a wanted label even a null is handed on as it
  // came, with one it has to be a string.
  const json label = member_or_null(*answer, "label");
  // A stale tid reveals whichever tab sits there now; with a wanted label only an agreeing one counts.
  if (!want.empty() && !(label.is_string() && focus_label_agrees(base::trim_white_space(label.get<std::string>()), want))) {
    co_return std::nullopt;
  }
  co_return json{{"ok", true}, {"via", "extension"}, {"tid", tid}, {"label", label},
                 {"active", member_or_null(*answer, "active")}};
}

}  // namespace

// "g2t5" gives (2, 5) and "gg1t0" gives (1, 0). "g1t2t3" gives (-1, -1), because everything after
// the first "t" must be one number and "2t3" is not.
FocusPosition focus_position(const std::optional<std::string>& tid) {
  if (!tid) return {};
  std::string_view rest = *tid;
  while (!rest.empty() && rest.front() == 'g') rest.remove_prefix(1);
  const auto t = rest.find('t');
  if (t == std::string_view::npos) return {};
  const auto group = signed_number(rest.substr(0, t));
  const auto tab = signed_number(rest.substr(t + 1));
  // One bad side discards both, so a half-read position never reaches the click script.
  if (!group || !tab) return {};
  return {*group, *tab};
}

std::string focus_want(std::string_view label) {
  std::string want;
  want.reserve(label.size());
  for (const char c : label) {
    if (c != '\\') want.push_back(c);
  }
  return want;
}

// Containment is tested both ways because either side may be the shortened one: "Fix login" agrees
// with "fix login page" whichever of them is the tab's label.
bool focus_label_agrees(std::string_view label, std::string_view want) {
  if (want.empty() || label.empty()) return true;
  const std::string lower = base::to_lower(label);
  const std::string search = base::to_lower(want);
  return lower.find(search) != std::string::npos || search.find(lower) != std::string::npos;
}

std::string tab_click_script(std::string_view want, FocusPosition at) {
  // Dumping through JSON supplies the quotes and escapes, so a quote or line break in the label
  // cannot end the literal early. The replace handler substitutes invalid UTF-8, where the default
  // one would throw. For the label Plan at (2, 5) the call ends in ("Plan",2,5).
  return std::string(script_body(tab_click_script_source())) + "(" +
         json(std::string(want)).dump(-1, ' ', false, json::error_handler_t::replace) + "," +
         std::to_string(at.group) + "," + std::to_string(at.tab) + ")";
}

std::string_view tab_pulse_script() { return script_body(tab_pulse_script_source()); }

boost::asio::awaitable<std::expected<json, Refusal>> ai_threads_focus_tab(const base::Clock& clock,
                                                                          TabActions& actions,
                                                                          const webview::FrameBus& frames,
                                                                          ExtensionClient extension,
                                                                          std::optional<std::string> tid,
                                                                          std::string label,
                                                                          webview::GateContext gate) {
  // Noted before the first attempt, so an action that later fails is noted as well.
  actions.note(clock);
  // The reveal check and the click script share this one stripped form, so both judge the tab by
  // the same text.
  const std::string want = focus_want(label);
  if (tid) {
    if (auto revealed = co_await reveal_by_extension(extension, *tid, want)) co_return std::move(*revealed);
  }
  std::string script = tab_click_script(want, focus_position(tid));
  // A "re-census" answer is accepted although it is not a success: it tells the caller that the
  // layout moved, and refusing it would lose that message. The test is on plain text, so the
  // script must write "ok":true without a space.
  webview::AcceptTest accept = [](const std::string& text) {
    return text.find("\"ok\":true") != std::string::npos || text.find("re-census") != std::string::npos;
  };
  const auto found = co_await webview::find_in_vscode_contexts(frames, gate, std::move(script), std::move(accept));
  if (!found) co_return std::unexpected(Refusal{RefusalCode::focus_no_frame, std::string(kNoContext)});
  // With exceptions off, a malformed answer comes back as a discarded value and becomes the
  // refusal below.
  json parsed = json::parse(found->text, nullptr, false);
  if (parsed.is_discarded()) {
    co_return std::unexpected(Refusal{.code = RefusalCode::focus_unreadable, .error = {}, .carries_error = false});
  }
  // Passed on unjudged: the object may itself say that the click failed, so a caller has to read
  // its ok as well.
  co_return parsed;
}

boost::asio::awaitable<json> ai_threads_focus(const base::Clock& clock, TabActions& actions,
                                              const webview::FrameBus& frames, ExtensionClient extension,
                                              std::optional<std::string> tid, std::string label,
                                              webview::GateContext gate) {
  co_return answer_of(co_await ai_threads_focus_tab(clock, actions, frames, std::move(extension), std::move(tid),
                                                    std::move(label), gate));
}

}  // namespace td::ai
