#include "app/lifecycle/run.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "app/lifecycle/app_context.h"
#include "app/lifecycle/deep_links.h"
#include "app/lifecycle/exit_handling.h"
#include "app/lifecycle/panic_hook.h"
#include "app/lifecycle/process_state.h"
#include "app/lifecycle/setup_callback.h"
#include "app/lifecycle/start_facts.h"
#include "app/window/run_parts.h"
#include "base/clock.h"
#include "base/dirs.h"
#include "base/log.h"
#include "base/port_config.h"
#include "base/process_stores.h"
#include "base/user_cache.h"
#include "control/api_starters.h"
#include "shell/app_config.h"
#include "shell/main_thread.h"
#include "shell/restart.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "webview/shell_plugins.h"

namespace td::app {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

fs::path env_dir(const char* name) {
  const char* value = std::getenv(name);
  return value ? fs::path(value) : fs::path();
}

fs::path data_home() {
  if (const char* value = std::getenv("XDG_DATA_HOME")) return value;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : ".") / ".local" / "share";
}

// Website data under the local data root; the disk cache in the folder the entry wipes at start.
fs::path web_data_dir(std::string_view app_id) {
  const fs::path root = std::getenv("LOCALAPPDATA") ? env_dir("LOCALAPPDATA") : data_home();
  return root / std::string(app_id) / "EBWebView";
}

fs::path web_cache_dir(std::string_view app_id) { return data_home() / std::string(app_id) / "WebKitCache"; }

// The context is built on a thread of its own with an 8 MiB stack, and waited for.
std::expected<AppContext, std::string> build_app_context_on_own_stack() {
  struct Job {
    std::expected<AppContext, std::string> result = std::unexpected(std::string("not built"));
  } job;
  pthread_attr_t attributes;
  pthread_t thread{};
  bool created = ::pthread_attr_init(&attributes) == 0;
  if (created) {
    created = ::pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024) == 0 &&
              ::pthread_create(
                  &thread, &attributes,
                  [](void* data) -> void* {
                    static_cast<Job*>(data)->result = build_app_context();
                    return nullptr;
                  },
                  &job) == 0;
    ::pthread_attr_destroy(&attributes);
  }
  if (!created) fatal_panic("unable to create thread with 8MiB stack");
  ::pthread_join(thread, nullptr);
  return job.result;
}

std::string current_dir() {
  std::error_code ec;
  return fs::current_path(ec).string();
}

}  // namespace

int run(int argc, char** argv, const RunOptions& options) {
  const std::vector<std::string> args(argv, argv + argc);
  const auto& config = shell::app_config();

  const std::string exe = shell::current_executable();
  base::log("[app] application builder starting ({}) pid={} exe={}", build_label(), ::getpid(),
            exe.empty() ? "<unknown>" : exe);
  mark_process_started(options.clock);
  base::scrub_user_cache_at_start();
  base::log("[app] instance pid={} args={}", ::getpid(), format_instance_args(args));
  install_panic_hook(options.clock, options.telemetry);

  const base::PortConfig ports = base::PortConfig::load_from_disk();
  base::set_runtime_ports(ports);
  base::log("[ports] PortConfig: proxy={}, control={}, cdp={}, code_server={}", ports.proxy, ports.control, ports.cdp,
            ports.code_server);

  start_identity_publisher(options.timing);
  const std::shared_ptr<const control::ApiStarters> starters = control::api_starters().get();
  if (auto started = starters->discovery_listener(); !started) {
    base::log("[app] discovery listener: {}", started.error());
  }
  log_wsl_networking();
  if (auto started = starters->direct_api_listener(ports.hostname, ports.control); !started) {
    base::log("[app] direct-API listener: {}", started.error());
  }

  auto& shell = shell::Shell::instance();
  const shell::AppHandle app = shell::make_app_shell();
  auto links = std::make_shared<shell::DeepLinks>(config.deep_link_schemes);

  const auto context = build_app_context_on_own_stack();
  if (!context) {
    std::fprintf(stderr, "[app] the generated application context failed during creation: %s\n",
                 context.error().c_str());
    end_process(101);
  }

  // Single instance first: a later start hands its arguments over and ends here.
  const fs::path config_dir = base::config_dir();
  auto instance = shell::SingleInstance::acquire(
      base::system_clock(), shell::SingleInstance::default_dir(config.identifier, config_dir), shell::SingleInstance::default_name(config_dir),
      {args, current_dir()}, [app, links, &telemetry = options.telemetry](shell::SecondStart start) {
        // The listener's thread hands the start to the main loop, which owns the windows.
        shell::post_to_main([app, links, &telemetry, start = std::move(start)] {
          on_second_start(app, *links, start, telemetry);
        });
      });
  if (!instance) {
    base::log("[single-instance] {}; this start runs without the hand-over", instance.error());
  } else if (!*instance) {
    base::log("[single-instance] handed this start over to the running instance; exiting");
    end_process(0);
  }
  links->set_launch_args(args);

  shell::ShellOptions shell_options;
  shell_options.data_dir = web_data_dir(config.identifier);
  shell_options.cache_dir = web_cache_dir(config.identifier);
  shell_options.assets = context->assets;
  if (auto ready = shell.init(shell_options); !ready) fatal_panic("error while building the application: " + ready.error());
  const std::shared_ptr<const webview::ShellPlugins> plugins = webview::shell_plugins().get();
  if (auto plugin = plugins->full_permissions()) shell.add_plugin(std::move(*plugin));
  if (auto plugin = plugins->process_failed()) shell.add_plugin(std::move(*plugin));
  const std::shared_ptr<const RunParts> parts = run_parts().get();
  shell.set_capability_check(parts->capability_check);
  shell.set_invoke_handler(parts->invoke_handler);
  shell.set_restart_args(args);

  base::log("[app] application built; entering the run loop");
  const int code = shell.run([&] { run_setup(app, *links, ports, options); },
                             [&clock = options.clock, &telemetry = options.telemetry](const shell::RunEvent& event) {
                               handle_run_event(event, clock, telemetry);
                             });
  if (instance && *instance) instance->reset();
  end_process(code);
}

}  // namespace td::app
