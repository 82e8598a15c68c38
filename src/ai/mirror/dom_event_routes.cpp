#include "ai/mirror/dom_event_routes.h"

#include <string>

#include <nlohmann/json.hpp>

#include "ai/mirror/dom_intake.h"
#include "ai/pages/chat_contexts.h"
#include "core/ai/thread_cache.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "webview/eval/cdp_gate.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::RouteCall;
using nlohmann::json;

constexpr std::string_view kDomEventsNote =
    "Last 100 DOM events pushed by the in-page listeners (tab_foreground, composer_focus, prompt_submitted). The "
    "listeners are attached after every census; webview reloads shed them and the next sweep re-attaches.";

// No page posts here: the listeners' events reach the intake in-process, so a page that could
// post would only forge tab changes, drafts and busy marks. Bound to the intake made in entry/.
boost::asio::awaitable<DispatchResult> post_dom_event(DomIntake& intake, RouteCall& call) {
  if (call.request.header("origin")) {
    co_return control::page_refused_json();
  }
  auto read = co_await call.json_body();
  intake.ingest(read ? std::move(*read) : json());
  co_return control::ok_json({{"ok", true}});
}

boost::asio::awaitable<DispatchResult> get_dom_events(DomIntake& intake, RouteCall&) {
  json events = json::array();
  for (auto& event : ai_threads_dom_events(intake.cache())) events.push_back(std::move(event));
  co_return control::ok_json({{"_hints", {{"note", kDomEventsNote}}}, {"events", std::move(events)}, {"ok", true}});
}

boost::asio::awaitable<DispatchResult> get_dom_debug(DomIntake& intake, RouteCall&) {
  const auto contexts =
      co_await ai_threads_collect_contexts(intake.frames(), webview::GateContext{}, std::string(chat_context_script()));
  co_return control::ok_json({{"contexts", json(contexts)}, {"ok", true}});
}

}  // namespace

void install_dom_event_routes(DomIntake& intake) {
  control::install_route_handlers({{control::keys::kPostAiThreadsDomEvent, control::bind_route(&post_dom_event, intake)},
                                   {control::keys::kGetAiThreadsDomEvents, control::bind_route(&get_dom_events, intake)},
                                   {control::keys::kGetAiThreadsDomDebug, control::bind_route(&get_dom_debug, intake)}});
}

}  // namespace td::ai
