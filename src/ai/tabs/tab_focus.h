#pragma once

// Bringing one AI thread's tab to the front of its editor group, as a user's click would: the
// editor extension reveals it by its tab id when it can, else a page script clicks it in the
// workbench after checking that the tab at that position still carries the label the caller saw.
// Answers that mean the layout moved contain "re-census".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/pages/extension_client.h"
#include "base/clock.h"
#include "core/ai/refusal.h"
#include "core/ai/terminal_launch.h"
#include "webview/eval/cdp_gate.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

// The tab's reveal or click answer (which may itself say it failed), or why no frame clicked it.
// The reveal asks `extension`, the click runs over `frames` and the action is noted in `actions` at
// `clock`'s time; the three must outlive it.
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> ai_threads_focus_tab(const base::Clock& clock,
                                                                                    TabActions& actions,
                                                                                    const webview::FrameBus& frames,
                                                                                    ExtensionClient extension,
                                                                                    std::optional<std::string> tid,
                                                                                    std::string label,
                                                                                    webview::GateContext gate = {});
// The same as an answer for callers that hand it on: every outcome is an object with `ok`.
boost::asio::awaitable<nlohmann::json> ai_threads_focus(const base::Clock& clock, TabActions& actions,
                                                        const webview::FrameBus& frames,
                                                        ExtensionClient extension, std::optional<std::string> tid,
                                                        std::string label, webview::GateContext gate = {});

// The position a tab id names: leading "g"s dropped, split once at the first "t", each side an
// optional sign and digits; (-1, -1) when the id is absent or either side is not a number.
struct FocusPosition {
  std::int64_t group = -1;
  std::int64_t tab = -1;
  bool operator==(const FocusPosition&) const = default;
};
FocusPosition focus_position(const std::optional<std::string>& tid);

// The label to look for: the caller's label with every backslash removed.
std::string focus_want(std::string_view label);

// Whether a tab's label agrees with the wanted one: an empty wanted label or tab label always
// does, else either contains the other, ASCII case ignored.
bool focus_label_agrees(std::string_view label, std::string_view want);

// The click script for the wanted label and position (the label as a JSON string literal).
std::string tab_click_script(std::string_view want, FocusPosition at);

// The script that pulses the active group's front tab ("pulsed" or "no-tab").
std::string_view tab_pulse_script();

}  // namespace td::ai
