#include "core/workspace/exec/editor_exec.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/workspace/exec/command_forms.h"
#include "core/workspace/exec/command_order.h"
#include "core/workspace/exec/editor_wake.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/extension_ports.h"
#include "core/workspace/exec/extension_settings.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/route_trust.h"
#include "core/workspace/exec/vscode_commands.h"

namespace td::workspace {

namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using base::trim;

std::string text_member(const json& doc, const char* name) {
  auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t exit_code_member(const json& doc) {
  auto it = doc.find("exitCode");
  if (it == doc.end() || !it->is_number_integer()) return -1;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? -1 : static_cast<int64_t>(v);
  }
  return it->get<int64_t>();
}

milliseconds secs(uint64_t s) {
  constexpr uint64_t cap = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000 / 2);
  return milliseconds(static_cast<int64_t>(std::min(s, cap)) * 1000);
}

// The helper run shared by the work-user and the root exec.
struct DirectRun {
  std::string_view label;  // "workspace command" or "workspace command (root)"
  std::string_view user;   // velk or root
  std::string route_retry; // the command line the editor route runs after E_UNEXPECTED
};

// Why the helper may not run a command now, or nothing.
std::optional<std::string> direct_refusal(const ManagementRunner& runner, const DirectRun& run) {
  if (distro_boot_in_progress()) return "workspace is still booting, try again in a moment";
  if (user_stopped()) return "workspace stopped by user, start it before running workspace commands";
  if (auto gate = distro_exec_allowed_at(run.label, runner.unix_secs()); !gate) return gate.error();
  return std::nullopt;
}

RouteResult route_exec(const ExtensionSettings& s, const std::string& command, const std::string* input,
                       uint64_t limit_secs);

ExecResult direct_run(const ExtensionSettings& s, const ManagementRunner& runner, const CommandTurn&,
                      const std::string& command, const DirectRun& run, std::stop_token stop) {
  if (auto gate = distro_exec_allowed_at(run.label, runner.unix_secs()); !gate) return std::unexpected(gate.error());

  const auto limit = s.direct_exec_limit;
  auto launch = runner.command();
  launch.argv.insert(launch.argv.end(), {"-d", std::string(kMachineName), "-u", std::string(run.user), "--exec", "bash",
                                     "-lc", command});
  auto r = base::run(launch, limit, {}, std::move(stop));
  if (!r) return std::unexpected(fmt::format("wsl exec failed: {}", r.error()));
  if (r->cancelled) return std::unexpected(std::string("the caller stopped waiting for the workspace command"));
  if (r->timed_out) {
    distro_exec_timed_out_at(run.label, runner.unix_secs());
    return std::unexpected(fmt::format("the workspace did not answer within {}", duration_form(limit)));
  }
  distro_exec_answered_at(runner.unix_secs());
  std::string out = decode_wsl(r->out);
  std::string err = decode_wsl(r->err);
  if (r->exit_code == 0) return std::string(trim(out));
  std::string text(trim(err));
  if (text.empty()) text = trim(out);
  if (text.find("E_UNEXPECTED") != std::string::npos || text.find("Catastrophic failure") != std::string::npos) {
    if (auto routed = route_outcome(route_exec(s, run.route_retry, nullptr, 120))) {
      base::log("[exec] wsl.exe answered E_UNEXPECTED; ran the command through the editor route instead");
      return *routed;
    }
  }
  return std::unexpected(text);
}

ExecResult direct_exec(const ExtensionSettings& s, const ManagementRunner& runner, const std::string& command,
                       const DirectRun& run, std::stop_token stop) {
  if (auto refused = direct_refusal(runner, run)) return std::unexpected(std::move(*refused));
  const auto turn = wait_command_turn(stop);
  if (!turn) return std::unexpected(std::string("the caller stopped waiting for the workspace command"));
  return direct_run(s, runner, *turn, command, run, std::move(stop));
}

// The runner lives for the process, so the job may hold it past this frame; the settings travel
// with the job.
boost::asio::awaitable<ExecResult> direct_exec_async(ExtensionSettings s, const ManagementRunner& runner,
                                                     std::string command, DirectRun run) {
  if (auto refused = direct_refusal(runner, run)) co_return std::unexpected(std::move(*refused));
  std::string name(run.label);
  auto job = [s = std::move(s), &runner, command = std::move(command), run = std::move(run)](const CommandTurn& turn) {
    return direct_run(s, runner, turn, command, run, {});
  };
  co_return co_await in_command_order(std::move(name), std::move(job));
}

// What the editor route's answer settles for a work-user command, with the failure's code and exit
// status, or nothing when the root helper must run it.
std::optional<CodedExecResult> velk_route_coded(RouteResult r) {
  switch (r.kind) {
    case RouteResult::Kind::output:
      return CodedExecResult(std::move(r.text));
    case RouteResult::Kind::failure:
      return CodedExecResult(std::unexpected(ExecFailure{r.code, std::move(r.text), r.exit_status}));
    case RouteResult::Kind::unusable:
      break;
  }
  if (r.reason == RouteResult::Unusable::unanswered && editor_exec_ever_ok()) {
    return CodedExecResult(std::unexpected(ExecFailure{ExecFailureCode::failed, std::string(kNoFallbackText)}));
  }
  return std::nullopt;
}

std::optional<ExecResult> velk_route_answer(RouteResult r) {
  auto settled = velk_route_coded(std::move(r));
  if (!settled) return std::nullopt;
  return plain(std::move(*settled));
}

// The stdout of the route's answer to the identity command, trimmed; none when the answer was not
// one (no JSON object, no stdout text).
std::optional<std::string> routed_identity(const EditorHttpAnswer& answer) {
  if (answer.status < 200 || answer.status > 299) return std::nullopt;
  auto body = json::parse(answer.body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  auto out = body.find("stdout");
  if (out == body.end() || !out->is_string()) return std::nullopt;
  return std::string(trim(out->get_ref<const std::string&>()));
}

// Before the route's first command on a port: the route must not give another machine's
// identity. None when it gave ours or an empty one (the client already sends nothing to a listener
// the kernel does not place inside our machine); else why the command goes elsewhere. A different
// identity is another machine's, and the route is refused for the rest of the run; an unusable
// answer settles nothing, so the next command asks again.
std::optional<std::string> route_identity_refusal(const ExtensionSettings& s, uint16_t port) {
  // Straight through the helper, outside the gates and the command order: a read the route may be
  // asked for while a helper run is under way.
  // The route is the program's (every runner's default route), so it asks on the program's runner.
  auto launch = program_runner().command();
  launch.argv.insert(launch.argv.end(),
                     {"-d", std::string(kMachineName), "-u", "velk", "--exec", "bash", "-lc", kIdentityCommand});
  auto own = base::run(launch, std::chrono::seconds(15));
  if (!own || own->timed_out || own->exit_code != 0) {
    return fmt::format("our own workspace identity could not be read ({})",
                       !own ? own.error() : own->timed_out ? std::string("timed out") : trim(decode_wsl(own->err)));
  }
  const std::string ours(trim(decode_wsl(own->out)));
  if (ours.empty()) {
    // An image without an identity: the kernel's word that the listener is inside our machine
    // is all there is.
    base::log("[exec] workspace identity: none in this image; the editor route on :{} is used on the kernel's word "
              "that its listener is inside the workspace machine",
              port);
    confirm_exec_route(port);
    return std::nullopt;
  }
  const json request = {{"command", kIdentityCommand}, {"timeoutSec", 8}};
  auto answer = editor_http(s, "/exec", request, std::chrono::seconds(10));
  if (!answer) return fmt::format("the route's identity could not be asked ({})", answer.error());
  const auto routed = routed_identity(*answer);
  if (!routed) return fmt::format("velk-vscode /exec on :{} gave no usable identity answer", port);
  if (routed->empty() || *routed == ours) {
    base::log("[exec] workspace identity check OK: :{} is served by our workspace machine", port);
    confirm_exec_route(port);
    return std::nullopt;
  }
  base::log("[exec] the editor route on :{} answered the identity '{}', not our machine's '{}'", port, *routed, ours);
  distrust_exec_route(port);
  return fmt::format("velk-vscode /exec on :{} serves another machine", port);
}

}  // namespace


namespace {

// The route's run of one command; the input, when there is one, becomes its standard input.
RouteResult route_exec(const ExtensionSettings& s, const std::string& command, const std::string* input,
                       uint64_t limit_secs) {
  using Unusable = RouteResult::Unusable;
  // Another machine holds the extension's port: nothing goes there for the rest of the run.
  if (auto held = exec_route_distrusted()) {
    return RouteResult::unusable(Unusable::refused,
                                 fmt::format("velk-vscode /exec on :{} serves another machine", *held));
  }
  note_first_exec(s.clock->now());
  // A listener outside the workspace machine gets no command: the helper runs it in the machine.
  if (const uint16_t port = velk_vscode_port_with(s); extension_listener_refused(*s.peers, port)) {
    return RouteResult::unusable(Unusable::refused, untrusted_listener_text(port));
  }
  if (!editor_exec_available(s)) {
    auto wait = std::clamp(secs(limit_secs), s.route_wait_min, s.route_wait_max);
    if (!linux_wait_for_editor_route(s, wait)) return RouteResult::unusable(Unusable::unanswered, "the route did not answer");
    base::log("[exec] startup: waited for the editor route instead of the root helper: {}", base::utf8_prefix(command, 60));
  }

  json doc = {{"command", command}, {"timeoutSec", limit_secs}};
  if (input != nullptr) doc["stdin"] = *input;
  const auto head_limit = secs(limit_secs) + s.exec_head_grace;
  uint16_t port = velk_vscode_port_with(s);
  if (extension_listener_refused(*s.peers, port)) {
    return RouteResult::unusable(Unusable::refused, untrusted_listener_text(port));
  }
  if (route_identity_gate().get()->required && !exec_route_confirmed(port)) {
    if (auto refused = route_identity_refusal(s, port)) return RouteResult::unusable(Unusable::refused, *refused);
  }
  auto answer = editor_http_exchange(s, "/exec", doc, head_limit);
  if (!answer && answer.error().code == EditorHttpError::Code::transport) {
    clear_velk_vscode_port_cache();
    uint16_t again = velk_vscode_port_with(s);
    if (again != port) {
      base::log("[exec] :{} went away; retrying on the live host :{}", port, again);
      answer = editor_http_exchange(s, "/exec", doc, head_limit);
    }
  }
  // Nothing went out on that connection: the helper may run the command.
  if (!answer && answer.error().code == EditorHttpError::Code::untrusted) {
    return RouteResult::unusable(Unusable::refused, answer.error().text);
  }
  if (answer && (answer->status == 403 || answer->status == 404)) {
    set_editor_exec_ok(EditorExecVerdict{false, s.clock->now()});
    return RouteResult::unusable(Unusable::refused, fmt::format("velk-vscode /exec answered {}", answer->status));
  }
  if (!answer) {
    base::log("[exec] :{} /exec unusable ({}); the workspace helper only if the route never answered this session",
              port, answer.error().text);
    set_editor_exec_ok(EditorExecVerdict{false, s.clock->now()});
    return RouteResult::unusable(Unusable::unanswered, answer.error().text);
  }
  auto body = json::parse(answer->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return RouteResult::unusable(Unusable::unanswered, "velk-vscode /exec answered no JSON object");
  }
  std::string out = text_member(body, "stdout");
  std::string err = text_member(body, "stderr");
  int64_t code = exit_code_member(body);
  auto timed = body.find("timedOut");
  bool timed_out = timed != body.end() && timed->is_boolean() && timed->get<bool>();
  set_editor_exec_ever_ok();

  // Output at the cap was cut short by the extension. The command has run; running it again through
  // the helper could repeat its effects, so the caller gets what there is, marked.
  bool capped = out.size() >= kExecStreamCap || err.size() >= kExecStreamCap;
  if (capped) {
    base::log("[exec] :{} /exec hit the 64000-character stream cap; the command is not run again, its output is "
              "returned marked as truncated",
              port);
  }
  RouteResult result;
  if (timed_out) {
    result = RouteResult::timed_out(fmt::format("workspace command timed out after {}s", limit_secs));
  } else if (code != 0) {
    std::string text(trim(err));
    if (text.empty()) text = trim(out);
    result = RouteResult::exited(code, std::move(text));
  } else {
    if (capped) out += kTruncatedMark;
    result = RouteResult::output(std::move(out));
  }
  result.truncated = capped;
  return result;
}

}  // namespace

RouteResult RouteResult::exited(int64_t status, std::string said) {
  RouteResult r = made(Kind::failure, fmt::format("exit {}: {}", status, said));
  r.exit_status = status;
  return r;
}

RouteResult container_exec_r(const std::string& command, uint64_t limit_secs) {
  return route_exec(*extension_settings().get(), command, nullptr, limit_secs);
}

RouteResult container_exec_stdin_r(const std::string& command, const std::string& input, uint64_t limit_secs) {
  return route_exec(*extension_settings().get(), command, &input, limit_secs);
}

std::optional<ExecResult> route_outcome(RouteResult r) {
  switch (r.kind) {
    case RouteResult::Kind::output:
      return ExecResult(std::move(r.text));
    case RouteResult::Kind::failure:
      return ExecResult(std::unexpected(std::move(r.text)));
    case RouteResult::Kind::unusable:
      break;
  }
  return std::nullopt;
}

EditorRoute editor_route_with(const ExtensionSettings& settings) {
  return {.run = [&settings](const std::string& command,
                             uint64_t limit_secs) { return route_exec(settings, command, nullptr, limit_secs); },
          .available = [&settings] { return editor_exec_available(settings); }};
}

std::optional<ExecResult> container_exec(const std::string& command, uint64_t limit_secs) {
  return route_outcome(container_exec_r(command, limit_secs));
}

std::optional<CodedExecResult> container_exec_coded(const std::string& command, uint64_t limit_secs) {
  RouteResult r = container_exec_r(command, limit_secs);
  switch (r.kind) {
    case RouteResult::Kind::output:
      return CodedExecResult(std::move(r.text));
    case RouteResult::Kind::failure:
      return CodedExecResult(std::unexpected(ExecFailure{r.code, std::move(r.text)}));
    case RouteResult::Kind::unusable:
      break;
  }
  return std::nullopt;
}

ExecResult plain(CodedExecResult result) {
  if (!result) return std::unexpected(std::move(result.error().text));
  return std::move(*result);
}

ExecResult wsl_exec_velk(const std::string& command) { return wsl_exec_velk_on(program_runner(), command); }

ExecResult wsl_exec_velk_with(const ExtensionSettings& settings, const std::string& command) {
  return wsl_exec_velk_stoppable_with(settings, command, {});
}

ExecResult wsl_exec_velk_on(ManagementRunner& runner, const std::string& command) {
  return wsl_exec_velk_stoppable_on(runner, command, {});
}

ExecResult wsl_exec_velk_stoppable(const std::string& command, std::stop_token stop) {
  return wsl_exec_velk_stoppable_on(program_runner(), command, std::move(stop));
}

ExecResult wsl_exec_velk_stoppable_with(const ExtensionSettings& settings, const std::string& command,
                                        std::stop_token stop) {
  if (auto settled = velk_route_answer(route_exec(settings, command, nullptr, 600))) return std::move(*settled);
  return direct_exec(settings, program_runner(), command, {"workspace command", "velk", command}, std::move(stop));
}

ExecResult wsl_exec_velk_stoppable_on(ManagementRunner& runner, const std::string& command, std::stop_token stop) {
  if (auto settled = velk_route_answer(container_exec_r(command, 600))) return std::move(*settled);
  return wsl_exec_velk_direct_on(runner, command, std::move(stop));
}

boost::asio::awaitable<ExecResult> wsl_exec_velk_async(std::string command) {
  co_return co_await wsl_exec_velk_async_on(program_runner(), std::move(command));
}

boost::asio::awaitable<ExecResult> wsl_exec_velk_async_on(ManagementRunner& runner, std::string command) {
  auto through_route = [command] { return container_exec_r(command, 600); };
  if (auto settled = velk_route_answer(co_await base::post_blocking("workspace command", std::move(through_route)))) {
    co_return std::move(*settled);
  }
  co_return co_await wsl_exec_velk_direct_async_on(runner, std::move(command));
}

boost::asio::awaitable<ExecResult> wsl_exec_velk_async_with(const ExtensionSettings& settings, std::string command) {
  auto through_route = [&settings, command] { return route_exec(settings, command, nullptr, 600); };
  if (auto settled = velk_route_answer(co_await base::post_blocking("workspace command", std::move(through_route)))) {
    co_return std::move(*settled);
  }
  DirectRun run{"workspace command", "velk", command};
  co_return co_await direct_exec_async(settings, program_runner(), std::move(command), std::move(run));
}

boost::asio::awaitable<ExecResult> wsl_exec_velk_stdin_async(std::string command, std::string input) {
  co_return co_await wsl_exec_velk_stdin_async_on(program_runner(), std::move(command), std::move(input));
}

boost::asio::awaitable<ExecResult> wsl_exec_velk_stdin_async_on(ManagementRunner& runner, std::string command,
                                                                std::string input) {
  auto through_route = [command, input] { return container_exec_stdin_r(command, input, 600); };
  if (auto settled = velk_route_answer(co_await base::post_blocking("workspace command", std::move(through_route)))) {
    co_return std::move(*settled);
  }
  Args args{"-d", std::string(kMachineName), "-u", "velk", "--exec", "bash", "-lc", std::move(command)};
  co_return co_await runner.run_with_stdin_async(std::move(args), std::move(input), std::chrono::seconds(120));
}

ExecResult editor_exec(const std::string& command) { return wsl_exec_velk(command); }

CodedExecResult editor_exec_coded(const std::string& command) {
  return editor_exec_coded_on(program_runner(), command);
}

CodedExecResult editor_exec_coded_on(ManagementRunner& runner, const std::string& command) {
  if (auto settled = velk_route_coded(container_exec_r(command, 600))) return std::move(*settled);
  // The root helper's run answers a text alone: its failures come without a status.
  auto direct = wsl_exec_velk_direct_on(runner, command);
  if (!direct) return std::unexpected(ExecFailure{ExecFailureCode::failed, std::move(direct.error())});
  return std::move(*direct);
}

ExecResult wsl_exec_velk_direct(const std::string& command, std::stop_token stop) {
  return wsl_exec_velk_direct_on(program_runner(), command, std::move(stop));
}

ExecResult wsl_exec_velk_direct_on(const ManagementRunner& runner, const std::string& command, std::stop_token stop) {
  return direct_exec(*extension_settings().get(), runner, command, {"workspace command", "velk", command},
                     std::move(stop));
}

boost::asio::awaitable<ExecResult> wsl_exec_velk_direct_async(std::string command) {
  co_return co_await wsl_exec_velk_direct_async_on(program_runner(), std::move(command));
}

boost::asio::awaitable<ExecResult> wsl_exec_velk_direct_async_on(const ManagementRunner& runner, std::string command) {
  DirectRun run{"workspace command", "velk", command};
  co_return co_await direct_exec_async(*extension_settings().get(), runner, std::move(command), std::move(run));
}

ExecResult wsl_exec_root(const std::string& command) { return wsl_exec_root_on(program_runner(), command); }

ExecResult wsl_exec_root_on(const ManagementRunner& runner, const std::string& command) {
  const std::string through_sudo = "sudo -n bash -lc " + shell_quote(command);
  if (editor_exec_ever_ok()) {
    RouteResult r = container_exec_r(through_sudo, 120);
    if (r.kind == RouteResult::Kind::output) return std::string(trim(r.text));
    if (r.kind == RouteResult::Kind::failure) return std::unexpected(std::move(r.text));
  }
  return direct_exec(*extension_settings().get(), runner, command, {"workspace command (root)", "root", through_sudo},
                     {});
}

base::ChildLaunch silent_cmd(std::string_view program) { return base::host::std_command(program); }

ExecResult run_powershell_capture(const std::string& script) {
  auto launch = silent_cmd("powershell");
  launch.argv.insert(launch.argv.end(), {"-NoProfile", "-NonInteractive", "-Command", script});
  launch.stderr_mode = base::OutputMode::discard;
  auto r = base::run(launch);
  if (!r) return std::unexpected(fmt::format("powershell spawn: {}", r.error()));
  return std::string(trim(base::utf8_lossy(r->out)));
}

}  // namespace td::workspace
