/*
 * Adds the routes for liveness, build identity, ports, logs, restarts and diagnostics to the route
 * table. Rows that spell out a method and path bring their handler function along, except
 * "/diagnostics"; rows that start from a key bring none. The handlers come from the included route
 * headers, while the features say which module owns a route. A second, unlisted batch goes into
 * the same table.
 */
#include "control/health_routes.h"
#include "control/manifest_route.h"
#include "control/port_routes.h"
#include "control/route_rows.h"

// Liveness, the running build, ports, logs, the Doctor and diagnostics.

namespace td::control::routes {

// Both calls below fill the same table; they differ in whether the catalogue shows the row.
void register_health_build_routes(RouteTable& table) {
  using enum Method;
  // The "/diagnostics" row has neither feature nor handler and carries only the text about
  // "/{check}". The route that takes a check is the kGetDiagnosticsCheck row in the unlisted
  // batch, so a change to one usually concerns the other.
  add_rows(table, "Health & Build", {
      {Get, "/_manifest", &kManifest, "The machine-readable list of every control API route.", &get_manifest},
      {keys::kPostAppRelaunchFrontend, &kRestart,
       "Relaunch the application's window process.", nullptr,
       {4, "public", "",
        "Relaunch the TD GUI in about 600 ms (kill + respawn). Only works while the GUI answers."}},
      {keys::kPostAppRestart, &kRestart,
       "Kill and respawn Tessaren in about 600 ms.", nullptr,
       {3, "public", "",
        "Kill and respawn TD in about 600 ms. The answer is sent first; poll GET /health to see it come back."}},
      {Get, "/buildinfo", &kHealth,
       "Running build git SHA and build metadata.", &get_buildinfo,
       {2, "public", "",
        "Running build git SHA + build metadata."}},
      {Get, "/cdp-info", &kHealth, "The configured debugging port and its URLs.", &get_cdp_info, {}, false, {14}},
      {Get, "/console", &kHealth, "The console page: the log, live.", &get_console},
      {Get, "/diagnostics", nullptr, {}, nullptr, {}, false, {22, "/{check}: run a single diagnostic check"}},
      {keys::kGetDiagnosticsAll, &kDoctor, "Run all diagnostic checks.",
       nullptr, {}, false, {21, ": run all diagnostic checks"}},
      {keys::kGetDoctor, &kDoctor, "Run the Doctor without repairs."},
      {keys::kPostDoctor, &kDoctor, "Run the Doctor, repairing with {fix: true}."},
      {Get, "/health", &kHealth,
       "Health check (HTTP 200 when TD is up).", &get_health,
       {1, "public", "",
        "Health check (HTTP 200 when TD is up)."}, false, {1}},
      {Get, "/logs/tail", &kHealth, "New bytes of the log file since ?offset=.", &get_logs_tail},
      {Get, "/ports", &kPorts, "The four editable ports and the host name in force.", &get_ports},
      {keys::kGetPortsAll, &kPorts, "The live port map: every host and workspace port."},
      {Post, "/ports/check", &kPorts, "Whether a loopback port is free.", &post_ports_check},
      {Post, "/ports/set", &kPorts, "Save new ports for the next launch.", &post_ports_set},
      {keys::kPostReportProblem, &kProblemReport, "File a problem report as the signed-in user."},
  });
  // Served, but kept out of the catalogue.
  add_unlisted_rows(table, {
      {keys::kGetDiagnosticsCheck, &kDoctor, {}, nullptr, {}, true},
  });
}

}  // namespace td::control::routes
