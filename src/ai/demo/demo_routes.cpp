#include "ai/demo/demo_routes.h"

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

std::string text_member(const json& body, std::string_view name, std::string_view fallback) {
  const json* value = control::readers::member(body, name);
  return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

// Bound to the driver made in entry/.
boost::asio::awaitable<DispatchResult> post_demo_run(DemoDriver& driver, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  std::string action = text_member(*body, "action", "");
  std::string text = text_member(*body, "text", kDefaultText);
  base::log("[demo] action={}", action);
  if (auto refusal = demo_wipe_refusal(call.request, action)) {
    co_return control::json_status(409, *refusal);
  }
  json answer = co_await driver.run(base::get_runtime_ports(), std::move(action), std::move(text));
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
  control::install_route_handlers({{control::keys::kPostDemoRun, control::bind_route(&post_demo_run, driver)}});
}

}  // namespace td::ai::demo
