#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/process_stores.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/route_keys.h"
#include "control/ui_command_bus.h"
#include "shell/app_shell.h"

// POST /window/show, /window/foreground and /window/close: the main window and the application's
// own auxiliary windows.

namespace td::control {
namespace {

using nlohmann::json;

// The auxiliary windows a caller may close; never the main window. The refusal names these five.
constexpr std::array<std::string_view, 5> kClosableLabels{"settings-window", "ports-window", "api-explorer",
                                                          "td-console", "profile-window"};
// The console's own label, accepted beside "td-console" for the same window.
constexpr std::string_view kConsoleLabel = "tbw-console";

boost::asio::awaitable<DispatchResult> post_window_show(RouteCall& call) {
  if (call.app) call.app->emit("td-show-main", json::object());
  co_return ok_json(with_hints({{"ok", true}},
                               "Shows Tessaren's main window the way the tray's Open Tessaren item does (un-hide, "
                               "recreate if needed, the setup card during first run).",
                               {"/window/foreground"}));
}

boost::asio::awaitable<DispatchResult> post_window_foreground(RouteCall& call) {
  bool found = false;
  if (call.app) {
    const auto labels = co_await call.app->window_labels_async();
    if (auto main = base::main_window_label(labels)) {
      found = true;
      // Failures of either step leave the window as it is; the caller learns only that it exists.
      (void)co_await call.app->show_window_async(*main);
      (void)co_await call.app->focus_window_async(*main);
    }
  }
  co_return ok_json(with_hints({{"foregrounded", found}, {"ok", found}},
                               "Unminimizes + focuses the TD window (Win32 force-foreground so it beats a browser). "
                               "Returns ok:false if the 'td' window was not found.",
                               {"/claude/start-auth", "/setup/run-step"}));
}

boost::asio::awaitable<DispatchResult> post_window_close(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  std::string label;
  if (body->is_object() && body->contains("label") && (*body)["label"].is_string()) {
    label = (*body)["label"].get<std::string>();
  }
  if (label != kConsoleLabel && std::ranges::find(kClosableLabels, label) == kClosableLabels.end()) {
    std::string list;
    for (auto accepted : kClosableLabels) list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", accepted);
    co_return ok_json({{"error", "label must be one of [" + list + "]"}, {"ok", false}});
  }
  if (call.app) call.app->emit("tbw-close", {{"label", label}});
  co_return ok_json({{"label", label}, {"ok", true}, {"requested", true}});
}

}  // namespace

void install_window_routes() {
  install_route_handlers({{keys::kPostWindowShow, &post_window_show},
                          {keys::kPostWindowForeground, &post_window_foreground},
                          {keys::kPostWindowClose, &post_window_close}});
}

}  // namespace td::control
