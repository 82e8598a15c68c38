#include "app/lifecycle/setup_callback.h"

#include <chrono>
#include <ctime>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/lifecycle/async_runtime.h"
#include "app/window/deep_links.h"
#include "app/lifecycle/exit_handling.h"
#include "app/window/main_window.h"
#include "app/lifecycle/neighbours.h"
#include "app/lifecycle/reverse_proxy_task.h"
#include "app/lifecycle/setup_services.h"
#include "app/window/shortcuts.h"
#include "base/build_info.h"
#include "base/log.h"
#include "base/process_stores.h"
#include "shell/main_thread.h"
#include "shell/shell.h"

namespace td::app {

namespace asio = boost::asio;

Service unavailable_service(std::string name) {
  return [name = std::move(name)](const shell::AppHandle&) { base::log("[app] {}: {}", name, kNotAvailable); };
}

EventHandler unavailable_handler(std::string event) {
  return [event = std::move(event)](const shell::AppHandle&, const nlohmann::json&) {
    base::log("[app] {}: {}", event, kNotAvailable);
  };
}

SetupServices& setup_services() {
  static SetupServices services;
  return services;
}

namespace {

CallbackResult not_available() { return std::unexpected(std::string(kNotAvailable)); }

// A service started as a task on the shared run time, never awaited.
void as_task(const Service& service, const shell::AppHandle& app) {
  asio::post(async_runtime(), [service, app] { service(app); });
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sample_prompt_refresh(shell::AppHandle app) {
  for (;;) {
    co_await sleep_for(std::chrono::seconds(1800));
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const bool weekday = local.tm_wday >= 1 && local.tm_wday <= 5;
    if (weekday && local.tm_hour >= 7 && local.tm_hour <= 18 && setup_services().refresh_remote_sample_prompts(14400)) {
      app->emit("sample-prompts-updated", nlohmann::json::object());
    }
  }
}

asio::awaitable<void> bridge_version_title(shell::AppHandle) {
  std::string remembered;
  for (;;) {
    auto& services = setup_services();
    if (auto version = services.bridge_version(); version && *version != remembered) {
      const std::string title = build_td_title(*version);
      const bool applied = shell::on_main([&title] {
                             auto window = shell::Shell::instance().window("td");
                             if (!window) return false;
                             window->set_title(title);
                             return true;
                           }).get();
      if (applied) remembered = *version;
    }
    co_await sleep_for(std::chrono::seconds(30));
  }
}

void start_control_api(const shell::AppHandle& app, std::uint16_t control_port) {
  asio::post(async_runtime(), [app, control_port] {
    base::register_control_app(app);
    setup_services().ai_thread_workers(app);
    if (auto started = neighbours().start_control_api(app, control_port); !started) {
      base::log("[app] control API: {}", started.error());
    }
  });
}

void show_main_window(const shell::AppHandle& app) {
  if (auto& show = setup_services().show_main_window) return show(app);
  if (auto window = shell::Shell::instance().window("td")) return window->focus();
  create_td_main_window(app);
}

}  // namespace

void run_setup(const shell::AppHandle& app, shell::DeepLinks& links, const base::PortConfig& ports,
               const RunOptions& options) {
  auto& n = neighbours();
  auto& s = setup_services();
  n.telemetry_first_launch();
  n.telemetry_launch_checks();
  setup_deep_links(app, links, options.timing);
  shell::mark_main_thread();
  as_task(s.launch_policy_watch, app);
  s.register_dictate([app](bool on) {
    auto& services = setup_services();
    return services.dictate_toggle ? services.dictate_toggle(app, on) : not_available();
  });
  s.linux_front_register(app);
  as_task(s.announce_update_after_relaunch, app);
  s.register_linux_host([app](bool apply) {
    auto& services = setup_services();
    if (apply) return services.host_setup_apply ? services.host_setup_apply(app) : not_available();
    return services.host_setup_check ? services.host_setup_check() : not_available();
  });
  s.host_setup_start(app);
  s.annotate_start_hotkeys(app);
  s.register_annotate_hotkey([](std::optional<bool> value) {
    auto& services = setup_services();
    if (!value) return services.annotate_hotkey_status ? services.annotate_hotkey_status() : not_available();
    return services.annotate_hotkey_set ? services.annotate_hotkey_set(*value) : not_available();
  });
  check_clean_shutdown();
  base::log("[app] Setup callback entered");
  start_signal_task(app, options.timing);

  auto& shell = shell::Shell::instance();
  auto listen = [&](const std::string& event, EventHandler handler) {
    shell.listen(event, [app, handler = std::move(handler)](const shell::AppEvent& e) { handler(app, e.payload); });
  };
  auto page_event = [&](const std::string& event) {
    const auto found = s.event_handlers.find(event);
    listen(event, found != s.event_handlers.end() ? found->second : unavailable_handler(event));
  };
  page_event("workspace-check-updates");
  page_event("workspace-apply-updates");
  listen("td-show-main", [](const shell::AppHandle& app, const nlohmann::json&) {
    base::log("[window] reopen requested over the control API (POST /window/show)");
    show_main_window(app);
  });
  for (const char* event : {"api-explorer-open", "tbw-open", "tbw-close", "updater-check-now", "tbw-chrome-toggle"}) {
    page_event(event);
  }
  listen("tbw-close", s.tbw_close_tab);
  for (const char* event : {"tbw-nav", "panel-webview-fullscreen", "debug-zorder-probe"}) page_event(event);

  const std::string version = s.own_update_version(std::string(base::build_info().version));
  s.updater_supervisor(app, version);
  as_task(s.reconnect_watch, app);
  s.orphan_sweep(app);
  s.system_care(app);
  s.oom_steering(app);
  as_task(s.ext_host_watch, app);
  s.desktop_pins(app);
  spawn_linux_title_follows_tier(app);
  s.skills_keeper(app);
  listen("updater-apply", s.updater_apply);

  if (s.select_runtime) {
    if (auto runtime = s.select_runtime(app)) {
      base::log("[app] Active workspace runtime: {}", *runtime);
      s.disk_reclaim_resume(app);
    } else {
      base::log("[app] workspace runtime: {}", runtime.error());
    }
  } else {
    base::log("[app] workspace runtime: {}", kNotAvailable);
  }
  if (auto tray = s.install_tray ? s.install_tray(app) : std::expected<void, std::string>(std::unexpected(std::string(kNotAvailable)))) {
    base::log("[app] Tray icon installed");
  } else {
    base::log("[app] Tray icon install failed: {}", tray.error());
  }
  as_task(s.companion_supervision, app);
  spawn_task("sample-prompt-refresh", sample_prompt_refresh(app));
  as_task(s.companion_show_on_launch, app);
  spawn_task("bridge-version-title", bridge_version_title(app));
  s.launch_setup_tasks(app);
  const bool dev_server = s.dev_file_server(app);
  (void)dev_server;  // it serves from its own task once bound

  create_td_main_window(app);
  start_heartbeat(options.timing);
  start_reverse_proxy(app, ports.proxy);
  start_control_api(app, ports.control);
  as_task(s.workspace_watchdog, app);
  s.clock_watch(app);
  start_control_port_watch(app, ports.control);
  as_task(s.post_reboot_resume, app);
  if (options.after_setup) options.after_setup(app);
}

}  // namespace td::app
