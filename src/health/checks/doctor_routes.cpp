/*
 * Answers the routes for the Doctor and the health checks. The Doctor's GET route only diagnoses,
 * while its POST route can repair as well. The two diagnostics routes run the blocking catalogue
 * calls on the blocking pool. Failing checks and unknown ids travel inside the JSON, which goes
 * out through ok_json like any other result.
 */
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

// Each route is bound to the owner that answers it, made once in entry/.
Awaitable get_doctor(Doctor& doctor, RouteCall&) { co_return control::ok_json(co_await doctor.run(false)); }

Awaitable post_doctor(Doctor& doctor, RouteCall& call) {
  // Only a JSON true repairs; a missing, unreadable or other body diagnoses.
  const auto body = co_await call.json_body();
  // The key is looked up only in an object known to hold it, as reading an absent key of a const
  // json is undefined. The string "true" or the number 1 does not repair.
  const bool fix = body && body->is_object() && body->contains("fix") && (*body)["fix"] == true;
  co_return control::ok_json(co_await doctor.run(fix));
}

Awaitable get_diagnostics_all(const CheckCatalogue& catalogue, RouteCall&) {
  auto run = [&catalogue] { return catalogue.check_all(); };
  json answer = co_await base::post_blocking("diagnostics-all", std::move(run));
  // Setting a member by key on an array, string or number would throw, so only an object gets the
  // hints.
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

// The job holds its own copy of the id, so it does not lean on the call's text from another
// thread.
Awaitable get_diagnostic(const CheckCatalogue& catalogue, RouteCall& call) {
  // The id is the path after "/diagnostics/" exactly as sent: undecoded, possibly empty.
  auto run = [&catalogue, id = std::string(call.rest)] { return catalogue.run_single_diagnostic(id); };
  co_return control::ok_json(co_await base::post_blocking("diagnostic", std::move(run)));
}

}  // namespace

// The handlers take both owners by reference, so these must live as long as the routes can be
// called.
void install_doctor_routes(const CheckCatalogue& checks, Doctor& answering) {
  control::install_route_handlers({
      {control::keys::kGetDoctor, control::bind_route(&get_doctor, answering)},
      {control::keys::kPostDoctor, control::bind_route(&post_doctor, answering)},
      {control::keys::kGetDiagnosticsAll, control::bind_route(&get_diagnostics_all, checks)},
      {control::keys::kGetDiagnosticsCheck, control::bind_route(&get_diagnostic, checks)},
  });
}

}  // namespace td::health
