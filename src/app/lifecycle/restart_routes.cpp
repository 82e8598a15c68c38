#include "app/lifecycle/restart_routes.h"

#include <string>

#include <nlohmann/json.hpp>

#include "app/lifecycle/relaunch.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/request_readers.h"
#include "control/route_keys.h"

namespace td::app {
namespace {

// The answer leaves first; the relaunch thread waits this long before it acts.
constexpr int kRestartDelayMs = 600;

boost::asio::awaitable<control::DispatchResult> post_app_restart(Relaunch& relaunch, control::RouteCall& call) {
  const std::string thread =
      control::readers::header_text(call.request.header("x-velk-ai-thread")).value_or("");
  if (call.app) {
    relaunch.start(call.app, "[exit] control API POST /app/restart" +
                                 (thread.empty() ? std::string() : " by thread " + thread) + ": kill + respawn");
  }
  co_return control::ok_json(control::with_hints(
      {{"ok", true}, {"restarting_in_ms", kRestartDelayMs}},
      "Kills + respawns the TD binary in ~600ms. The response is sent before the restart. On relaunch the setup "
      "backstop runs.",
      {"/window/foreground", "/setup/virgin-reset", "/health"}));
}

boost::asio::awaitable<control::DispatchResult> post_app_relaunch_frontend(Relaunch& relaunch, control::RouteCall& call) {
  if (call.app) relaunch.start(call.app, "[exit] control API POST /app/relaunch-frontend: kill + respawn");
  co_return control::ok_json(control::with_hints(
      {{"ok", true}, {"relaunching_in_ms", kRestartDelayMs}},
      "Relaunches the TD GUI in ~600ms (kill+respawn). Only works while the GUI is responsive (this very endpoint "
      "lives in the GUI process).",
      {"/app/restart", "/window/foreground", "/health"}));
}

}  // namespace

void install_restart_routes(Relaunch& relaunch) {
  control::install_route_handlers(
      {{control::keys::kPostAppRestart, control::bind_route(&post_app_restart, relaunch)},
       {control::keys::kPostAppRelaunchFrontend, control::bind_route(&post_app_relaunch_frontend, relaunch)}});
}

}  // namespace td::app
