#include "ai/demo/demo_routes.h"

#include <string>

#include "ai/demo/demo_driver.h"
#include "base/log.h"
#include "base/port_config.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/request_readers.h"
#include "control/safety.h"
#include "net/origins.h"

namespace td::ai::demo {
namespace {

using control::DispatchResult;
using control::RouteCall;
using nlohmann::json;

constexpr std::string_view kDefaultText = "who am i and what can i do here?";
constexpr std::string_view kWipeRoute = "/claude/wipe-creds";

bool query_confirms(std::string_view query) {
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece == "confirm=1" || piece == "confirm=yes" || piece == "confirm=true") return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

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
  json answer = co_await demo_action(base::get_runtime_ports(), std::move(action), std::move(text));
  answer["_hints"] = json{
      {"note",
       "Demo toolbar actions, each backed by /eval-in. actions: hide-activitybar, highlight-open, highlight-input, "
       "highlight-submit, type, submit."},
      {"related", json::array({"/eval-in", "/targets"})},
  };
  co_return control::ok_json(answer);
}

}  // namespace

std::optional<json> demo_wipe_refusal(const net::Request& request, std::string_view action) {
  if (action != "wipe-creds") return std::nullopt;
  // A Referer proves nothing; only the custom-scheme shell page is known to be ours.
  if (request.header("origin") == net::kShellPageSchemeOrigin) return std::nullopt;
  if (query_confirms(request.query())) return std::nullopt;
  const auto wipe = control::safety::classify("POST", kWipeRoute);
  return control::safety::gate_refusal(wipe ? wipe->consequence : std::string_view(), "POST", "/demo/run");
}

void install_demo_routes() {
  control::install_route_handlers({{control::Method::Post, "/demo/run", &post_demo_run}});
}

}  // namespace td::ai::demo
