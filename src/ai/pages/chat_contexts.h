#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "webview/eval/cdp_gate.h"
#include "webview/eval/context_eval.h"

// What the AI chat web views inside the editor are: a page script run in every editor frame,
// its JSON answers kept, the route each chat web view answered through (its frame holding a chat
// box) remembered, and each answer's `visible` corrected from the workbench's own view of which
// chat iframes are shown; and a page script run in one chat web view's frame by that route.

namespace td::ai {

// The chat context script of the census and the workbench's shown-iframes script.
std::string_view chat_context_script();
std::string_view workbench_iframes_script();

// Whether an answering frame belongs to the editor, by its parsed origin: http(s) on a loopback
// host at the code-server port, or the editor's web-view scheme. A page elsewhere that merely
// names either in its address is not one.
bool is_editor_origin(std::string_view origin, std::uint16_t code_server_port);
// The same, and an http(s) origin only while this process holds its name on the port (the
// editor's front, net::own_loopback_url): the answers the program believes as the editor's.
bool is_held_editor_origin(std::string_view origin, std::uint16_t code_server_port);

// The route a chat web view last answered through: the transport ("framebus") and the context.
struct CtxRoute {
  std::string address;
  std::int64_t context = 0;
};
// The routes the chat web views last answered through, by web-view id. The collections that record
// into it (the census's, the typing's) and the typing that reads it must share one store: a frame
// is the same frame whoever learned it, so entry hands the program's one store to each of them and
// a test makes its own.
class CtxRoutes {
 public:
  std::optional<CtxRoute> find(const std::string& webview_id) const;
  void record(const std::string& webview_id, CtxRoute route);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, CtxRoute> by_webview_;
};

// Whether a collection has recorded the frame of this chat web view in `routes`.
bool ai_threads_webview_frame_known(const CtxRoutes& routes, const std::string& webview_id);
// One page script in one chat web view, over `bus` and in that web view's frame alone: the frame
// its id last answered from in a context collection that recorded into `routes` (both must outlive
// the call). Only a non-empty text answer counts; nothing when no collection has seen the web view
// yet, or when its frame went away since (a reload gives the frame a new context), so a caller that
// may go on walks every frame itself.
boost::asio::awaitable<std::optional<std::string>> ai_threads_eval_in_webview(const webview::FrameBus& bus,
                                                                             const CtxRoutes& routes,
                                                                             webview::GateContext gate,
                                                                             std::string webview_id,
                                                                             std::string script);

// Limits of the two all-frame evaluations (tests shorten them).
struct CollectLimits {
  webview::ContextEvalLimits eval{};
};

// The answers of every editor frame of `bus` (which must outlive the call) that answered a
// non-empty JSON text, in frame order, after the visibility pass. Under the page-access gate;
// never waits for it; never fails. The second for a caller that holds the gate.
boost::asio::awaitable<std::vector<nlohmann::json>> ai_threads_collect_contexts(const webview::FrameBus& bus,
                                                                               webview::GateContext gate,
                                                                               std::string js,
                                                                               CollectLimits limits = {});
boost::asio::awaitable<std::vector<nlohmann::json>> ai_threads_collect_contexts_inner(const webview::FrameBus& bus,
                                                                                     std::string js,
                                                                                     CollectLimits limits = {});
// The same two, each answer of a frame that holds a chat box recorded in `routes` (which must
// outlive the call) as its web view's route; the forms above record no route.
boost::asio::awaitable<std::vector<nlohmann::json>> ai_threads_collect_contexts(const webview::FrameBus& bus,
                                                                               CtxRoutes& routes,
                                                                               webview::GateContext gate,
                                                                               std::string js,
                                                                               CollectLimits limits = {});
boost::asio::awaitable<std::vector<nlohmann::json>> ai_threads_collect_contexts_inner(const webview::FrameBus& bus,
                                                                                     CtxRoutes& routes,
                                                                                     std::string js,
                                                                                     CollectLimits limits = {});

// The visibility correction over kept answers, given the workbench's "ids:" answer text.
void apply_shown_ids(std::vector<nlohmann::json>& values, const std::vector<std::string>& answers);

}  // namespace td::ai
