#include "app/lifecycle/setup_callback.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "core/ai/ai.h"
#include "app/commands/command_table.h"
#include "app/lifecycle/deep_links.h"
#include "app/lifecycle/exit_handling.h"
#include "app/lifecycle/process_state.h"
#include "app/lifecycle/reverse_proxy_task.h"
#include "app/window/main_window.h"
#include "app/window/shortcuts.h"
#include "base/build_info.h"
#include "base/log.h"
#include "base/module_info.h"
#include "base/process_stores.h"
#include "base/tasks.h"
#include "core/bridge/bridge.h"
#include "bridge/supervision/supervision.h"
#include "control/api_starters.h"
#include "core/desktop/desktop.h"
#include "core/health/health.h"
#include "proxy/dev_file_server.h"
#include "setup/setup.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "syscare/syscare.h"
#include "core/telemetry/telemetry.h"
#include "core/updater/updater.h"
#include "webview/supervision/supervision.h"
#include "core/windows/windows.h"
#include "workspace/runtime/runtime.h"
#include "workspace/runtime/workspace_health.h"

namespace td::app {

namespace asio = boost::asio;

namespace {

using Service = std::function<void(const shell::AppHandle&)>;
using EventHandler = std::function<void(const shell::AppHandle&, const nlohmann::json& payload)>;

// A service started as a task on the shared run time, never awaited.
void as_task(const Service& service, const shell::AppHandle& app) {
  asio::post(base::runtime(), [service, app] { service(app); });
}

asio::awaitable<void> sample_prompt_refresh(shell::AppHandle app, base::Clock& clock) {
  for (;;) {
    co_await clock.sleep_for(std::chrono::seconds(1800));
    const std::time_t now = std::chrono::system_clock::to_time_t(clock.wall_now());
    std::tm local{};
    localtime_r(&now, &local);
    const bool weekday = local.tm_wday >= 1 && local.tm_wday <= 5;
    if (!weekday || local.tm_hour < 7 || local.tm_hour > 18) continue;
    const ai::RemotePromptList refreshed = co_await ai::refresh_remote_sample_prompts(14400);
    if (refreshed == ai::RemotePromptList::changed) app->emit("sample-prompts-updated", nlohmann::json::object());
  }
}

asio::awaitable<void> bridge_version_title(shell::AppHandle, base::Clock& clock) {
  std::string remembered;
  for (;;) {
    // Asking the bridge app searches its ports over HTTP: blocking work, off the run time.
    auto ask = [] { return bridge::version(); };
    if (auto version = co_await base::post_blocking("bridge-version", std::move(ask));
        version && *version != remembered) {
      const std::string title = build_td_title(*version);
      // Named first: a lambda temporary inside co_await is destroyed twice by g++ 12.
      auto set_title = [title] {
        auto window = shell::Shell::instance().window("td");
        if (!window) return false;
        window->set_title(title);
        return true;
      };
      const bool applied = co_await shell::on_main_async(std::move(set_title));
      if (applied) remembered = *version;
    }
    co_await clock.sleep_for(std::chrono::seconds(30));
  }
}

void start_control_api(const shell::AppHandle& app, std::uint16_t control_port) {
  asio::post(base::runtime(), [app, control_port] {
    if (auto started = control::api_starters().get()->control_api(app, control_port); !started) {
      base::log("[app] control API: {}", started.error());
    }
  });
}

void show_main_window(const shell::AppHandle& app, base::Clock& clock, telemetry::Sender& telemetry) {
  if (auto window = shell::Shell::instance().window("td")) return window->focus();
  create_td_main_window(app, clock, telemetry);
}

}  // namespace

void run_setup(const shell::AppHandle& app, shell::DeepLinks& links, const base::PortConfig& ports,
               const RunOptions& options) {
  telemetry::first_launch(options.telemetry);
  telemetry::resume_after_restart();
  telemetry::launch_checks(options.telemetry);
  setup_deep_links(app, links, options.timing);
  shell::mark_main_thread();
  as_task(&desktop::start_launch_policy_watch, app);
  as_task(&updater::announce_update_after_relaunch, app);
  desktop::start_host_setup(app);
  desktop::start_annotate_hotkeys(app);
  check_clean_shutdown();
  base::log("[app] Setup callback entered");
  start_signal_task(app, options.timing);

  auto& shell = shell::Shell::instance();
  auto listen = [&](const std::string& event, EventHandler handler) {
    shell.listen(event, [app, handler = std::move(handler)](const shell::AppEvent& e) { handler(app, e.payload); });
  };
  listen("workspace-check-updates", &setup::on_workspace_check_updates);
  listen("workspace-apply-updates", [&waits = options.waits, &runner = options.runner](const shell::AppHandle& app,
                                                                                     const nlohmann::json& payload) {
    setup::on_workspace_apply_updates(waits, runner, app, payload);
  });
  listen("td-show-main", [&clock = options.clock, &telemetry = options.telemetry](const shell::AppHandle& app,
                                                                                 const nlohmann::json&) {
    base::log("[window] reopen requested over the control API (POST /window/show)");
    show_main_window(app, clock, telemetry);
  });
  listen("api-explorer-open", &windows::on_api_explorer_open);
  listen("tbw-open", &windows::on_tbw_open);
  listen("tbw-close", &windows::on_tbw_close);
  listen("updater-check-now", &updater::on_check_now);
  listen("tbw-chrome-toggle", &windows::on_tbw_chrome_toggle);
  listen("tbw-close", &windows::on_tbw_close_tab);
  listen("tbw-nav", &windows::on_tbw_nav);
  listen("panel-webview-fullscreen", &windows::on_panel_webview_fullscreen);
  listen("debug-zorder-probe", &windows::on_debug_zorder_probe);

  const std::string version = updater::own_update_version(std::string(base::build_info().version));
  place_shared_state(SharedState::updater_status);
  updater::start_supervisor(app, version);
  as_task([health = workspace::program_workspace_health(options.runner), frames = options.frames](
              const shell::AppHandle& app) { webview::start_reconnect_watch(app, health, frames); },
          app);
  webview::start_orphan_sweep(app);
  syscare::start(app);
  webview::start_oom_steering(app);
  as_task([frames = options.frames](const shell::AppHandle& app) { webview::start_ext_host_watch(app, frames); }, app);
  desktop::start_launcher_pins(app);
  spawn_linux_title_follows_tier(app, options.clock);
  setup::start_skills_keeper(app, options.clock);
  listen("updater-apply", &updater::on_apply);

  {
    // One runtime for the life of the process; the commands that drive the machine take it from
    // shared application state.
    static const std::shared_ptr<const workspace::WorkspaceRuntime> runtime = workspace::select_runtime(options.waits, options.runner);
    place_shared_state(SharedState::workspace_runtime);
    base::log("[app] Active workspace runtime: {}", workspace::runtime_kind_text(runtime->kind()));
    health::resume_disk_reclaim(app);
  }
  if (auto tray = desktop::install_tray(app)) {
    base::log("[app] Tray icon installed");
  } else {
    base::log("[app] Tray icon install failed: {}", tray.error());
  }
  as_task(&bridge::start_supervision, app);
  base::spawn_task("sample-prompt-refresh", sample_prompt_refresh(app, options.clock));
  as_task(&bridge::show_window_on_launch, app);
  base::spawn_task("bridge-version-title", bridge_version_title(app, options.clock));
  setup::start_launch_tasks(app, {.clock = options.clock,
                                  .waits = options.waits,
                                  .runner = options.runner,
                                  .telemetry = options.telemetry,
                                  .prev_run_unclean = prev_run_unclean(),
                                  .queries = options.machine_queries,
                                  .quiet_window = options.launch_quiet,
                                  .extension_peers = options.extension_peers,
                                  .frames = options.frames});
  // The development file server serves from its own task once bound.
  (void)proxy::start_dev_file_server(options.proxy);

  create_td_main_window(app, options.clock, options.telemetry);
  start_heartbeat(options.timing, options.clock);
  start_editor_front(app, ports.code_server, options.extension_peers, options.clock);
  start_reverse_proxy(app, ports.proxy, options.proxy, options.clock);
  start_control_api(app, ports.control);
  as_task(&health::start_workspace_watchdog, app);
  health::start_clock_watch(app);
  start_control_port_watch(app, ports.control, options.clock);
  as_task([&clock = options.clock](const shell::AppHandle& app) { setup::start_post_reboot_resume(app, clock); }, app);
  if (options.after_setup) options.after_setup(app);
}

}  // namespace td::app
