#include "workspace/routes/command_routes.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/log.h"
#include "base/module_info.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/route_table.h"
#include "core/health/health.h"
#include "workspace/code_server/live_settings.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/command_forms.h"
#include "workspace/routes/scripts.h"
#include "core/workspace/exec/workspace_script.h"

namespace td::workspace {
namespace {

using nlohmann::json;
using control::RouteCall;
using control::ok_json;
using Awaitable = control::RouteAnswer;

constexpr uint64_t kDefaultExecSecs = 120;
constexpr uint64_t kMaxExecSecs = 1800;

std::string text_member(const json& body, const char* name) {
  if (!body.is_object()) return {};
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool true_member(const json& body, const char* name) {
  if (!body.is_object()) return false;
  auto it = body.find(name);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

std::string would_text(std::string_view command) {
  return fmt::format("Run in {} as velk: {}", kMachineName, base::utf8_prefix(command, 160));
}

uint64_t elapsed_ms(const base::Clock& clock, base::TimePoint since) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count());
}

Awaitable get_direct_health(RouteCall&) {
  const auto ports = base::get_runtime_ports();
  co_return ok_json({{"_hints",
                      {{"note", "Folded from the retired :8770 direct API. Prefer /health + /ports."},
                       {"related", {"/health", "/ports", "/direct/status", "/direct/command"}}}},
                     {"control_port", ports.control},
                     {"ok", true},
                     {"proxy_port", ports.proxy},
                     {"service", "tessaren-desktop"},
                     {"transport", "control-api"}});
}

Awaitable get_direct_status(RouteCall&) {
  co_return ok_json({{"_hints",
                      {{"note", "Folded from the retired :8770 direct API."},
                       {"related", {"/direct/health", "/direct/command"}}}},
                     {"cli_required",
                      {"td_build", "td_build_frontend", "td_build_rust", "td_build_status", "td_build_log",
                       "td_build_tail", "td_launch", "td_stop", "td_restart", "td_status", "td_screenshot", "td_eval",
                       "td_iframe_eval", "td_log", "td_container_exec", "td_browser_profiles", "td_open_url",
                       "td_reload_vscode"}},
                     {"ok", true},
                     {"service", "tessaren-desktop"}});
}

// POST /direct/command and POST /container-exec.
Awaitable post_container_exec(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const std::string command = text_member(*body, "command");
  if (command.empty()) co_return ok_json({{"error", "missing 'command' field"}});
  if (true_member(*body, "dry_run")) {
    co_return ok_json({{"dry_run", true}, {"ok", true}, {"runtime", "nspawn"}, {"would", would_text(command)}});
  }
  base::log("[control] container-exec via {}: {}", "nspawn", base::utf8_prefix(command, 80));
  ExecResult r = co_await wsl_exec_velk_async(command);
  if (r) {
    co_return ok_json({{"exit_code", 0}, {"ok", true}, {"runtime", "nspawn"}, {"stderr", ""}, {"stdout", *r}});
  }
  co_return ok_json({{"exit_code", nullptr}, {"ok", false}, {"runtime", "nspawn"}, {"stderr", r.error()}, {"stdout", ""}});
}

}  // namespace

// The limit of POST /workspace/exec from its timeoutSec member.
uint64_t exec_limit_secs(const json& body) {
  if (!body.is_object()) return kDefaultExecSecs;
  auto it = body.find("timeoutSec");
  if (it == body.end()) return kDefaultExecSecs;
  uint64_t secs = 0;
  if (it->is_number_unsigned()) {
    secs = it->get<uint64_t>();
  } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    secs = static_cast<uint64_t>(it->get<int64_t>());
  } else {
    return kDefaultExecSecs;
  }
  return std::clamp<uint64_t>(secs, 1, kMaxExecSecs);
}

// A container failure "exit <code>: <text>" as its exit code (null unless a 64-bit integer) and
// error text.
std::pair<json, std::string> split_exit_failure(const std::string& text) {
  if (!text.starts_with("exit ")) return {nullptr, text};
  const size_t colon = text.find(':');
  std::string_view code = base::trim(std::string_view(text).substr(5, colon == std::string::npos ? std::string::npos
                                                                                                : colon - 5));
  json exit_code = nullptr;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
  if (!code.empty() && ec == std::errc() && end == code.data() + code.size()) exit_code = value;
  const size_t sep = text.find(": ");
  return {exit_code, sep == std::string::npos ? text : text.substr(sep + 2)};
}

namespace {

Awaitable post_workspace_exec(WorkspaceCommandRoutes& routes, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const std::string command = text_member(*body, "command");
  if (base::trim(command).empty()) {
    co_return ok_json({{"_hints", {{"example", {{"command", "velk-wiki pkg install velk/foo"}, {"timeoutSec", 300}}}}},
                       {"error", "missing 'command'"},
                       {"ok", false}});
  }
  const uint64_t limit = exec_limit_secs(*body);
  if (true_member(*body, "dry_run")) {
    co_return ok_json({{"distro", kMachineName},
                       {"dry_run", true},
                       {"ok", true},
                       {"timeoutSec", limit},
                       {"would", would_text(command)}});
  }
  base::log("[control] workspace exec ({}s): {}", limit, base::utf8_prefix(command, 90));

  const auto started = routes.clock().now();
  auto through_editor = [command, limit] { return container_exec_r(command, limit); };
  RouteResult routed = co_await base::post_blocking("workspace exec", std::move(through_editor));
  if (routed.kind == RouteResult::Kind::output) {
    co_return ok_json({{"elapsedMs", elapsed_ms(routes.clock(), started)},
                       {"exitCode", 0},
                       {"ok", true},
                       {"route", "container"},
                       {"stderr", ""},
                       {"stdout", routed.text}});
  }
  if (routed.kind == RouteResult::Kind::failure) {
    auto [exit_code, error] = split_exit_failure(routed.text);
    co_return ok_json(
        {{"_hints",
          {{"note", "ok:false here means the command itself failed in the container (stderr carries the reason)."}}},
         {"elapsedMs", elapsed_ms(routes.clock(), started)},
         {"exitCode", exit_code},
         {"ok", false},
         {"route", "container"},
         {"stderr", error},
         {"stdout", ""}});
  }

  // The helper's turn is awaited inside the limit; a command that already runs ends under its own.
  auto direct = co_await base::within(routes.clock(), std::chrono::seconds(limit),
                                         wsl_exec_velk_direct_async(command));
  if (!direct) {
    co_return ok_json({{"_hints",
                        {{"note",
                          "Raise timeoutSec for slow installs. The command may still be running inside the workspace "
                          "machine; TD only stopped waiting."}}},
                       {"elapsedMs", elapsed_ms(routes.clock(), started)},
                       {"error", fmt::format("command did not finish within {}s", limit)},
                       {"ok", false},
                       {"timedOut", true},
                       {"timeoutSec", limit}});
  }
  if (*direct) {
    co_return ok_json({{"elapsedMs", elapsed_ms(routes.clock(), started)},
                       {"exitCode", 0},
                       {"ok", true},
                       {"route", "wsl"},
                       {"stderr", ""},
                       {"stdout", **direct}});
  }
  co_return ok_json({{"_hints",
                      {{"note",
                        "ok:false here means the command itself failed or the workspace was unavailable; stderr carries "
                        "the reason. 'workspace is still booting' is retryable."}}},
                     {"elapsedMs", elapsed_ms(routes.clock(), started)},
                     {"exitCode", nullptr},
                     {"ok", false},
                     {"route", "wsl"},
                     {"stderr", direct->error()},
                     {"stdout", ""}});
}

Awaitable post_vscode_settings(WorkspaceCommandRoutes& routes, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  json settings = body->is_object() && body->contains("settings") ? (*body)["settings"] : json();
  if (!settings.is_object() || settings.empty()) {
    co_return ok_json({{"_hints", {{"example", {{"settings", {{"workbench.colorTheme", "Velk Trestle"}}}}}}},
                       {"error", "missing 'settings' object"},
                       {"ok", false}});
  }
  // The patch reaches the merge program as base64 data in its environment.
  const std::string command = fmt::format(
      "echo {} | base64 -d | TD_SETTINGS_PATCH={} python3 -", base::base64_encode(scripts::vscode_settings_merge()),
      base::base64_encode(settings.dump(-1, ' ', false, json::error_handler_t::replace)));

  std::string failure;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1) co_await routes.clock().sleep_for(routes.options().merge_retry_pause);
    auto merged = co_await base::within(routes.clock(), routes.options().merge_deadline, wsl_exec_velk_async(command));
    if (!merged) {
      failure = fmt::format("vscode-settings merge exceeded its {}s deadline (the workspace helper may be stuck)",
                            std::chrono::duration_cast<std::chrono::seconds>(routes.options().merge_deadline).count());
      continue;
    }
    if (!*merged) {
      failure = merged->error();
      continue;
    }
    const std::string last = last_nonempty_line(**merged);
    json detail = json::parse(last.empty() ? std::string("{}") : last, nullptr, false);
    if (detail.is_discarded()) detail = nullptr;
    base::log("[control] vscode settings merged (attempt {}): {}", attempt,
              detail.dump(-1, ' ', false, json::error_handler_t::replace));
    auto push = routes.push()(call.app, detail, settings);
    json live = co_await std::move(push);
    co_return ok_json({{"applied", settings}, {"detail", detail}, {"live", live}, {"ok", true}});
  }
  base::log("[control] vscode settings merge FAILED after 3 tries: {}", failure);
  co_return ok_json(
      {{"_hints",
        {{"note",
          "The merge is bounded (15s) and retried 3x. A persistent failure means the workspace helper is stuck; TD's "
          "own setting is saved regardless and the caller should surface the failure to the user, not report "
          "success."}}},
       {"error", failure},
       {"ok", false}});
}

// Linux has no terminal dropdown profile; the routes stay for callers of the API.
Awaitable post_terminal_profile(RouteCall&) {
  health::ensure_terminal_profile("Velk-Workspace", "Velk-Workspace");
  co_return ok_json({{"_hints",
                      {{"note", "Not used on Linux: there is no terminal dropdown profile to manage, so this changes "
                                "nothing."},
                       {"related", {"/workspace/terminal-profile/remove", "/workspace/health"}}}},
                     {"ok", true},
                     {"updated", 0}});
}

Awaitable post_terminal_profile_remove(RouteCall&) {
  health::clean_terminal_profiles("Velk-Workspace");
  co_return ok_json({{"_hints",
                      {{"danger", "NONE. Not used on Linux: there is no terminal dropdown profile."},
                       {"note", "Not used on Linux: there is no terminal dropdown profile to remove."},
                       {"related", {"/workspace/terminal-profile"}}}},
                     {"ok", true},
                     {"removed", 0}});
}

}  // namespace

WorkspaceCommandRoutes::WorkspaceCommandRoutes(Boundaries boundaries) : WorkspaceCommandRoutes(std::move(boundaries), Options{}) {}

WorkspaceCommandRoutes::WorkspaceCommandRoutes(Boundaries boundaries, Options options)
    : boundaries_(std::move(boundaries)), options_(options) {}

void install_command_routes(WorkspaceCommandRoutes& routes) {
  control::install_route_handlers({
      {control::keys::kGetDirectHealth, &get_direct_health},
      {control::keys::kGetDirectStatus, &get_direct_status},
      {control::keys::kPostDirectCommand, &post_container_exec},
      {control::keys::kPostContainerExec, &post_container_exec},
      {control::keys::kPostWorkspaceExec, control::bind_route(&post_workspace_exec, routes)},
      {control::keys::kPostWorkspaceVscodeSettings, control::bind_route(&post_vscode_settings, routes)},
      {control::keys::kPostWorkspaceTerminalProfile, &post_terminal_profile},
      {control::keys::kPostWorkspaceTerminalProfileRemove, &post_terminal_profile_remove},
  });
}

}  // namespace td::workspace
