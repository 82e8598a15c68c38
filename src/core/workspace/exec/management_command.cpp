#include "core/workspace/exec/management_command.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/debug_form.h"
#include "base/dirs.h"
#include "base/host_shim.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/test_switches.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/boot_trace.h"
#include "core/workspace/exec/command_order.h"
#include "core/workspace/exec/environment_stamp.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/output_decoding.h"

namespace td::workspace {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProgram = os_text("wsl", "tessaren-workspace");
constexpr std::array<std::string_view, 3> kFailureSignatures = {"E_UNEXPECTED", "Catastrophic failure",
                                                                 "HCS_E_CONNECTION_TIMEOUT"};

bool is_workspace_command(const Args& args) { return !args.empty() && args[0] == "-d"; }

bool never_retried(const Args& args) {
  return !args.empty() && (args[0] == "--terminate" || args[0] == "--unregister" || args[0] == "--shutdown");
}

bool has_failure_signature(std::string_view message) {
  for (auto sig : kFailureSignatures) {
    if (message.find(sig) != std::string_view::npos) return true;
  }
  return false;
}

std::string join(const Args& args) { return fmt::format("{}", fmt::join(args, " ")); }

// The first line of a text, cut to at most `chars` characters.
std::string first_line_cut(std::string_view text, size_t chars) {
  return std::string(base::utf8_prefix(text.substr(0, text.find('\n')), chars));
}

using base::trim;

// TD_TEST_WSL_FAIL: a non-negative decimal number (optional "+"), trimmed; anything else is off.
std::optional<uint64_t> fault_injection_secs() {
  const auto raw = base::test_switch(base::TestSwitch::wsl_fail);
  if (!raw) return std::nullopt;
  auto text = trim(*raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// One run of the helper.
struct Attempt {
  enum class Kind { ended, timed_out, spawn_failed, stopped };
  Kind kind = Kind::ended;
  std::optional<int> exit_code;
  std::string out, err;
  std::string spawn_error;
};

Attempt injected_attempt() {
  return {.kind = Attempt::Kind::ended,
          .exit_code = injected_failure_status(),
          .out = "",
          .err = "Wsl/Service/E_UNEXPECTED (injected by TD_TEST_WSL_FAIL)",
          .spawn_error = ""};
}

Attempt run_helper(const ManagementRunner& runner, const Args& args, std::chrono::milliseconds limit,
                   std::stop_token stop = {}) {
  auto launch = runner.command();
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  auto r = base::run(launch, limit, {}, std::move(stop));
  if (!r) return {.kind = Attempt::Kind::spawn_failed, .exit_code = {}, .out = "", .err = "", .spawn_error = r.error()};
  if (r->timed_out) return {.kind = Attempt::Kind::timed_out, .exit_code = {}, .out = "", .err = "", .spawn_error = ""};
  if (r->cancelled) return {.kind = Attempt::Kind::stopped, .exit_code = {}, .out = "", .err = "", .spawn_error = ""};
  return {.kind = Attempt::Kind::ended,
          .exit_code = r->exit_code,
          .out = std::move(r->out),
          .err = std::move(r->err),
          .spawn_error = ""};
}

}  // namespace

uint64_t ManagementRunner::secs_since_boot() const {
  const auto since = boundaries_.clock.now() - boot_at();
  return since.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool ManagementRunner::injection_applies() const {
  auto n = fault_injection_secs();
  return n && secs_since_boot() < *n;
}

CodedExecResult ManagementRunner::recover(const Args& args, std::chrono::milliseconds limit, const std::string& message,
                                          bool workspace, std::stop_token stop) {
  const std::string shown_args = base::debug_form(args);
  const std::string l70 = first_line_cut(message, 70);
  const std::string l60 = first_line_cut(message, 60);
  note_failure();
  auto failed = [](std::string text) { return std::unexpected(ExecFailure{ExecFailureCode::failed, std::move(text)}); };

  if (auto command = editor_route_command(args)) {
    uint64_t secs = std::max<uint64_t>(static_cast<uint64_t>(limit.count() / 1000), 5);
    RouteResult route = boundaries_.route(*command, secs);
    if (route.kind != RouteResult::Kind::unusable) {
      bool ok = route.kind == RouteResult::Kind::output;
      base::log("[machine] {}: WSL's exec plane answered '{}', ran it through the editor route instead ({})",
                shown_args, l60, ok ? "ok" : "the command itself failed");
      if (ok) return route.text;
      return std::unexpected(ExecFailure{route.code, route.text});
    }
  }

  auto grace = boot_grace_reason();
  const Options& timing = options_;
  for (int n = 1; n <= 3; ++n) {
    auto wait = timing.retry_waits[static_cast<size_t>(n - 1)];
    base::log("[machine] {} failed on the management plane ({}); retry {}/3 in {} s{}", shown_args, l70, n,
              wait.count(), grace ? fmt::format(" ({}: observe only)", *grace) : std::string());
    pause(wait);
    if (stop.stop_requested()) return failed(fmt::format("{} (the caller stopped waiting)", message));
    Attempt a = injection_applies() ? injected_attempt() : run_helper(*this, args, limit, stop);
    switch (a.kind) {
      case Attempt::Kind::ended:
        if (a.exit_code == 0) {
          note_ok();
          base::log("[machine] {} answered on retry {}", shown_args, n);
          return decode_wsl_stdout(a.out);
        }
        note_failure();
        break;
      case Attempt::Kind::timed_out:
        note_timeout(fmt::format("wsl {} retry", shown_args));
        break;
      case Attempt::Kind::spawn_failed:
        return failed(fmt::format("{} (retry spawn failed: {})", message, a.spawn_error));
      case Attempt::Kind::stopped:
        return failed(fmt::format("{} (the caller stopped waiting)", message));
    }
  }

  const bool restart = !grace && !stop.stop_requested() && terminate_policy_allows();
  if (!restart) {
    if (workspace) distro_exec_timed_out_at("wsl -d (management plane)", unix_secs());
    return failed(fmt::format("{} (still failing after 3 retries{})", message,
                                       grace ? fmt::format("; {}, so nothing was restarted", *grace) : std::string()));
  }
  base::log(
      "[machine] {} consecutive failures over {} s and code-server not answering over HTTP: stopping {} (this machine "
      "only, nothing else on this computer)",
      fail_streak(), failure_span_secs(), kMachineName);
  base::log("[cmd] $ {}", shown_wsl_cmd(fmt::format("--terminate {}", kMachineName)));
  run_helper(*this, {"--terminate", std::string(kMachineName)}, timing.terminate_limit);
  pause(timing.terminate_pause);
  Attempt last = run_helper(*this, args, limit);
  if (last.kind == Attempt::Kind::ended && last.exit_code == 0) {
    note_ok();
    base::log("[machine] RECOVERED after terminating {}: {} succeeded", kMachineName, shown_args);
    return decode_wsl_stdout(last.out);
  }
  if (workspace) distro_exec_timed_out_at("wsl -d (management plane)", unix_secs());
  return failed(fmt::format("{} (still failing after 3 retries and a terminate of {})", message, kMachineName));
}

ManagementRunner& program_runner() {
  // The program has one root helper and one health model of its management plane, so one runner,
  // made here rather than in entry so that every caller of the exec functions, entry's owners
  // among them, runs on the same object from its first command on. Never destroyed: pool threads
  // may still run a command while the process ends.
  static auto& runner = *new ManagementRunner({
      .clock = base::system_clock(),
      .route = container_exec_r,
      .http_liveness = [] { return code_server_http_liveness(kHttpProbeLimit); },
      .refresh_environment = [] { return environment_stamp().get()->refresh(); },
  });
  return runner;
}

ManagementRunner::ManagementRunner(Boundaries boundaries) : ManagementRunner(std::move(boundaries), Options{}) {}

ManagementRunner::ManagementRunner(Boundaries boundaries, Options options)
    : boundaries_(std::move(boundaries)), options_(options) {}

base::TimePoint ManagementRunner::boot_at() const {
  std::call_once(boot_once_, [this] { boot_at_ = boundaries_.clock.now(); });
  return boot_at_;
}

base::ChildLaunch ManagementRunner::command() const {
  auto launch = base::host::wsl_std_command();
  launch.kill_grace = options_.kill_grace;
  return launch;
}

void ManagementRunner::note_ok() {
  auto& s = notes_;
  s.timeout_streak = 0;
  s.fail_streak = 0;
  s.fail_since = 0;
  if (!s.wedged.exchange(false)) return;
  base::log("[machine] WORKSPACE_HELPER_STUCK cleared: the workspace helper is answering again");
  auto refresh = boundaries_.refresh_environment;
  // Not awaited: the runner that noted the answer returns (and frees the lock) at once.
  base::spawn_blocking("env re-stamp", [refresh = std::move(refresh)] {
    auto n = refresh();
    if (n) base::log("[machine] post-wedge env re-stamp ok ({} vars)", *n);
  });
}

void ManagementRunner::note_failure() {
  auto& s = notes_;
  if (s.fail_streak.fetch_add(1) == 0) s.fail_since = unix_secs();
}

void ManagementRunner::note_timeout(std::string_view description) {
  note_failure();
  auto& s = notes_;
  uint64_t t = s.timeout_streak.fetch_add(1) + 1;
  if (t >= 3 && !s.wedged.exchange(true)) {
    base::log(
        "[machine] WORKSPACE_HELPER_STUCK declared: {} consecutive workspace helper timeouts (last: {}). The helper "
        "(sudo -n {}) is not answering; the machine itself may be fine. Suppressing non-essential helper calls; "
        "workspace health falls back to HTTP probes.",
        t, description, base::host::linux_helper_path());
  }
}

uint64_t ManagementRunner::failure_span_secs() const {
  uint64_t since = notes_.fail_since.load();
  uint64_t now = unix_secs();
  if (since == 0 || now < since) return 0;
  return now - since;
}

ManagementPlane management_plane(ManagementRunner& runner) {
  return {.wedged = [&runner] { return runner.wedged(); },
          .list_query = [&runner](std::stop_token stop) {
            return runner.run_timeout({"--list", "--quiet"}, std::chrono::seconds(4), std::move(stop));
          }};
}

std::optional<std::string> ManagementRunner::boot_grace_reason() const {
  const Options& timing = options_;
  uint64_t s = secs_since_boot();
  if (s < static_cast<uint64_t>(timing.boot_grace.count())) return fmt::format("{} s after boot", s);
  std::ifstream file(base::dirs_path_pub("update-relaunch.json"), std::ios::binary);
  if (!file) return std::nullopt;
  auto doc = nlohmann::json::parse(file, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  uint64_t at = 0;
  if (auto it = doc.find("at"); it != doc.end()) {
    if (it->is_number_unsigned()) {
      at = it->get<uint64_t>();
    }
  }
  if (at == 0) return std::nullopt;
  uint64_t now = unix_secs();
  uint64_t age = now > at ? now - at : 0;
  if (age < static_cast<uint64_t>(timing.relaunch_grace.count())) {
    return fmt::format("{} s after an update relaunch", age);
  }
  return std::nullopt;
}

bool ManagementRunner::terminate_policy_allows() {
  const Options& timing = options_;
  auto& s = notes_;
  if (s.fail_streak.load() < 3) return false;
  if (failure_span_secs() < static_cast<uint64_t>(timing.min_failure_span.count())) return false;
  if (boundaries_.http_liveness() == HttpLiveness::alive) {
    base::log("[machine] management plane failing but code-server answers over HTTP: leaving everything alone");
    return false;
  }
  uint64_t now = unix_secs();
  uint64_t last = s.last_terminate.load();
  if (last != 0 && (now > last ? now - last : 0) < static_cast<uint64_t>(timing.terminate_spacing.count())) {
    return false;
  }
  s.last_terminate = now;
  return true;
}

CodedExecResult ManagementRunner::run_coded(const Args& args, std::chrono::milliseconds limit, std::stop_token stop) {
  using Code = ExecFailureCode;
  auto failed = [](std::string text, Code code = Code::failed) {
    return std::unexpected(ExecFailure{code, std::move(text)});
  };
  if (auto answer = base::host::linux_status_answer(args, kMachineName)) return *answer;
  trace_boot_exec(join(args));
  const bool workspace = is_workspace_command(args);
  const std::string shown_args = base::debug_form(args);
  if (workspace && user_stopped()) {
    return failed(fmt::format("{} {} refused: workspace stopped by user (exec would start the workspace machine)",
                              kProgram, shown_args));
  }
  if (workspace) {
    if (auto gate = distro_exec_gate_at("wsl -d", unix_secs()); !gate) return std::unexpected(std::move(gate.error()));
  }
  const auto turn = wait_command_turn(stop);
  if (!turn) return failed(fmt::format("{} {} not started: the caller stopped waiting", kProgram, shown_args));
  if (workspace) {
    if (auto gate = distro_exec_gate_at("wsl -d", unix_secs()); !gate) return std::unexpected(std::move(gate.error()));
  }

  Attempt a;
  if (workspace && injection_applies()) {
    base::log("[machine] TD_TEST_WSL_FAIL: injecting a management-plane failure for wsl {}", shown_args);
    a = injected_attempt();
  } else {
    a = run_helper(*this, args, limit, stop);
  }
  switch (a.kind) {
    case Attempt::Kind::timed_out: {
      if (workspace) distro_exec_timed_out_at("wsl -d", unix_secs());
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      note_timeout(fmt::format("{} {} ({}s)", kProgram, shown_args, secs));
      return failed(fmt::format("{} {} timed out after {}", kProgram, shown_args, duration_form(limit)), Code::timed_out);
    }
    case Attempt::Kind::spawn_failed:
      return failed(fmt::format("{} {} spawn failed: {}", kProgram, shown_args, a.spawn_error));
    case Attempt::Kind::stopped:
      return failed(fmt::format("{} {} ended: the caller stopped waiting", kProgram, shown_args));
    case Attempt::Kind::ended:
      break;
  }
  if (workspace) distro_exec_answered_at(unix_secs());
  note_ok();
  if (a.exit_code == 0) return decode_wsl_stdout(a.out);
  std::string message = wsl_error_message(args, a.exit_code, a.out, a.err);
  if (!has_failure_signature(message) || never_retried(args)) return failed(std::move(message));
  return recover(args, limit, message, workspace, stop);
}

WslResult ManagementRunner::run_timeout(const Args& args, std::chrono::milliseconds limit, std::stop_token stop) {
  return plain(run_coded(args, limit, std::move(stop)));
}

WslResult ManagementRunner::run(const Args& args) { return run_timeout(args, kRunWslLimit); }

// Why a command with input may not run now, or nothing.
std::optional<std::string> ManagementRunner::stdin_refusal(const Args& args) const {
  const bool workspace = is_workspace_command(args);
  if (workspace && user_stopped()) return fmt::format("{} refused: workspace stopped by user", kProgram);
  if (workspace) {
    if (auto gate = distro_exec_allowed_at("wsl -d", unix_secs()); !gate) return gate.error();
  }
  return std::nullopt;
}

namespace {

WslResult stdin_run(const ManagementRunner& runner, const CommandTurn&, const Args& args, std::string input,
                    std::chrono::milliseconds limit) {
  const bool workspace = is_workspace_command(args);
  if (workspace) {
    if (auto gate = distro_exec_allowed_at("wsl -d", runner.unix_secs()); !gate) return std::unexpected(gate.error());
  }
  auto launch = runner.command();
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.stdin_data = std::move(input);
  auto child = base::Child::spawn(launch);
  if (!child) return std::unexpected(fmt::format("{} spawn failed: {}", kProgram, child.error()));
  base::WaitOptions options;
  options.time_limit = limit;
  auto r = child->wait(options);
  if (!r) return std::unexpected(fmt::format("wait: {}", r.error()));
  if (r->timed_out) {
    if (workspace) distro_exec_timed_out_at("wsl -d", runner.unix_secs());
    return std::unexpected(fmt::format("{} timed out after {}", kProgram, duration_form(limit)));
  }
  if (!r->stdin_error.empty()) return std::unexpected(fmt::format("stdin write: {}", r->stdin_error));
  if (workspace) distro_exec_answered_at(runner.unix_secs());
  if (r->exit_code == 0) return decode_wsl_stdout(r->out);
  return std::unexpected(
      fmt::format("exit {}: {}", base::debug_form(r->exit_code), trim(decode_wsl_stdout(r->err))));
}

struct HelperWrite {
  std::expected<void, std::string> result;
  bool timed_out = false;
};

HelperWrite helper_write(const ManagementRunner& runner, const Args& args, std::string bytes,
                         std::chrono::milliseconds limit) {
  auto launch = runner.command();
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.stdin_data = std::move(bytes);
  launch.stdout_mode = base::OutputMode::discard;
  auto child = base::Child::spawn(launch);
  if (!child) return {std::unexpected("spawn workspace helper: " + child.error())};
  base::WaitOptions options;
  options.time_limit = limit;
  auto ended = child->wait(options);
  if (!ended) return {std::unexpected("wait workspace helper: " + ended.error())};
  if (ended->timed_out) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return {std::unexpected(fmt::format("workspace write timed out after {}s (killed; the workspace helper may be stuck)",
                                        seconds)),
            true};
  }
  // A command that failed (a folder it may not make) usually stops reading its input too: its own
  // words say more than the broken pipe.
  if (ended->exit_code != 0) {
    const std::string code = ended->exit_code ? fmt::format("Some({})", *ended->exit_code) : std::string("None");
    return {std::unexpected(fmt::format("workspace write rc={}: {}", code, base::utf8_lossy(ended->err)))};
  }
  if (!ended->stdin_error.empty()) return {std::unexpected("write stdin: " + ended->stdin_error)};
  return {};
}

}  // namespace

std::expected<void, std::string> ManagementRunner::write_through_helper(const Args& args, std::string bytes,
                                                                        std::chrono::milliseconds limit) const {
  return helper_write(*this, args, std::move(bytes), limit).result;
}

boost::asio::awaitable<std::expected<void, std::string>> ManagementRunner::write_through_helper_async(
    Args args, std::string bytes, std::chrono::milliseconds limit) {
  if (auto refused = stdin_refusal(args)) co_return std::unexpected(std::move(*refused));
  auto run = [this, args = std::move(args), bytes = std::move(bytes), limit](const CommandTurn&) mutable {
    const bool workspace = is_workspace_command(args);
    if (workspace) {
      if (auto gate = distro_exec_allowed_at("wsl -d", unix_secs()); !gate) {
        return std::expected<void, std::string>(std::unexpected(gate.error()));
      }
    }
    HelperWrite written = helper_write(*this, args, std::move(bytes), limit);
    if (workspace) written.timed_out ? distro_exec_timed_out_at("wsl -d", unix_secs()) : distro_exec_answered_at(unix_secs());
    return written.result;
  };
  co_return co_await in_command_order("workspace file write", std::move(run));
}

WslResult ManagementRunner::run_with_stdin(const Args& args, std::string input, std::chrono::milliseconds limit) {
  if (auto refused = stdin_refusal(args)) return std::unexpected(std::move(*refused));
  const auto turn = wait_command_turn();
  return stdin_run(*this, *turn, args, std::move(input), limit);
}

boost::asio::awaitable<WslResult> ManagementRunner::run_with_stdin_async(Args args, std::string input,
                                                                         std::chrono::milliseconds limit) {
  if (auto refused = stdin_refusal(args)) co_return std::unexpected(std::move(*refused));
  auto run = [this, args = std::move(args), input = std::move(input), limit](const CommandTurn& turn) mutable {
    return stdin_run(*this, turn, args, std::move(input), limit);
  };
  co_return co_await in_command_order("workspace command with input", std::move(run));
}

std::expected<void, std::string> ManagementRunner::terminate_machine() const {
  const auto turn = wait_command_turn();
  auto launch = command();
  launch.argv.insert(launch.argv.end(), {"--terminate", std::string(kMachineName)});
  auto r = base::run(launch);
  if (!r) return std::unexpected(r.error());
  return {};
}

void ManagementRunner::forget_notes() {
  notes_.fail_streak = 0;
  notes_.fail_since = 0;
  notes_.timeout_streak = 0;
  notes_.wedged = false;
  notes_.last_terminate = 0;
}

}  // namespace td::workspace
