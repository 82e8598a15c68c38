#include "control/routes/route_families.h"

// The Doctor, the named diagnostics, system-care conditions and problem reports.

namespace td::control::routes {
namespace {

constexpr Feature kProblemReport{"telemetry", "Problem reporting"};
constexpr Feature kSystemCare{"syscare", "System care"};
constexpr Feature kDoctor{"health", "The Doctor and its diagnostics"};

}  // namespace

void register_doctor_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kProblemReport, {
      {Post, "/report/problem"},
  });
  add_rows(table, kSystemCare, {
      {Get, "/system/care"},
  });
  add_rows(table, kDoctor, {
      {Get, "/diagnostics/all"},
      {Get, "/doctor"},
      {Post, "/doctor"},
  });
  table.add_prefix(kDoctor, Get, "/diagnostics/");
}

}  // namespace td::control::routes
