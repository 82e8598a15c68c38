#pragma once

// Every host program and file system care reads or runs, in one table, and its waits: the
// production values are the members' defaults, and a test hands in stand-ins (programs in its own
// folder, fixture files) and shorter waits. Commands are fixed argument lists built from these
// paths; nothing a request sends ever reaches one.

#include <chrono>
#include <string>

#include "base/clock.h"
#include "webview/eval/frame_eval.h"

namespace td::syscare {

struct HostPaths {
  std::string sudo = "/usr/bin/sudo";
  std::string env = "/usr/bin/env";
  std::string apt_get = "/usr/bin/apt-get";
  std::string dnf = "/usr/bin/dnf";
  std::string pkcon = "/usr/bin/pkcon";
  std::string df = "/usr/bin/df";
  std::string flatpak = "/usr/bin/flatpak";
  std::string gsettings = "/usr/bin/gsettings";
  std::string needrestart = "/usr/sbin/needrestart";
  std::string systemctl = "/usr/bin/systemctl";
  std::string gnome_session_quit = "/usr/bin/gnome-session-quit";
  std::string cinnamon_session_quit = "/usr/bin/cinnamon-session-quit";
  std::string qdbus = "/usr/bin/qdbus";
  std::string loginctl = "/usr/bin/loginctl";
  std::string pkill = "/usr/bin/pkill";
  std::string baobab = "/usr/bin/baobab";
  // Starts the disk-usage viewer in a session of its own, so it outlives the answer and the init
  // process reaps it.
  std::string setsid = "/usr/bin/setsid";
  std::string reboot_marker = "/var/run/reboot-required";
  std::string meminfo = "/proc/meminfo";
  std::string machines_dir = "/var/lib/machines";
  std::string apt_lists = "/var/lib/apt/lists";
  std::string system_autostart = "/etc/xdg/autostart";
  // The files whose change times tell that the package database changed, in this order.
  std::string apt_history = "/var/log/apt/history.log";
  std::string dpkg_status = "/var/lib/dpkg/status";
  std::string dnf_log = "/var/log/dnf.rpm.log";
  std::string rpm_db = "/var/lib/rpm";
  // The installed program, written into the one-shot sign-in entry when APPIMAGE is not set.
  std::string installed_program = "/usr/bin/velk-tessaren";
};

// The waits of system care.
struct CareTiming {
  std::chrono::milliseconds first_check{90'000};
  std::chrono::milliseconds loop_step{120'000};
  std::chrono::milliseconds settle{20'000};
  std::chrono::milliseconds restart_delay{400};
  std::chrono::milliseconds editor_unload_wait{3'000};
};

// What system care reads, runs and waits on: the entry makes the program's one, a test its own.
struct CareHost {
  base::Clock& clock;
  HostPaths paths{};
  CareTiming timing{};
  // The frame bus the editor's page is unloaded over before a restart or a log-out (entry/ hands
  // the program's; none: no page answers).
  webview::FrameBus frames{};
};

// The program's care host, which the entry hands in once with the routes; the launch's start of
// the checks reaches it here. None before.
const CareHost* program_care_host();
void use_care_host(const CareHost& host);

}  // namespace td::syscare
