/*
 * Each check runs shell commands in the workspace, or sends one HTTP GET to code-server, and boils
 * the answer down to a named pass or fail with a detail text. A command that could not run comes
 * back as empty output, so a check usually fails by finding nothing rather than by handling an
 * error. The environment check is the one that changes something: when exports are short it has
 * them rewritten and counts again. The checks run one after another on the calling thread, so
 * their time limits add up.
 */
#include "setup/gates/verification_battery.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/debug_form.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "net/loopback_judge.h"
#include "setup/gates/editor_gates.h"
#include "workspace/image/image_source.h"
#include "workspace/network/environment_refresh.h"
#include "workspace/network/networking_mode.h"
#include "core/workspace/exec/runtime_exec.h"

namespace td::setup {

namespace {

// The echo prints this whether or not the version file exists, so the detail can tell "commands do
// not run" from "the image is old". machine_check spells the same text inside its command; the two
// must stay equal.
constexpr std::string_view kExecMarker = "__EX_OK__";
// Only printed in the detail text. The verdict comes from workspace::image_is_current, so changing
// this number changes no result.
constexpr std::uint32_t kLowestCurrentImage = 27;
// Must match the size of kExports, the names in env_count's grep pattern and the "/4" in the texts
// below. A name added in one place alone makes the count and the missing list disagree.
constexpr std::uint32_t kExportsExpected = 4;
constexpr std::array<std::string_view, 4> kExports = {"VELK_FERRIN_URL", "VELK_TESSAREN_URL", "VELK_TD_CONTROL_URL",
                                                      "VSCODE_PROXY_URI"};

constexpr const char* kBypassSet = "claudeCode.allowDangerouslySkipPermissions true (bootstrap-owned)";
constexpr const char* kBypassUnset =
    "claudeCode.allowDangerouslySkipPermissions not set: Claude asks before it acts (the user's choice)";

// A workspace command's output; a command that could not run reads as empty output.
struct Ran {
  // False goes with an empty `out`, so a check that merely needs some output can read `out` alone.
  bool ran = false;
  std::string out;
};

Ran run(const workspace::MachineExec& exec, const std::string& command, std::uint64_t limit_secs) {
  auto answer = exec.dexec_long(command, limit_secs);
  if (!answer) return {};
  return {true, std::move(*answer)};
}

std::string trimmed(const std::string& text) { return std::string(base::trim(text)); }

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// The last line that says something besides the marker: the image's version text.
std::string golden_version(std::string_view output) {
  std::string version;
  std::size_t start = 0;
  // For "__EX_OK__\nv31\n" the loop sees the marker, "v31" and a last empty piece, and keeps
  // "v31". After a final newline `start` equals the size, where substr is still valid and gives an
  // empty view. With the marker alone the version stays empty.
  while (start <= output.size()) {
    const auto end = output.find('\n', start);
    const std::string_view line =
        base::trim(output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty() && line != kExecMarker) version = std::string(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return version;
}

CheckResult machine_check(const workspace::MachineExec& exec, const VerificationLimits& timing) {
  const std::string out =
      run(exec, "echo __EX_OK__; cat /etc/velk-golden-version 2>/dev/null", timing.golden_secs).out;
  const bool execs = contains(out, kExecMarker);
  const std::string version = golden_version(out);
  return {"machine-exec+golden", execs && workspace::image_is_current(version),
          fmt::format("execs={} golden='{}' (current from v{}; pin {})", execs, version, kLowestCurrentImage,
                      workspace::tarball_version())};
}

// A GET's status code (any status is an answer), or why no answer came.
std::expected<long, std::string> http_status(const net::HttpClient& http, const std::string& url,
                                             std::chrono::milliseconds limit) {
  net::HttpRequest request;
  request.url = url;
  request.timeout = limit;
  // A redirect's own status is the answer wanted; the probe does not go on to the address it
  // names.
  request.follow_redirects = false;
  // Only the desktop user's or the workspace's listener answers for the editor: another
  // account's is no answer.
  request.check_connection = net::loopback_distrust;
  const auto answer = http.fetch(request);
  if (!answer) return std::unexpected(answer.error());
  return answer->status;
}

CheckResult code_server_check(const net::HttpClient& http, const VerificationLimits& timing) {
  const base::PortConfig ports = base::PortConfig::load();
  // The saved host name only when it is a loopback one: an edited ports.json must not send the
  // probe to another machine.
  const auto status = http_status(http, fmt::format("http://{}:{}/", ports.loopback_host(), ports.code_server),
                                  timing.code_server_request);
  // A redirect, 401 or 404 still shows a server at work, so anything below 500 passes; 500 and
  // above, or no answer, fails.
  return {"code-server", status && *status < 500, fmt::format("http :{}", ports.code_server)};
}

// With -f curl prints nothing for an HTTP error status, so a single byte of body is proof enough
// and head cuts off the rest. The inner 5 second timeout is shorter than the default limit of 10,
// so the command normally ends by itself first.
CheckResult editor_api_check(const workspace::MachineExec& exec, const VerificationLimits& timing) {
  const Ran ran =
      run(exec, "timeout 5 curl -sf http://127.0.0.1:8821/health 2>/dev/null | head -c 1", timing.editor_api_secs);
  return {":8821-editor-api", ran.ran && !base::trim(ran.out).empty(), "extension control API"};
}

CheckResult ferrin_check(const workspace::MachineExec& exec, const VerificationLimits& timing) {
  const std::string out =
      trimmed(run(exec, "timeout 15 velk-cli ferrin user get 2>&1 | head -3", timing.ferrin_secs).out);
  const std::string lower = base::to_lower(out);
  // 2>&1 puts error messages in the output too, so text alone proves nothing: it is searched for
  // signs of a refusal. The search runs on a lower-case copy, so "Unauthorized" is caught while
  // the detail keeps the original spelling.
  const bool ok =
      !out.empty() && !contains(lower, "401") && !contains(lower, "unauthorized") && !contains(lower, "\"error\"");
  return {"velk-cli-ferrin", ok, std::string(base::utf8_prefix(out, 70))};
}

CheckResult claude_check(const workspace::MachineExec& exec, const VerificationLimits& timing) {
  const std::string out = trimmed(run(exec, "timeout 10 claude --version 2>&1 | head -1", timing.claude_secs).out);
  const std::string lower = base::to_lower(out);
  // When the program is missing, timeout itself prints a "No such file or directory" message,
  // which arrives here as non-empty output and has to be ruled out by its words.
  const bool ok = !out.empty() && !contains(lower, "not found") && !contains(lower, "no such");
  return {"claude-cli", ok, std::string(base::utf8_prefix(out, 50))};
}

std::uint32_t env_count(const workspace::MachineExec& exec, const VerificationLimits& timing) {
  const Ran ran = run(exec,
                      "grep -cE '^export (VELK_FERRIN_URL|VELK_TESSAREN_URL|VELK_TD_CONTROL_URL|VSCODE_PROXY_URI)=' "
                      "~/.bashrc 2>/dev/null",
                      timing.env_secs);
  // grep -c prints "0" when no line matches and nothing when the file cannot be read; both end as
  // 0 here, which makes env_check try the refresh.
  return parse_count(base::trim(ran.out)).value_or(0);
}

// The command prints the HOME line first, then the export names found, joined on one line. If only
// VELK_FERRIN_URL is there, the result is "VELK_TESSAREN_URL, VELK_TD_CONTROL_URL,
// VSCODE_PROXY_URI (HOME=/home/velk)" for that home. If the command could not run, all four names
// are listed, followed by empty brackets.
std::string env_missing(const workspace::MachineExec& exec, const VerificationLimits& timing) {
  const std::string out =
      run(exec, "echo HOME=$HOME; grep -oE '^export [A-Z_]+=' ~/.bashrc 2>/dev/null | sort -u | tr '\\n' ' '",
          timing.env_secs)
          .out;
  std::string missing;
  for (const std::string_view name : kExports) {
    if (contains(out, fmt::format("export {}=", name))) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  const std::string_view first_line = std::string_view(out).substr(0, out.find('\n'));
  return fmt::format("{} ({})", missing, base::trim(first_line));
}

CheckResult env_check(const workspace::MachineExec& exec, const workspace::EnvironmentRefresh& environment,
                      const VerificationLimits& timing) {
  std::uint32_t n = env_count(exec, timing);
  if (n < kExportsExpected) {
    // Must be read before the refresh, which may add the very lines it reports. The refresh's own
    // answer is only logged; the verdict rests on the second count.
    const std::string before = env_missing(exec, timing);
    const auto refreshed = environment.refresh(base::PortConfig::load());
    n = env_count(exec, timing);
    const std::string after = n < kExportsExpected ? env_missing(exec, timing) : std::string();
    base::log("[env] verify-setup: ~/.bashrc was missing [{}]; rewrote the exports ({}), now {}/4, still missing [{}]",
              before, base::debug_form(refreshed), n, after);
  }
  return {"workspace-env", n >= kExportsExpected, fmt::format("{}/4 exports in ~/.bashrc", n)};
}

CheckResult relay_check(const workspace::MachineExec& exec, const VerificationLimits& timing) {
  const std::string out =
      run(exec, "timeout 4 curl -sf http://127.0.0.1:8766/health 2>/dev/null | head -c 1", timing.relay_secs).out;
  return {"relay", !base::trim(out).empty(), "velk-bridge-cli relay :8766"};
}

CheckResult seed_check(const workspace::MachineExec& exec, const VerificationLimits& timing) {
  const std::string out =
      run(exec,
          "grep -c __tdAbSeed "
          "/usr/lib/code-server/lib/vscode/out/vs/code/browser/workbench/workbench.html 2>/dev/null",
          timing.seed_secs)
          .out;
  // grep -c prints "0" for a file without the seed, so non-empty output would not do as a test
  // here. A missing file prints nothing, which parses to no number and fails as well.
  const auto count = parse_count(base::trim(out));
  return {"workbench-seed", count && *count != 0, "trusted-domains + activity-bar seed (baked)"};
}

// Whether the agent may skip its permission prompts is the user's decision, so the row's absence
// is reported and never holds set-up back.
CheckResult bypass_check(const workspace::MachineExec& exec, const VerificationLimits& timing) {
  const std::string out = run(exec,
                              "grep -o '\"claudeCode.allowDangerouslySkipPermissions\": *true' "
                              "~/.local/share/code-server/User/settings.json 2>/dev/null | head -c 1",
                              timing.bypass_secs)
                              .out;
  const bool present = !base::trim(out).empty();
  // The second value is the verdict and stays true; the last one sets by_choice, so a reader of
  // the row can tell a real pass from a tolerated absence.
  return {"bypass-row", true, present ? kBypassSet : kBypassUnset, !present};
}

CheckResult synced_check(const workspace::MachineExec& exec, const VerificationLimits& timing) {
  const std::string out = trimmed(
      run(exec, "timeout 12 velk-cli tessaren workspace get 2>/dev/null | head -c 60", timing.synced_secs).out);
  // Rules out answers that hold no workspace: "{}" has two characters and fails, "null" is refused
  // by name, and a failed command leaves nothing because its error stream is dropped.
  return {"workspace-synced", base::utf8_length(out) >= 3 && out != "null", std::string(base::utf8_prefix(out, 40))};
}

}  // namespace

// "+12" gives 12; "", "+", "-1" and "4 x" give no number. Surrounding blanks are refused too, so
// callers trim the command's output first, which ends in a newline.
std::optional<std::uint32_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the value is at most 4294967295 before the next multiplication
    // and cannot overflow 64 bits. "4294967296" is refused at its last digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t VerificationBattery::workspace_env_count() const {
  return env_count(exec_, options_);
}

std::string VerificationBattery::workspace_env_missing() const {
  return env_missing(exec_, options_);
}

std::vector<CheckResult> VerificationBattery::verify_setup_checks(const shell::AppHandle&) const {
  const workspace::MachineExec* const exec = &exec_;
  const VerificationLimits& timing = options_;
  std::vector<CheckResult> results;
  results.reserve(10);
  // No check looks at an earlier row, so a workspace that does not answer still yields all ten
  // results.
  results.push_back(machine_check(*exec, timing));
  results.push_back(code_server_check(http_, timing));
  results.push_back(editor_api_check(*exec, timing));
  results.push_back(ferrin_check(*exec, timing));
  results.push_back(claude_check(*exec, timing));
  results.push_back(env_check(*exec, environment_, timing));
  results.push_back(relay_check(*exec, timing));
  results.push_back(seed_check(*exec, timing));
  results.push_back(bypass_check(*exec, timing));
  results.push_back(synced_check(*exec, timing));
  return results;
}

}  // namespace td::setup
