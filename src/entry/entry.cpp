#include "entry/entry.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "app/lifecycle/run.h"
#include "base/build_info.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/port_config.h"
#include "base/utf8.h"
#include "entry/browser_args.h"
#include "entry/build_modules.h"
#include "entry/environment.h"
#include "shell/app_config.h"
#include "entry/helper_runs.h"
#include "entry/meminfo.h"
#include "entry/net_owners.h"
#include "entry/pending_deletions.h"
#include "entry/second_instance.h"
#include "entry/services.h"
#include "entry/session_adoption.h"
#include "entry/setup_owners.h"
#include "entry/webview_owners.h"
#include "entry/workspace_owners.h"
#include "entry/start_args.h"
#include "net/loopback_listen.h"
#include "proxy/outward/upload_files.h"

namespace td::entry {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kSecondInstanceProbe{800};

void append_to_file(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

// The two data roots. Only absent variables are given a value; data_roots_problem() has already
// refused empty and relative ones. An empty XDG folder is an unset one, and a missing home is the
// password database's, so that nothing below is ever relative to the working directory.
void prepare_data_roots() {
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
    if (env_get(name) && env_missing_or_empty(name)) env_unset(name);
  }
  if (env_missing_or_empty("HOME")) env_set("HOME", base::home_dir().string());
  const fs::path home = base::home_dir();
  if (!env_get("APPDATA")) {
    const auto config_home = env_get("XDG_CONFIG_HOME");
    env_set("APPDATA", config_home ? *config_home : (home / ".config").string());
  }
  const auto data_home_env = env_get("XDG_DATA_HOME");
  const fs::path data_home = data_home_env ? fs::path(*data_home_env) : home / ".local" / "share";

  // The web engine starts with an empty disk cache at every start.
  std::error_code ec;
  fs::remove_all(data_home / std::string(shell::app_config().identifier) / "WebKitCache", ec);

  env_set_if_unset("LOCALAPPDATA", data_home.string());
}

// Read by JavaScriptCore and GIO inside the web engine, so they must be set before any engine code.
void configure_web_engine_environment() {
  if (!env_get("JSC_forceRAMSize")) {
    if (const auto meminfo = base::read_text_file("/proc/meminfo")) {
      if (const auto size = jsc_ram_size_from_meminfo(*meminfo)) env_set("JSC_forceRAMSize", std::to_string(*size));
    }
  }
  env_set_if_unset("JSC_useBaselineJIT", "0");
  env_set_if_unset("GIO_USE_NETWORK_MONITOR", "netlink");
}

void disable_core_dumps() {
  if (const int fd = ::open("/proc/self/coredump_filter", O_WRONLY | O_CLOEXEC); fd >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(fd, "0", 1);
    ::close(fd);
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_CORE, &limit) == 0) {
    limit.rlim_cur = 0;
  } else {
    limit = {0, RLIM_INFINITY};
  }
  ::setrlimit(RLIMIT_CORE, &limit);
}

void export_build_constants() {
  const base::BuildInfo& info = base::build_info();
  env_set("TD_BUILD_SHA", info.sha);
  env_set("TD_BUILD_DIRTY", info.dirty);
  env_set("TD_BUILD_EPOCH", info.epoch);
  env_set("TD_BUILD_STAMP", info.stamp);
  env_set("TD_BUILD_LOCAL", info.local);
  env_set("TD_APP_VERSION", info.version);
}

// Loads the ports and, unless another instance already answers on the control port, moves the
// ports this process listens on to usable ones and saves them. Returns the debugging port.
std::uint16_t resolve_ports() {
  const base::PortConfig first = base::PortConfig::load_from_disk();
  if (loopback_port_answers(first.control, kSecondInstanceProbe)) {
    fmt::print(stderr,
               "[ports] control :{} already answering - another Velk Tessaren is running; skipping port "
               "resolve/save (the singleton plugin will focus it and exit us)\n",
               first.control);
    set_second_instance_likely();
  }

  base::PortConfig ports = base::PortConfig::load_from_disk();
  if (!second_instance_likely()) {
    // Each candidate is tried by both loopback families; a failure names who holds the port.
    for (const auto& change : ports.resolve_available(net::loopback_port_trial)) {
      fmt::print(stderr, "[ports] RESOLVED (pre-webview): {} {} -> {} (old port unavailable)\n", change.name,
                 change.old_port, change.new_port);
    }
    [[maybe_unused]] const auto saved = ports.save();
  }
  return ports.cdp;
}

int run_bridge_only_mode() {
  fmt::print(stderr, "[tessaren] Starting in bridge-only mode (no WebView)\n");
  if (const auto log_path = env_get("TD_LOG_PATH")) append_to_file(*log_path, "=== Bridge-only mode ===\n");
  fmt::print(stderr, "[TD] Bridge-only mode not yet available\n");
  return 1;
}

}  // namespace

int tessaren_main(int argc, char** argv) {
  const std::vector<std::string> args = args_from_argv(argc, argv);

  // The annotate tool's clipboard helper runs in the environment it was started with.
  install_helper_run_services();
  if (const auto status = clipboard_helper_main(args)) return *status;
  // Run from a terminal by a user whose computer has no permission prompt; it needs no session.
  if (const auto status = write_helper_main(args)) return *status;

  if (ensure_desktop_session(args.size() > 1) == SessionOutcome::required) return 2;

  if (const auto problem = base::data_roots_problem()) {
    fmt::print(stderr, "[tessaren] refusing to start: {}; set it to an absolute folder or unset it\n", *problem);
    return 2;
  }
  prepare_data_roots();
  configure_web_engine_environment();
  disable_core_dumps();

  if (const auto request = wsl_install_request(args, system_temp_dir())) {
    return run_wsl_install_helper(request->folder, request->installer);
  }

  const fs::path log_path = base::setup_logging(is_companion_installer_run(args));
  export_build_constants();
  base::install_fatal_error_handler(log_path);
  env_set("TD_LOG_PATH", base::utf8_lossy(log_path.native()));

  if (maybe_handle_cli(args)) return 0;

  // Before any web view exists, so that engine data queued for deletion is gone before it opens.
  flush_pending_deletions(base::system_clock());

  const std::uint16_t cdp_port = resolve_ports();

  const std::string engine_args = browser_args_for(cdp_port);
  env_set("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", engine_args);
  set_webview_browser_args(engine_args);

  if (is_bridge_run(args)) return run_bridge_only_mode();

  install_services();
  if (const std::string missing = unavailable_modules(); !missing.empty()) {
    base::log("[app] Not available in this build: {}", missing);
  }
  if (const std::string missing = unavailable_slots(); !missing.empty()) {
    base::log("[app] Slots not available in this build: {}", missing);
  }
  if (const std::string later = pending_slots(); !later.empty()) {
    base::log("[app] Slots of parts still to come: {}", later);
  }
  // The reverse proxy's web-view hosts fetch under the turns the control API's web-view routes
  // take (install_net_owners); the launch tasks wait out the workspace's quiet window; uploads write
  // through the extension the program's one peers trust, else through the program's runner; the
  // editor's watches and the launch tasks look at its pages over the program's frame bus.
  proxy::UploadSettings upload;
  upload.peers = shared_extension_peers();
  upload.runner = {std::shared_ptr<const workspace::ManagementRunner>(), &workspace_owners().runner};
  return app::run(argc, argv,
                  {.clock = base::system_clock(),
                   .telemetry = setup_owners().telemetry,
                   .waits = workspace_owners().service_waits,
                   .runner = workspace_owners().runner,
                   .proxy = {.upload = std::make_shared<const proxy::UploadSettings>(std::move(upload)),
                             .caller_fetches = net_owners().caller_fetches,
                             .clock = &base::system_clock()},
                   .launch_quiet = workspace_owners().launch_quiet,
                   .extension_peers = workspace_owners().extension_peers,
                   .frames = program_frame_bus()});
}

}  // namespace td::entry
