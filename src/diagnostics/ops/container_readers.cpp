/*
 * Reads the workspace container's environment, disk use, logs and published port, and serves each
 * as a JSON route. Three of the readers run a shell command in the workspace and pass its output
 * to a plain parsing function that needs no container; the port reader probes a loopback port
 * instead. A failed command becomes a typed refusal, which `answer_of` turns into JSON. Each route
 * then adds hints about where to look next.
 */
#include "diagnostics/ops/container_readers.h"

#include <array>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "base/port_config.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/route_keys.h"
#include "net/loopback_judge.h"
#include "net/port_probe.h"
#include "core/workspace/exec/editor_exec.h"

namespace td::diagnostics {
namespace {

using nlohmann::json;
using control::DispatchResult;
using control::RouteCall;

// Prints "used size" in bytes, a separator line, then the home folder's bytes. `tail -1` drops the
// heading that df prints; `disk_answer` relies on this order, reading the first and last lines.
constexpr std::string_view kDiskCommand =
    "df -B1 --output=used,size / 2>/dev/null | tail -1; echo '---'; du -sb /home/velk 2>/dev/null | cut -f1";
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint16_t kCodeServerInside = 8080;

// Matches the words anywhere in the name and in any case, so API_KEY is caught and so is
// KEYBOARD_LAYOUT.
bool sensitive_name(std::string_view name) {
  const std::string lower = base::to_lower(name);
  for (std::string_view word : {"token", "secret", "password", "key"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// The last four whole characters of the text.
std::string_view utf8_suffix(std::string_view text, std::size_t chars) {
  std::size_t at = text.size();
  // Each round steps back one byte and then on to the start of that character, so none is cut in
  // half: two characters from the end of "añb" give "ñb". A shorter text comes back whole.
  while (chars > 0 && at > 0) {
    --at;
    while (at > 0 && !base::is_utf8_boundary(text, at)) --at;
    --chars;
  }
  return text.substr(at);
}

// A missing field and an unreadable one both count as 0, so partial df output still gives an
// answer.
std::uint64_t field_u64(const std::vector<std::string_view>& fields, std::size_t index) {
  if (index >= fields.size()) return 0;
  return parse_u64(fields[index]).value_or(0);
}

// Empty pieces are kept: "a&&b" gives three and an empty text gives one. The pieces are views, so
// the text must outlive them.
std::vector<std::string_view> pieces(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

// Accepts the whole text or nothing: "+12" gives 12, while "", "+", "-3", " 5", "12x" and numbers
// beyond 64 bits give none. The plus is removed by hand because `from_chars` does not accept it.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string masked_env_value(std::string_view name, std::string_view value) {
  if (!sensitive_name(name)) return std::string(value);
  // The length is in bytes. Eight or fewer are replaced entirely, since four from each end would
  // show them all; "abcdefghi" becomes "abcd...fghi".
  if (value.size() < 9) return "****";
  return fmt::format("{}...{}", base::utf8_prefix(value, 4), utf8_suffix(value, 4));
}

json env_answer(std::string_view output) {
  std::map<std::string, std::string> vars;
  for (std::string_view line : base::split_lines(output)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Only the first '=' splits the line, so "A=b=c" is name A with value "b=c". Lines without one
    // are skipped, and a repeated name keeps its last value.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, eq);
    vars[std::string(name)] = masked_env_value(name, line.substr(eq + 1));
  }
  json listed = json::object();
  // Names and values can hold any bytes, and nlohmann throws by default when it serialises invalid
  // UTF-8, so both are converted. Masking has already happened by then.
  for (auto& [name, value] : vars) listed[base::utf8_lossy(name)] = base::utf8_lossy(value);
  return json{{"count", vars.size()}, {"ok", true}, {"vars", std::move(listed)}};
}

// For "5242880 10485760", "---" and "2097152" on three lines, the MiB figures are 5 used, 10 total
// and 2 for home. If du prints nothing, the last line is the separator, which does not parse and
// gives 0 for home. Division rounds down.
json disk_answer(std::string_view output) {
  const auto first_break = output.find('\n');
  const auto first = base::split_ascii_whitespace(base::trim(output.substr(0, first_break)));
  std::string_view last = output;
  if (last.ends_with("\n")) last.remove_suffix(1);
  if (last.ends_with("\r")) last.remove_suffix(1);
  if (const auto at = last.rfind('\n'); at != std::string_view::npos) last = last.substr(at + 1);
  const std::uint64_t used = field_u64(first, 0);
  const std::uint64_t total = field_u64(first, 1);
  const std::uint64_t home = parse_u64(base::trim(last)).value_or(0);
  return json{{"fs_total_bytes", total}, {"fs_total_mb", total / kMiB}, {"fs_used_bytes", used},
              {"fs_used_mb", used / kMiB},   {"home_bytes", home},         {"home_mb", home / kMiB},
              {"ok", true},                  {"runtime", "nspawn"}};
}

// The last "lines" wins: "lines=50&lines=20" gives 20. An absent, empty or unreadable value, or
// one above 32 bits, gives the default 100 and is not clamped; 0 is kept.
std::uint32_t journal_lines(std::string_view query) {
  std::optional<std::string_view> value;
  for (std::string_view piece : pieces(query, '&')) {
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    if (name == "lines") value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
  }
  if (!value) return 100;
  const auto parsed = parse_u64(*value);
  if (!parsed || *parsed > 0xFFFFFFFFull) return 100;
  return static_cast<std::uint32_t>(*parsed);
}

// Takes a number, not the query's text, so only digits from the request reach the shell. The
// system journal is read only if the user journal command exits with an error; an empty but
// successful read does not fall through.
std::string journal_command(std::uint32_t lines) {
  return fmt::format(
      "journalctl --user -u code-server --no-pager -n {0} 2>/dev/null || journalctl -u code-server --no-pager -n {0}",
      lines);
}

json answer_of(ContainerRead<json> read) { return read ? std::move(*read) : read.error().answer(); }

boost::asio::awaitable<ContainerRead<json>> container_env() {
  const auto output = co_await workspace::wsl_exec_velk_async("env | sort");
  if (!output) {
    co_return std::unexpected(
        ContainerReadRefusal{ContainerReadRefusalCode::env_unread, "Cannot read env: " + output.error()});
  }
  co_return env_answer(*output);
}

boost::asio::awaitable<ContainerRead<json>> container_disk() {
  const auto output = co_await workspace::wsl_exec_velk_async(std::string(kDiskCommand));
  if (!output) {
    co_return std::unexpected(
        ContainerReadRefusal{ContainerReadRefusalCode::disk_unread, "wsl disk read failed: " + output.error()});
  }
  co_return disk_answer(*output);
}

// The query is taken by value because an awaitable starts running only when awaited, and the
// coroutine needs text of its own until then.
boost::asio::awaitable<ContainerRead<json>> container_logs(std::string query) {
  const std::uint32_t lines = journal_lines(query);
  const auto output = co_await workspace::wsl_exec_velk_async(journal_command(lines));
  if (!output) {
    co_return std::unexpected(
        ContainerReadRefusal{ContainerReadRefusalCode::logs_unread, "wsl log read failed: " + output.error()});
  }
  co_return json{{"lines", lines},
                 {"ok", true},
                 {"output", base::utf8_lossy(base::trim(*output))},
                 {"runtime", "nspawn"}};
}

// Returns plain JSON instead of a `ContainerRead`: a port that does not answer within 2 s is a
// normal result with "accessible" false. The probe can block that long, hence `post_blocking`.
boost::asio::awaitable<json> container_port_list() {
  const base::PortConfig ports = base::get_runtime_ports();
  const std::uint16_t host_port = ports.code_server;
  // Accessible only where the listener is the desktop user's or the workspace's.
  auto probe = [host_port] { return net::trusted_loopback_connects(host_port, std::chrono::seconds(2)); };
  const bool accessible = co_await base::post_blocking("container-ports", std::move(probe));
  json entry{{"accessible", accessible},
             {"container_port", kCodeServerInside},
             {"host_port", host_port},
             {"name", "code-server"}};
  co_return json{{"ok", true}, {"ports", json::array({std::move(entry)})}};
}

namespace {

// The values index `kHints` below, so the order of both must stay the same and a new reader needs
// an entry at its own position.
enum class Reader { env, disk, logs, ports };

// The reader's value with what the caller may look at next; a failure's object gets them too.
DispatchResult with_hints(json value, Reader reader) {
  struct Hints {
    std::string_view note;
    // Has exactly three slots; an entry with fewer links would send empty strings to the caller.
    std::array<std::string_view, 3> related;
  };
  static constexpr Hints kHints[] = {
      {"Container environment variables (sensitive values masked). Check for VELK_FERRIN_URL, VSCODE_PROXY_URI, "
       "VELK_DESKTOP_MODE.",
       {"/container/logs", "/container-status", "/diagnostics/all"}},
      {"Workspace disk usage breakdown. A large writable footprint may mean it is time to clean up.",
       {"/container-stats", "/container-status", "/workspace/health"}},
      {"Tail container logs. Pass ?lines=N to control count (default 100). Includes both stdout and stderr.",
       {"/container-status", "/container/env", "/container-stats"}},
      {"Published container port mappings with live accessibility check. Use /ports for the TD control API ports.",
       {"/ports", "/container-status", "/container/env"}},
  };
  const Hints& hints = kHints[static_cast<std::size_t>(reader)];
  // Only an object can take a key without throwing. A refused read goes out through `ok_json` as
  // well, so the failure shows in the body.
  if (value.is_object()) value["_hints"] = {{"note", hints.note}, {"related", hints.related}};
  return control::ok_json(std::move(value));
}

boost::asio::awaitable<DispatchResult> get_env(RouteCall&) {
  co_return with_hints(answer_of(co_await container_env()), Reader::env);
}
boost::asio::awaitable<DispatchResult> get_disk(RouteCall&) {
  co_return with_hints(answer_of(co_await container_disk()), Reader::disk);
}
boost::asio::awaitable<DispatchResult> get_logs(RouteCall& call) {
  co_return with_hints(answer_of(co_await container_logs(std::string(call.query))), Reader::logs);
}
boost::asio::awaitable<DispatchResult> get_ports(RouteCall&) {
  co_return with_hints(co_await container_port_list(), Reader::ports);
}

}  // namespace

void install_container_routes() {
  control::install_route_handlers({
      {control::keys::kGetContainerEnv, &get_env},
      {control::keys::kGetContainerDisk, &get_disk},
      {control::keys::kGetContainerLogs, &get_logs},
      {control::keys::kGetContainerPorts, &get_ports},
  });
}

}  // namespace td::diagnostics
