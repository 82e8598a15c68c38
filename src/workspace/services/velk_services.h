#pragma once

// The maker's two long-running programs in the workspace: the relay of the companion bridge app
// ("velk-bridge-cli serve", 8765/8766) and the screenshot-log viewer ("velk-snapreel serve", 8820,
// installed from the maker's registry when missing). Each runs as a systemd unit when systemd is the
// machine's first process, else as a held child; one start of a service at a time. Calls block.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/service_timing.h"

namespace td::workspace {

struct VelkService {
  std::string unit;         // unit name without ".service"
  std::string description;  // the unit's Description=
  std::string command;      // what the unit and the held child run
  std::string pattern;      // pkill -f pattern of stray copies
};

const VelkService& relay_service();
const VelkService& snapreel_service();

// A systemd unit that runs as the workspace's user, restarts on every exit and is spared by the
// out-of-memory killer; code-server's unit and the maker's services differ only in these lines.
// An empty working directory leaves the line out.
std::string user_unit_text(std::string_view description, std::string_view working_directory,
                           std::string_view exec_start);

std::string velk_unit_text(const VelkService& service);

// yes: the unit runs the service; no: systemd is not PID 1 or the unit never reported active.
std::expected<bool, std::string> ensure_systemd_velk_service(const ServiceWaits& waits, const VelkService& service);

// The held fallbacks start through `runner`, and the viewer's presence check and install run on it.
std::expected<void, std::string> start_relay_held(const ManagementRunner& runner, const ServiceWaits& waits);
std::expected<void, std::string> ensure_snapreel(ManagementRunner& runner, const ServiceWaits& waits);

// The two starts as set-up is handed them: program_velk_services unless a test hands stand-ins.
struct VelkServices {
  std::function<std::expected<void, std::string>()> start_relay;
  std::function<std::expected<void, std::string>()> ensure_snapreel;
};
// The program's two starts on `waits` through `runner`, which live for the process.
inline VelkServices program_velk_services(ManagementRunner& runner, const ServiceWaits& waits) {
  return {.start_relay = [&runner, &waits] { return start_relay_held(runner, waits); },
          .ensure_snapreel = [&runner, &waits] { return workspace::ensure_snapreel(runner, waits); }};
}

}  // namespace td::workspace
