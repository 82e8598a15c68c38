/*
 * Files a problem report as a discussion on the wiki. file_problem_report needs a session token,
 * gathers device facts and the program's own local answers, uploads them with the log tail, and
 * then posts a text that links to the uploads. The order is fixed by those links: the upload
 * addresses must be known before the body is built. Losing the log tail or the diagnostics ends
 * the filing, while the further logs are optional.
 */
#include <ctime>
#include <filesystem>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cloud/session_files.h"
#include "net/http_client.h"
#include "telemetry/report/report.h"
#include "core/telemetry/telemetry.h"

namespace td::telemetry::report {
namespace {

using nlohmann::json;

std::string utc_now(const base::Clock& clock) {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.wall_now());
  // gmtime_r fills this local struct in UTC, which is what the Z in the format promises, and
  // shares no static buffer with other threads.
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  // The text is 20 characters plus the terminator, so the buffer of 32 is enough for four-digit
  // years.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string trimmed_text(const json& facts, const char* key) {
  const auto it = facts.find(key);
  // A missing key or a value that is not a string gives empty text, so a report without the
  // inventory facts can still be written.
  return it != facts.end() && it->is_string() ? std::string(base::trim(it->get<std::string>())) : std::string();
}

// What leaves the machine: the report's own masking, then the log's.
std::string masked(std::string_view text) { return base::redact_secrets(redact_report_text(text)); }

}  // namespace

// The status with its standard reason phrase: what the wiki's server chose to write there may
// be empty or anything at all.
std::string report_status_text(long status) {
  // The range test comes before the cast, so a negative status never turns into a large unsigned
  // one. 404 gives "404 Not Found", while 299 has no known phrase and gives just "299".
  const auto code = status >= 100 && status <= 999 ? boost::beast::http::int_to_status(static_cast<unsigned>(status))
                                                   : boost::beast::http::status::unknown;
  std::string_view reason;
  if (code != boost::beast::http::status::unknown) reason = std::string_view(boost::beast::http::obsolete_reason(code));
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// Asks the program's own server over loopback. Failures come back as an object with an error
// field, so the caller can store the result without testing it; the HTTP status is not looked at.
json report_local_json(std::uint16_t port, const std::string& path) {
  net::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.protocols = "http";
  request.timeout = std::chrono::seconds(12);
  request.follow_redirects = false;
  auto answer = net::fetch(request);
  if (!answer) return json{{"error", answer.error()}};
  json body = json::parse(answer->body, nullptr, false);
  if (body.is_discarded()) return json{{"error", "unparseable"}};
  return body;
}

std::expected<json, std::string> file_problem_report(const base::Clock& clock, const std::string& title,
                                                     const std::string& note, const std::string& context,
                                                     const std::string& app, const std::string& version,
                                                     std::uint16_t port) {
  // Checked before the slow gathering, so a person who is not signed in gets the answer at once.
  const auto token = cloud::read_session_token();
  if (!token) return std::unexpected(std::string("not signed in: no session token"));
  const WikiRoute wiki = report_wiki_route();
  const std::string machine = machine_name();
  const bool from_setup = context == "setup";
  // A report from setup goes to a fixed page with no app label and no bridge id; otherwise the app
  // decides the target.
  const ReportTarget target = from_setup ? ReportTarget{"velk/tessaren", "", std::nullopt} : report_target(app);
  // 307'200 bytes are 300 KB, the size the body text names. The tail is read once, for both the
  // attachment and the last 40 lines.
  const std::string tail = report_log_tail(307'200);
  json diagnostics = json::object();
  diagnostics["reported_at"] = utc_now(clock);
  diagnostics["tessaren_version"] = version;
  diagnostics["machine"] = machine;
  diagnostics["context"] = context;
  diagnostics["app"] = target.label;
  diagnostics["device"] = report_device_info();
  // Five local calls follow one another, each with a limit of 12 seconds, so they can take up to a
  // minute.
  diagnostics["health"] = report_local_json(port, "/health");
  diagnostics["setup_state"] = report_local_json(port, "/setup/state");
  diagnostics["wsl_status"] = report_local_json(port, "/wsl/status");
  diagnostics["diagnostics"] = report_local_json(port, "/diagnostics/all");
  diagnostics["buildinfo"] = report_local_json(port, "/buildinfo");

  const auto tail_url = report_upload(wiki, *token, "tessaren-desktop-tail.log", tail, "text/plain");
  // Returning here leaves no discussion behind. At the second upload's test below, the log tail
  // has already been uploaded.
  if (!tail_url) return std::unexpected(tail_url.error());
  const auto diagnostics_url = report_upload(wiki, *token, "diagnostics.json", diagnostics.dump(2), "application/json");
  if (!diagnostics_url) return std::unexpected(diagnostics_url.error());

  std::string extra;
  for (const char* wanted : {"setup-steps-wsl.json", "setup-timing-wsl.json"}) {
    const auto path = base::dirs_path_pub(wanted);
    std::string name = path.filename().string();
    if (!base::is_valid_utf8(name)) name = wanted;
    auto content = base::read_text_file(path);
    // These files exist only on some machines, so one that cannot be read is passed over without a
    // log line.
    if (!content) continue;
    auto url = report_upload(wiki, *token, name, *content, "application/json");
    if (url) {
      extra += fmt::format(", [{}]({}) (setup step log)", name, *url);
    } else {
      base::log("[report] could not attach {}: {}", name, url.error());
    }
  }
  // A known bridge id selects its logs directly. The scan is for reports with no app label; setup
  // reports also have an empty label, so they are ruled out by name.
  for (const auto& log : report_bridge_logs(clock, target.bridge_id, !from_setup && target.label.empty())) {
    auto url = report_upload(wiki, *token, log.name, log.bytes, log.name.ends_with(".jsonl") ? "application/json" : "text/plain");
    if (url) {
      extra += fmt::format(", [{}]({}) (Velk Bridge log)", log.name, *url);
    } else {
      base::log("[report] could not attach {}: {}", log.name, url.error());
    }
  }

  // The lines are views into tail, which therefore has to live until the body is complete.
  std::vector<std::string_view> lines = base::split_lines(tail);
  for (auto& line : lines)
    if (line.ends_with('\r')) line.remove_suffix(1);
  // Keeps the end of the list: of 100 lines the first 60 are erased.
  if (lines.size() > 40) lines.erase(lines.begin(), lines.end() - 40);

  std::string used_title(base::trim(title));
  if (used_title.empty()) used_title = "Problem report from " + machine;

  const json& device = diagnostics["device"];
  std::string ram;
  // dump turns the number into text, for example 15.9, whatever its JSON type. Without the
  // inventory ram stays empty.
  if (device.contains("ram_gb")) ram = device["ram_gb"].dump();
  std::string body = fmt::format("Filed from Tessaren Desktop {} on {} ({}).\n\n", version, machine,
                                 from_setup ? "setup card" : "Velk menu");
  if (!target.label.empty()) body += fmt::format("App: {}.\n\n", target.label);
  if (const std::string_view trimmed_note = base::trim(note); !trimmed_note.empty()) {
    body += std::string(trimmed_note) + "\n\n";
  }
  body += fmt::format("Device: {} {} ({}, {} GB RAM, {}). Workspace runtime: systemd-nspawn.\n\n",
                      trimmed_text(device, "manufacturer"), trimmed_text(device, "model"), trimmed_text(device, "arch"),
                      ram, trimmed_text(device, "cpu_name"));
  body += fmt::format(
      "Attachments: [tessaren-desktop-tail.log]({}) (last 300 KB of the app log), [diagnostics.json]({}) (health, "
      "setup state, {} status, the Doctor checks, build info, device){}.\n\n",
      *tail_url, *diagnostics_url, "workspace", extra);
  body += "Last 40 log lines:\n\n```\n";
  for (auto line : lines) body += std::string(line) + "\n";
  body += "```\n";

  net::HttpRequest request;
  request.method = "POST";
  request.url = wiki.base + "/api/v1/pages/" + target.page + "/discussions";
  request.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
  // Masking runs on the plain text before dump, because JSON escaping would change the quotes and
  // backslashes the patterns look at.
  request.body = json{{"title", masked(used_title)}, {"body", masked(body)}, {"category", "general"}}.dump();
  request.protocols = wiki.protocols;
  request.ca_file = wiki.ca_file;
  request.timeout = std::chrono::seconds(30);
  // With redirects off, a 3xx answer comes back here and is reported as a failure by the status
  // test below.
  request.follow_redirects = false;
  auto answer = net::fetch(request);
  if (!answer) return std::unexpected("create issue: " + answer.error());
  // Parsed without exceptions: a reply that is not JSON fails the is_object tests and yields an
  // empty error text or no number.
  const json reply = json::parse(answer->body, nullptr, false);
  if (answer->status < 200 || answer->status > 299) {
    const std::string error = reply.is_object() && reply.contains("error") && reply["error"].is_string()
                                  ? reply["error"].get<std::string>()
                                  : std::string();
    return std::unexpected(fmt::format("create issue answered {}: {}", report_status_text(answer->status), error));
  }
  // Stays 0 when a 2xx reply carries no unsigned number; the filing still counts as done.
  std::uint64_t number = 0;
  if (reply.is_object() && reply.contains("discussion") && reply["discussion"].is_object()) {
    const json& discussion = reply["discussion"];
    if (discussion.contains("number") && discussion["number"].is_number_unsigned()) number = discussion["number"].get<std::uint64_t>();
  }
  const std::string url = fmt::format("{}/{}/issues/{}", wiki.base, target.page, number);
  base::log("[report] problem report filed: {} ({})", url, used_title);
  return json{{"ok", true}, {"number", number}, {"url", url}, {"title", used_title}, {"page", target.page}, {"app", target.label}};
}

}  // namespace td::telemetry::report
