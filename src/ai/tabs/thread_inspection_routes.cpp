#include "ai/tabs/thread_inspection.h"

#include <atomic>

#include "control/answers.h"
#include "control/dispatcher.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

// A route's handler is a plain function, so it finds the owner it was installed with here.
std::atomic<ThreadInspection*> route_inspection{nullptr};

CensusContext census_context(const RouteCall& call) { return CensusContext{call.context.ai_threads_intent, {}}; }

boost::asio::awaitable<DispatchResult> post_inspect(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  co_return ok_json(co_await route_inspection.load()->inspect(std::move(*body), census_context(call)));
}

boost::asio::awaitable<DispatchResult> post_walk(RouteCall& call) {
  co_return ok_json(co_await route_inspection.load()->walk(census_context(call)));
}

boost::asio::awaitable<DispatchResult> get_walk_report(RouteCall&) {
  if (auto report = route_inspection.load()->walk_report()) co_return ok_json(*report);
  co_return ok_json({{"ok", true}, {"note", "no walk has run yet this session"}});
}

}  // namespace

void install_thread_inspection_routes(ThreadInspection& inspection) {
  route_inspection.store(&inspection);
  control::install_route_handlers({
      {control::keys::kPostAiThreadsInspect, &post_inspect},
      {control::keys::kPostAiThreadsWalk, &post_walk},
      {control::keys::kGetAiThreadsWalkReport, &get_walk_report},
  });
}

}  // namespace td::ai
