#include "entry/modules_owners.h"

#include "entry/extension_owners.h"
#include "entry/image_owners.h"
#include "entry/setup_owners.h"
#include "entry/webview_owners.h"
#include "entry/workspace_owners.h"

#include "core/agents/agents.h"
#include "core/ai/job_state/ai_labels.h"
#include "agents/harness/dispatcher.h"
#include "agents/harness/install.h"
#include "agents/harness/memory.h"
#include "agents/harness/oracle.h"
#include "agents/harness/signin_session.h"
#include "base/clock.h"
#include "bridge/supervision/vb_linux.h"
#include "cloud/gallery.h"
#include "cloud/permissions.h"
#include "cloud/signin_probe.h"
#include "control/dock_wire.h"
#include "core/desktop/desktop.h"
#include "desktop/shell/host_setup.h"
#include "desktop/shell/launch_policy.h"
#include "desktop/shell/pins.h"
#include "desktop/shell/routes.h"
#include "desktop/shell/tray.h"
#include "desktop/shell/window_state.h"
#include "desktop/tools/hotkey.h"
#include "diagnostics/ops/extension_check.h"
#include "health/checks/catalogue.h"
#include "health/checks/clock_check.h"
#include "health/checks/doctor.h"
#include "health/checks/doctor_routes.h"
#include "core/health/health.h"
#include "updater/engine/engine.h"
#include "core/updater/updater.h"

namespace td::entry {
namespace {

// Every owner is made with new and never destroyed: tasks of the pool may still use one while the
// process's statics go away at exit.

void install_desktop_shell() {
  // The program has one start-at-login policy; made once here, never freed.
  static auto& launch_policy =
      *new desktop::parts::LaunchPolicy(desktop::parts::LaunchPolicy::bridge_app(base::system_clock()));
  // The program has one tray; made once here, never freed.
  static auto& tray = *new desktop::parts::Tray({.clock = base::system_clock(), .telemetry = setup_owners().telemetry});
  // The program prepares its host once; made once here, never freed.
  static auto& host_preparation = *new desktop::parts::HostPreparation(
      {.clock = base::system_clock()}, desktop::parts::HostPreparation::from_environment());
  // The program has one main-window geometry keeper; made once here, never freed.
  static auto& geometry = *new desktop::parts::WindowGeometry(
      desktop::parts::WindowGeometry::shell_window(base::system_clock()));
  // The tray, the main window's geometry, the host preparation, launcher pins and start at login.
  desktop::shell_parts().install({
      .start_launch_policy_watch = [](const shell::AppHandle& app) { launch_policy.start_watch(app); },
      .set_launch_on_boot_by_user = [](bool on) { launch_policy.set_by_user(on); },
      .launch_on_boot_sync = [](bool stored) { return launch_policy.sync(stored); },
      .start_host_setup = [](const shell::AppHandle& app) { host_preparation.start_host_setup(app); },
      .host_setup_apply =
          [](const shell::AppHandle& app) {
            return desktop::Answer(desktop::parts::answer_of(host_preparation.host_apply(app)));
          },
      .host_setup_check = [] { return desktop::Answer(desktop::parts::answer_of(host_preparation.host_check())); },
      .start_launcher_pins = [](const shell::AppHandle&) { desktop::parts::start_launcher_pins(); },
      .install_tray = [](const shell::AppHandle& app) { return tray.install(app); },
      .tray_host_present = desktop::parts::tray_host_present,
      .quit_app = [](const shell::AppHandle& app) { tray.quit_app(app); },
      .decide_placement = [](const shell::AppHandle& app) { return geometry.decide_placement(app); },
      .note_restore_delta = [](int width, int height) { geometry.note_restore_delta(width, height); },
      .note_window_change = [](const shell::AppHandle& app) { geometry.note_window_change(app); },
      .save_window_state = [](const shell::AppHandle& app) { geometry.save(app); },
      .start_window_state_saver = [](const shell::AppHandle& app,
                                     const std::shared_ptr<shell::Window>& window) { geometry.start_saver(app, window); },
  });
  desktop::parts::install_shell_routes();
}

void install_dock_owner() {
  // The wire to the main window's page, which alone runs the dock, the title-bar widgets and the
  // benches: their routes and the port map's widget labels send over it.
  static const auto& dock = *new control::DockWire{};
  // The program has one owner of the dock's routes; made once here, never freed.
  static const auto& dock_routes = *new control::DockRoutes{.wire = dock, .telemetry = setup_owners().telemetry};
  control::install_dock_routes(dock_routes);
}

void install_agents_owners() {
  // The agent harness answers every "/agents/..." request.
  static auto& memory = harness_memory();
  // The program has one agent sign-in; made once here, never freed.
  static auto& signin = *new agents::harness::SignIn({.clock = base::system_clock(), .memory = memory});
  agents::request_handler().install({.handle = [](std::string method, std::string path, std::string query,
                                                  net::Request request, std::shared_ptr<shell::AppShell> app) {
    return agents::harness::handle(memory, signin, std::move(method), std::move(path), std::move(query),
                                   std::move(request), std::move(app));
  }});
  // The harness's catalog's ready list feeds the tray (its sign-in verdicts reach the AI picker
  // through the delivery, entry/inject_owners.cpp).
  ai::ready_ais_source().install({.read = []() -> std::optional<ai::ReadyAis> {
    auto ready = agents::harness::ready_ais(memory);
    if (!ready) return std::nullopt;
    return ai::ReadyAis{ready->age, std::move(ready->keys)};
  }});
  // A host-app agent (the Grok Bot app) is installed through the dock and the companion bridge app.
  // The program has one host-app installer; made once here, never freed.
  static auto& host_app_installer =
      *new agents::harness::HostAppInstaller({.clock = base::system_clock(), .memory = memory});
  agents::harness::host_app_install().install(
      {.answer = [](std::shared_ptr<shell::AppShell> app, std::string machine,
                    const agents::harness::Provider& provider) {
        return host_app_installer.answer(std::move(app), std::move(machine), provider);
      }});
}

void install_health_owners() {
  // The program has one clock check, shared by the catalogue; never freed.
  static auto& clock_check = *new health::ClockCheck({.clock = base::system_clock()});
  // The program has one check catalogue, shared by the doctor; never freed.
  static auto& catalogue = *new health::CheckCatalogue({.clock_check = clock_check, .clock = base::system_clock()});
  // The program has one doctor, bound to its routes once; never freed.
  static auto& doctor = *new health::Doctor({
      .check_all = [] { return catalogue.check_all(); },
      .clock_check = clock_check,
      .clock = base::system_clock(),
      .runner = workspace_owners().runner,
  });
  // The named checks, their catalogue and the Doctor answer /diagnostics and /doctor; the launch's
  // clock watch is theirs.
  health::install_doctor_routes(catalogue, doctor);
  health::clock_watch().install({.start = [](const shell::AppHandle& app) { clock_check.start_watch(app); }});
}

void install_updater_owner() {
  // The updater's check, staging, install and supervisor, and the pages' update commands.
  // The program has one updater engine; made once here, never freed. It saves the editor over the
  // program's frame bus before an install.
  static auto& engine =
      *new updater::Updater({.clock = base::system_clock(),
                             .waits = workspace_owners().service_waits,
                             .runner = workspace_owners().runner,
                             .telemetry = setup_owners().telemetry,
                             .editor = program_editor_route(),
                             .disk_reclaim = &image_owners().disk_reclaim,
                             .frames = program_frame_bus()});
  updater::engine().install(engine.engine_parts());
}

diagnostics::ExtensionCheck& extension_check() {
  // The program has one extension check; made on first use, never freed.
  static auto& check = *new diagnostics::ExtensionCheck(
      {.clock = base::system_clock(), .list = diagnostics::ExtensionCheck::list_in_workspace});
  return check;
}

void install_cloud_owners() {
  // Set-up's cascade and its networking consent ask whether browser sign-ins reach the workspace.
  // The program has one sign-in callback probe; made once here, never freed.
  static auto& signin_probe = *new cloud::SigninCallbackProbe(
      {.clock = base::system_clock(), .run_in_workspace = workspace::container_exec_r});
  cloud::signin_probe().install({.run = [] { return signin_probe.probe(); }});
  // The bridge app's approval requests mirrored into the main window, and their closers.
  // The program has one set of permission closers; made once here, never freed.
  static auto& permission_closers = *new cloud::PermissionClosers{.clock = base::system_clock()};
  cloud::install_permission_routes(permission_closers);
  // The gallery's upstream is the workspace's registry setting, which the control module cannot read.
  // The program has one gallery; made once here, never freed.
  static auto& gallery = *new cloud::gallery::Gallery({.clock = base::system_clock()});
  cloud::gallery::install_gallery_proxy(gallery);
}

bridge::vb_linux::Installer& bridge_installer() {
  // The program has one bridge installer; made on first use, never freed.
  static auto& installer = *new bridge::vb_linux::Installer({.clock = base::system_clock()});
  return installer;
}

}  // namespace

agents::harness::Memory& harness_memory() {
  // The program has one harness memory, made on first use, never freed (a background task of the
  // harness may still use it while the process ends).
  static auto& memory = *new agents::harness::Memory{.telemetry = setup_owners().telemetry};
  return memory;
}

void install_modules_owners() {
  install_desktop_shell();
  install_dock_owner();
  install_agents_owners();
  install_health_owners();
  install_cloud_owners();
  install_updater_owner();
  (void)extension_check();
  (void)bridge_installer();
}

void start_extension_check() { extension_check().spawn(); }

desktop::parts::Hotkeys& annotate_hotkeys() {
  // The program has one set of annotate hotkeys; made on first use, never freed.
  static auto& hotkeys = *new desktop::parts::Hotkeys(base::system_clock());
  return hotkeys;
}

std::expected<std::optional<std::string>, std::string> install_bridge_latest() {
  return bridge_installer().install_latest();
}

}  // namespace td::entry
