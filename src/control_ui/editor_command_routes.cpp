// The editor in the main window: any VS Code command through the editor extension, three
// activity-bar items hidden, and the editor's frame reloaded (at most once in 45 s unless forced).

#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/editor_coordination.h"
#include "base/log.h"
#include "base/tasks.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/request_readers.h"
#include "control/route_keys.h"
#include "control_ui/scripts.h"
#include "control_ui/ui_routes.h"
#include "shell/app_shell.h"
#include "shell/script_call.h"
#include "webview/eval/vscode_contexts.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/extension_ports.h"

namespace td::control::ui {
namespace {

using nlohmann::json;

boost::asio::awaitable<DispatchResult> post_vscode_command(const EditorCommandRoutes& routes, RouteCall& call) {
  auto read = co_await call.json_body();
  if (!read) co_return std::unexpected(read.error());
  const json* command = readers::member(*read, "command");
  if (!command || !command->is_string() || command->get<std::string>().empty()) {
    co_return ok_json({{"error", "command is required, e.g. {\"command\":\"antigravity.openSettings\",\"args\":[]}"},
                       {"ok", false}});
  }
  const json* args = readers::member(*read, "args");
  const json request{{"command", *command}, {"args", args ? *args : json::array()}};
  auto send = [request, &peers = routes.peers] {
    const std::uint16_t port = workspace::velk_vscode_port();
    workspace::ExtensionExchange exchange;
    exchange.method = "POST";
    exchange.port = port;
    exchange.path = "/command";
    exchange.json_body = request.dump();
    exchange.total_limit = std::chrono::seconds(20);
    return std::make_pair(port, workspace::extension_exchange(peers, exchange));
  };
  const auto [port, answer] = co_await base::post_blocking("vscode-command", send);
  if (!answer) {
    co_return ok_json({{"error", fmt::format("velk-vscode :{} did not answer: {}", port, answer.error().text)},
                       {"ok", false}});
  }
  json result = json::parse(answer->body, nullptr, false);
  if (result.is_discarded()) result = json{{"raw", answer->body}};
  base::log("[vscode] command {} via velk-vscode :{} -> {}", command->get<std::string>(), port, answer->status);
  co_return ok_json({
      {"_hints",
       {{"note",
         "Executes vscode.commands.executeCommand in the editor's extension host via velk-vscode. Any command id works "
         "(workbench.action.*, an extension's commands). The workbench must be loaded."},
        {"related", {"/reload-vscode", "/webview/frames"}}}},
      {"command", *command},
      {"ok", answer->status >= 200 && answer->status <= 299},
      {"result", result},
      {"status", answer->status},
  });
}

boost::asio::awaitable<DispatchResult> post_hide_activity_items(const EditorCommandRoutes& routes, RouteCall&) {
  auto accept = [](const std::string& value) { return value == "HIDDEN"; };
  std::string script = shell::script_call(hide_activity_items_script(), nullptr);
  const auto found =
      co_await webview::find_in_vscode_contexts(routes.frames, webview::GateContext{}, std::move(script), accept);
  co_return ok_json({
      {"_hints",
       {{"note",
         "Injects CSS hiding the Search / Source Control / Run-and-Debug activity-bar items in the code-server "
         "workbench. ok:false means no context with an .activitybar was found."},
        {"related", {"/cdp-eval", "/setup/run-step"}}}},
      {"contextIndex", found ? json(found->context) : json(nullptr)},
      {"hidden", found.has_value()},
      {"ok", found.has_value()},
  });
}

boost::asio::awaitable<DispatchResult> post_reload_vscode(RouteCall& call) {
  auto read = co_await call.json_body();
  if (!read) co_return std::unexpected(read.error());
  auto flag = [&](std::string_view name) {
    const json* value = readers::member(*read, name);
    return value && value->is_boolean() && value->get<bool>();
  };
  if (flag("dry_run")) {
    co_return ok_json({
        {"_hints",
         {{"danger", "LOW. Reloads the VS Code iframe, unsaved work in the editor may be lost."},
          {"ai_testing", "Use dry_run:true in request body for safe testing."},
          {"os_dialogs", "None."},
          {"recovery", "VS Code reloads automatically. No permanent side effects."},
          {"related", {"/container-restart", "/container-status"}}}},
        {"dry_run", true},
        {"ok", true},
        {"would", "Reload the VS Code iframe by resetting its src attribute and emitting a reload event."},
    });
  }
  // The extension host needs time to come back; a forced reload is not counted either.
  if (!flag("force") && !base::vscode_reload_permitted(45)) {
    base::log("[control] VS Code iframe reload SKIPPED (one ran <45s ago; pass force:true to override)");
    co_return ok_json({
        {"ok", true},
        {"reason",
         "a reload ran <45s ago; the extension host needs time to come back. Pass force:true to override."},
        {"skipped", true},
    });
  }
  base::log("[control] VS Code iframe reload requested");
  if (call.app) {
    call.app->eval("td", shell::script_call(reload_editor_frames_script(), nullptr), [](shell::AppShell::EvalResult) {});
    call.app->emit("reload-vscode-iframe", json::object());
  }
  co_return ok_json({{"message", "iframe reload triggered"}, {"ok", true}});
}

}  // namespace

void install_editor_command_routes(const EditorCommandRoutes& routes) {
  install_route_handlers({{keys::kPostVscodeCommand, bind_route(&post_vscode_command, routes)},
                          {keys::kPostVscodeHideActivityItems, bind_route(&post_hide_activity_items, routes)},
                          {keys::kPostReloadVscode, &post_reload_vscode}});
}

}  // namespace td::control::ui
