#include "ai/tabs/thread_inspection.h"

#include "control/answers.h"
#include "control/dispatcher.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

CensusContext census_context(const RouteCall& call) { return CensusContext{call.context.ai_threads_intent, {}}; }

// The routes are bound to the inspection made in entry/.
boost::asio::awaitable<DispatchResult> post_inspect(ThreadInspection& inspection, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  co_return ok_json(answer_of(co_await inspection.inspect(std::move(*body), census_context(call))));
}

boost::asio::awaitable<DispatchResult> post_walk(ThreadInspection& inspection, RouteCall& call) {
  co_return ok_json(answer_of(co_await inspection.walk(census_context(call))));
}

boost::asio::awaitable<DispatchResult> get_walk_report(ThreadInspection& inspection, RouteCall&) {
  if (auto report = inspection.walk_report()) co_return ok_json(*report);
  co_return ok_json({{"ok", true}, {"note", "no walk has run yet this session"}});
}

}  // namespace

void install_thread_inspection_routes(ThreadInspection& inspection) {
  control::install_route_handlers({
      {control::keys::kPostAiThreadsInspect, control::bind_route(&post_inspect, inspection)},
      {control::keys::kPostAiThreadsWalk, control::bind_route(&post_walk, inspection)},
      {control::keys::kGetAiThreadsWalkReport, control::bind_route(&get_walk_report, inspection)},
  });
}

}  // namespace td::ai
