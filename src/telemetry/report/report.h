#pragma once

// Problem reports: what a report gathers (diagnostics of the own control API, device facts, the
// set-up files, the log's tail, the bridge app's logs), the masking every text passes before it
// leaves the machine, and the filing as a discussion on the maker's wiki service in the name of
// the signed-in user. The session token goes only into the Authorization header of requests to
// the wiki: never into a log line, an error text or a URL.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace td::telemetry::report {

// Values of secret-looking keys, bearer tokens, sign-in codes and states, sign-in intent ids,
// tokens of well-known shapes and e-mail addresses become "[redacted]".
std::string redact_report_text(std::string_view text);

// The last `limit` bytes of the application log, starting at a whole line when cut;
// "(tessaren-desktop.log not readable)" when it cannot be read.
std::string report_log_tail(std::size_t limit);

struct BridgeLog {
  std::string name;
  std::string bytes;
};
// The bridge app's recent logs under <home>/.velk/bridge-logs: a given bridge id's four files, or
// with `scan` the first three bases written in the last two hours.
// Their age is measured on `clock`'s wall time.
std::vector<BridgeLog> report_bridge_logs(const base::Clock& clock, const std::optional<std::string>& bridge_id,
                                          bool scan);

struct ReportTarget {
  std::string page;   // "owner/name" on the wiki
  std::string label;  // the app's display name, may be empty
  std::optional<std::string> bridge_id;
};
ReportTarget report_target(std::string_view app);
// "409 Conflict": the status with its standard reason phrase, or the number alone when it has none.
std::string report_status_text(long status);

// Where and how the wiki is reached for one report.
struct WikiRoute {
  std::string base;       // "https://host[:port]", no trailing slash
  std::string protocols;  // "https", or "http,https" for a test's loopback stand-in
  std::string ca_file;
};
WikiRoute report_wiki_route();

// One attachment on the product's page: its full URL, or why not.
std::expected<std::string, std::string> report_upload(const WikiRoute& wiki, const std::string& token,
                                                      const std::string& name, const std::string& content,
                                                      const std::string& content_type);

// The device facts of a report (environment, inventory, the workspace helper's answers).
nlohmann::json report_device_info();

// A GET of the own control API: its JSON whatever the status, else {"error": ...}.
nlohmann::json report_local_json(std::uint16_t port, const std::string& path);

// The whole report, dated and its logs aged by `clock`; blocking (run it on the blocking pool).
std::expected<nlohmann::json, std::string> file_problem_report(const base::Clock& clock, const std::string& title,
                                                               const std::string& note,
                                                               const std::string& context, const std::string& app,
                                                               const std::string& version, std::uint16_t port);

// POST /report/problem and POST /telemetry/webview-gpu.
void install_report_routes();

}  // namespace td::telemetry::report
