#include "ai/jobs/picker_routes.h"

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/jobs/picker.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "net/origins.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::RouteCall;
using nlohmann::json;

constexpr std::string_view kNotOurPage = "request refused: picker answers come only from Tessaren's own page";

boost::asio::awaitable<DispatchResult> post_pick(Delivery& delivery, RouteCall& call) {
  if (call.request.header("origin") != std::optional<std::string_view>(net::kShellPageSchemeOrigin)) {
    co_return control::json_status(403, {{"error", kNotOurPage}, {"ok", false}});
  }
  auto read = co_await call.json_body();
  json body = read && read->is_object() ? std::move(*read) : json::object();
  const std::string id = body.contains("id") && body["id"].is_string() ? body["id"].get<std::string>() : "";

  if (body.contains("alive") && body["alive"].is_boolean() && body["alive"].get<bool>()) {
    // Only a pick that is waiting keeps a heartbeat: ids nobody awaits would pile up for good.
    // The beat is stamped on the clock of the pick that waits for it.
    std::optional<base::TimePoint> beat;
    {
      PickWaiters& waiters = delivery.pick_memory().waiters;
      std::lock_guard lock(waiters.mutex);
      if (const auto it = waiters.by_id.find(id); it != waiters.by_id.end()) beat = it->second->clock().now();
    }
    if (beat) {
      PickAlive& alive = delivery.pick_memory().alive;
      std::lock_guard lock(alive.mutex);
      alive.by_id.insert_or_assign(id, *beat);
    }
    co_return control::ok_json({{"alive", true}, {"ok", true}});
  }

  std::shared_ptr<PickWaiter> waiter;
  {
    PickWaiters& waiters = delivery.pick_memory().waiters;
    std::lock_guard lock(waiters.mutex);
    if (const auto it = waiters.by_id.find(id); it != waiters.by_id.end()) {
      waiter = std::move(it->second);
      waiters.by_id.erase(it);
    }
  }
  const bool delivered = waiter && waiter->send(body);
  {
    PickAlive& alive = delivery.pick_memory().alive;
    std::lock_guard lock(alive.mutex);
    alive.by_id.erase(id);
  }
  co_return control::ok_json({{"delivered", delivered}, {"ok", true}});
}

}  // namespace

void install_picker_routes(Delivery& delivery) {
  control::install_route_handlers({{control::keys::kPostAiThreadsPick, control::bind_route(&post_pick, delivery)}});
}

}  // namespace td::ai
