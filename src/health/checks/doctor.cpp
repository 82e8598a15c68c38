/*
 * Diagnoses the workspace, repairs what it can on request, and diagnoses again. run() takes the
 * catalogue's records plus the port-integrity record and splits the failures in two: a failing
 * clock leads to fix_clock, another failing id to restart_workspace_services. After a restart
 * attempt it polls code-server before the second diagnosis. A repair gives back a sentence for the
 * answer's actions whether or not it worked, so the second diagnosis decides the result. The
 * blocking work is posted to the blocking pool while the coroutine waits.
 */
#include "health/checks/doctor.h"

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/editor_coordination.h"
#include "base/log.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "health/checks/check_record.h"
#include "health/checks/clock_check.h"
#include "health/checks/scripts.h"
#include "net/http_client.h"
#include "net/loopback_judge.h"
#include "core/workspace/exec/command_forms.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/management_command.h"

namespace td::health {
namespace {

using nlohmann::json;

constexpr std::string_view kHint =
    "The Doctor: full diagnostics + port integrity, and (fix=true) the safe wake-heal cascade, re-diagnosed. If "
    "recommend_workspace_restart is true, the safe heal didn't clear it: offer the user the gated workspace restart "
    "(POST /container-restart) which drops their session.";

// Only a 2xx answer counts. Redirects are not followed, so a 3xx is a no. The one limit is set for
// connecting and for the request as a whole.
bool code_server_serving(std::chrono::milliseconds limit) {
  const base::PortConfig ports = base::get_runtime_ports();
  net::HttpRequest request;
  request.url = fmt::format("http://{}:{}/healthz", ports.hostname, ports.code_server);
  request.timeout = limit;
  request.connect_timeout = limit;
  request.follow_redirects = false;
  // Another account's listener on the editor's port is not code-server serving.
  request.check_connection = net::loopback_distrust;
  const auto answer = net::fetch(request);
  return answer && answer->status >= 200 && answer->status <= 299;
}

std::vector<std::string> failing_ids(const json& checks) {
  std::vector<std::string> ids;
  for (const json& record : checks) {
    // Anything but a JSON true counts as failing, a missing ok included. contains() must come
    // before the lookup, because reading an absent key of a const json is undefined.
    const bool ok = record.is_object() && record.contains("ok") && record["ok"] == true;
    if (ok) continue;
    if (record.is_object() && record.contains("check") && record["check"].is_string()) {
      ids.push_back(record["check"].get<std::string>());
    }
  }
  return ids;
}

// Also false for JSON null, the value `after` keeps in run() when no second diagnosis was made.
bool has_checks(const json& diagnosis) {
  return diagnosis.is_object() && diagnosis.contains("checks") && diagnosis["checks"].is_array();
}

}  // namespace

Doctor::Doctor(Boundaries boundaries, Options options) : boundaries_(std::move(boundaries)), options_(options) {}

// The catalogue run with the port-integrity record after its checks.
boost::asio::awaitable<json> Doctor::diagnose() {
  // The job uses this object on the blocking pool, so the Doctor must outlive it. The
  // port-integrity record joins the array after check_all has returned, so totals made there do
  // not include it; run() counts the array itself.
  auto run = [this] {
    json diagnosis = boundaries_.check_all();
    if (diagnosis.is_object() && diagnosis.contains("checks") && diagnosis["checks"].is_array()) {
      diagnosis["checks"].push_back(port_integrity());
    }
    return diagnosis;
  };
  co_return co_await base::post_blocking("doctor-diagnosis", std::move(run));
}

// An element that is not an object counts as failing, while a value that is not an array gives 0.
// [{"ok": true}, {"ok": false}, {}] gives 2.
std::size_t failing_count(const json& checks) {
  std::size_t failing = 0;
  if (!checks.is_array()) return 0;
  for (const json& record : checks) {
    if (!(record.is_object() && record.contains("ok") && record["ok"] == true)) ++failing;
  }
  return failing;
}

json Doctor::port_integrity() const {
  const auto started = check_start(boundaries_.clock);
  const base::PortConfig ports = base::get_runtime_ports();
  const base::PortConfig defaults = base::PortConfig::defaults();
  // Drift changes only the wording and the details; whether code-server serves decides alone
  // between pass and failure.
  const bool drifted = ports.control != defaults.control;
  const bool serving = code_server_serving(options_.health_limit);
  constexpr std::string_view kFix =
      "Run the Doctor's Fix (wake-heal) to restart code-server; if it persists, restart the workspace.";
  if (!serving) {
    return diag_fail("port-integrity",
                     drifted ? fmt::format("code-server is not serving (control API also drifted to {})", ports.control)
                             : std::string("code-server is not serving"),
                     kFix, started);
  }
  return diag_ok("port-integrity",
                 drifted ? fmt::format("code-server serving; control API on {} (moved off {}, harmless, the app reads "
                                       "the live port)",
                                       ports.control, defaults.control)
                         : std::string("Control API on its default port and code-server serving"),
                 json{{"code_server_port", ports.code_server},
                      {"code_server_serving", serving},
                      {"control_default", defaults.control},
                      {"control_drifted", drifted},
                      {"control_port", ports.control},
                      {"proxy_port", ports.proxy}},
                 started);
}

std::string Doctor::fix_clock() const {
  base::ChildLaunch launch;
  launch.argv = {"/bin/sh", "-c", std::string(network_time_script())};
  // Past its limit the script is ended and reaped rather than left running behind the Doctor.
  const auto ran = base::run(launch, options_.clock_fix_limit);
  std::string text;
  if (!ran || ran->timed_out || ran->cancelled) {
    text = "Could not run the clock fix";
  } else if (ran->exit_code == 3) {
    // Exit code 3 is taken as a refusal, with the script's last line of output as the reason.
    const auto lines = base::split_lines(ran->out);
    std::string reason = lines.empty() ? std::string() : std::string(base::trim(lines.back()));
    if (lines.empty()) reason = "the system refused";
    text = fmt::format("Network time was not turned on: {}", reason);
  } else {
    // A new measurement lets the text tell the result: a skew of 5.2 gives "now within 5 s", while
    // -200 is reported as still "3 min 20 s slow".
    const auto skew = boundaries_.clock_check.measure_skew();
    if (!skew) {
      text = "Turned on network time and asked it to sync";
    } else if (std::abs(skew->skew) <= kClockSkewLimit) {
      text = fmt::format("Turned on network time and synced the clock (now within {})", skew_amount(skew->skew));
    } else {
      text = fmt::format("Turned on network time, but the clock is still {}; it can take a few minutes to catch up",
                         describe_skew(skew->skew));
    }
  }
  base::log("[clock] {}", text);
  return text;
}

std::string Doctor::restart_workspace_services() const {
  // The disk-compaction hold keeps the machine stopped; the restart would boot it.
  if (workspace::disk_maintenance()) {
    // The gate is asked only during the hold, and its refusal becomes the action text with no
    // command launched.
    const auto refused =
        workspace::distro_exec_allowed_at("restart code-server and the relay", boundaries_.runner.unix_secs());
    if (!refused) return refused.error();
  }
  base::ChildLaunch launch = boundaries_.runner.command();
  launch.argv.insert(launch.argv.end(), {"-d", std::string(workspace::kMachineName), "-u", "root", "--", "systemctl",
                                         "restart", "code-server.service", "velk-relay.service"});
  const auto ran = base::run(launch, options_.restart_limit);
  if (ran && ran->success()) base::note_code_server_restart("the Doctor's fix restarted it");
  // A call that could not be made has no result to read, so it is ruled out before the time limit,
  // the exit and the error output are looked at.
  if (!ran) return fmt::format("Could not reach the workspace to restart code-server: {}", ran.error());
  if (ran->timed_out || ran->cancelled) return "Restarting code-server and the relay timed out after 60 s";
  if (ran->success()) return "Restarted the workspace's code-server and relay";
  return fmt::format("Restarting code-server and the relay failed: {}", base::trim(base::utf8_lossy(ran->err)));
}

boost::asio::awaitable<json> Doctor::run(bool fix) {
  const auto started = check_start(boundaries_.clock);
  const Options timing = options_;
  json before = co_await diagnose();
  const json no_checks = json::array();
  // This may refer into `before`, so the count and the ids are taken here, ahead of the move into
  // the answer.
  const json& first_checks = has_checks(before) ? before["checks"] : no_checks;
  const std::size_t first_failing = failing_count(first_checks);
  const std::vector<std::string> ids = failing_ids(first_checks);
  // The clock is kept apart because restarting services does not set it: a lone clock failure
  // leaves code-server and the relay running. port-integrity is among the others, so a silent
  // code-server leads to the restart.
  const bool clock_failing = std::find(ids.begin(), ids.end(), "clock") != ids.end();
  const bool other_failing = std::any_of(ids.begin(), ids.end(), [](const std::string& id) { return id != "clock"; });

  json actions = json::array();
  json after = nullptr;
  // With clock and port-integrity both failing, both repairs run, clock first, and share one
  // second diagnosis.
  if (fix && clock_failing) {
    auto job = [this] { return fix_clock(); };
    actions.push_back(co_await base::post_blocking("doctor-clock-fix", std::move(job)));
  }
  if (fix && other_failing) {
    auto job = [this] { return restart_workspace_services(); };
    actions.push_back(co_await base::post_blocking("doctor-restart", std::move(job)));
    // Each round pauses before it probes. With the default options the waiting comes to about 12 *
    // (5 + 4) = 108 s at most, and running out is no error: the diagnosis below records the state.
    for (int attempt = 0; attempt < timing.wait_attempts; ++attempt) {
      co_await boundaries_.clock.sleep_for(timing.wait_pause);
      auto probe = [limit = timing.health_limit] { return code_server_serving(limit); };
      if (co_await base::post_blocking("doctor-wait", std::move(probe))) break;
    }
    after = co_await diagnose();
  } else if (fix && clock_failing) {
    after = co_await diagnose();
  }

  const bool second = has_checks(after);
  const std::size_t second_failing = second ? failing_count(after["checks"]) : 0;
  // With 3 failures and fix false, `after` is null, still_failing is 3 and no workspace restart is
  // recommended. With fix true and 1 failure left, still_failing is 1, ok is false and the restart
  // is recommended; with none left, ok is true.
  co_return json{{"_hints", {{"note", kHint}}},
                 {"actions", std::move(actions)},
                 {"after", std::move(after)},
                 {"before", std::move(before)},
                 {"duration_ms", elapsed_ms(started)},
                 {"fix_ran", fix && first_failing > 0},
                 {"ok", first_failing == 0 || (second && second_failing == 0)},
                 {"recommend_workspace_restart", second && second_failing > 0},
                 {"still_failing", second ? second_failing : first_failing}};
}

}  // namespace td::health
