#include "health/checks/doctor_routes.h"

#include <string>

#include <nlohmann/json.hpp>

#include "base/tasks.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/route_keys.h"
#include "control/route_table.h"
#include "health/checks/catalogue.h"
#include "health/checks/doctor.h"

namespace td::health {
namespace {

using nlohmann::json;
using control::DispatchResult;
using control::RouteCall;
using Awaitable = boost::asio::awaitable<DispatchResult>;

// The route table takes plain functions; the owners they answer for are made once, in entry/.
const CheckCatalogue* catalogue = nullptr;
Doctor* doctor = nullptr;

Awaitable get_doctor(RouteCall&) { co_return control::ok_json(co_await doctor->run(false)); }

Awaitable post_doctor(RouteCall& call) {
  // Only a JSON true repairs; a missing, unreadable or other body diagnoses.
  const auto body = co_await call.json_body();
  const bool fix = body && body->is_object() && body->contains("fix") && (*body)["fix"] == true;
  co_return control::ok_json(co_await doctor->run(fix));
}

Awaitable get_diagnostics_all(RouteCall&) {
  auto run = [] { return catalogue->check_all(); };
  json answer = co_await base::post_blocking("diagnostics-all", std::move(run));
  if (answer.is_object()) {
    answer["_hints"] = {
        {"expected", "16/16 checks should pass for a healthy system"},
        {"if_failures",
         "Each check has a 'fix' field with remediation steps. Common: workspace (restart the systemd-nspawn machine), "
         "claude-auth (re-authenticate)"},
        {"related", {"/diagnostics/<check-name>", "/container-status", "/claude/status", "/wsl/status"}}};
  }
  co_return control::ok_json(answer);
}

Awaitable get_diagnostic(RouteCall& call) {
  // The id is the path after "/diagnostics/" exactly as sent: undecoded, possibly empty.
  auto run = [id = std::string(call.rest)] { return catalogue->run_single_diagnostic(id); };
  co_return control::ok_json(co_await base::post_blocking("diagnostic", std::move(run)));
}

}  // namespace

void install_doctor_routes(const CheckCatalogue& checks, Doctor& answering) {
  catalogue = &checks;
  doctor = &answering;
  control::install_route_handlers({
      {control::keys::kGetDoctor, &get_doctor},
      {control::keys::kPostDoctor, &post_doctor},
      {control::keys::kGetDiagnosticsAll, &get_diagnostics_all},
      {control::keys::kGetDiagnosticsCheck, &get_diagnostic},
  });
}

}  // namespace td::health
