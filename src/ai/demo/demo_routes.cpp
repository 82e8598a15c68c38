#include "ai/demo/demo_routes.h"

#include <atomic>
#include <string>

#include "ai/demo/demo_calls.h"
#include "ai/demo/demo_driver.h"
#include "base/log.h"
#include "base/port_config.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/front_door.h"
#include "control/request_readers.h"
#include "control/safety.h"

namespace td::ai::demo {
namespace {

using control::DispatchResult;
using control::RouteCall;
using nlohmann::json;

constexpr std::string_view kDefaultText = "who am i and what can i do here?";
constexpr std::string_view kWipeRoute = "/claude/wipe-creds";

// A route's handler is a plain function, so it finds the driver it was installed with here.
std::atomic<DemoDriver*> route_driver{nullptr};

std::string text_member(const json& body, std::string_view name, std::string_view fallback) {
  const json* value = control::readers::member(body, name);
  return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

boost::asio::awaitable<DispatchResult> post_demo_run(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  std::string action = text_member(*body, "action", "");
  std::string text = text_member(*body, "text", kDefaultText);
  base::log("[demo] action={}", action);
  if (auto refusal = demo_wipe_refusal(call.request, action)) {
    co_return control::json_status(409, *refusal);
  }
  json answer = co_await route_driver.load()->run(base::get_runtime_ports(), std::move(action), std::move(text));
  // Only an object gets the note; any other report goes out as the driver gave it.
  if (answer.is_object()) {
    answer["_hints"] = json{
        {"note",
         "Demo toolbar actions, each backed by /eval-in. actions: hide-activitybar, highlight-open, highlight-input, "
         "highlight-submit, type, submit."},
        {"related", json::array({"/eval-in", "/targets"})},
    };
  }
  co_return control::ok_json(answer);
}

}  // namespace

std::optional<json> demo_wipe_refusal(const net::Request& request, std::string_view action) {
  if (action != "wipe-creds") return std::nullopt;
  // The front door's own gate, asked as if the request were the wipe route's (and closed should
  // that route ever lose its tier).
  using control::safety::SafetyTier;
  const auto wipe = control::safety::classify("POST", kWipeRoute)
                        .value_or(control::safety::Classification{SafetyTier::Catastrophic,
                                                                  "DESTROYS the user's Claude sign-in"});
  if (!control::gate_refuses(request, wipe)) return std::nullopt;
  return control::safety::gate_refusal(wipe.consequence, "POST", "/demo/run");
}

void install_demo_routes(DemoDriver& driver) {
  route_driver.store(&driver);
  control::install_route_handlers({{control::keys::kPostDemoRun, &post_demo_run}});
}

}  // namespace td::ai::demo
