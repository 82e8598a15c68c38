#pragma once

// Putting a prompt into exactly one chat box by session id: binding the sid to the one tab whose
// chat web view shows it (or saying why not), finding a tab's chat box from the workbench and the
// chat frames themselves, and typing into the box of a binding. None of them has a time limit of
// its own; the callers bound each.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "ai/inject/delivery.h"
#include "core/ai/composer_location.h"
#include "core/ai/refusal.h"
#include "core/ai/sid_gates.h"
#include "webview/eval/cdp_gate.h"

namespace td::ai {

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

}  // namespace td::ai
