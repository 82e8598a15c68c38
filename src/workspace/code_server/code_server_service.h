#pragma once

// code-server inside the workspace machine: installed from the version manifest's package when it
// is missing, run by its systemd unit when systemd is the machine's first process (moving the
// machine to systemd once when it is not), otherwise held as a child of the application. Every
// call blocks; run them where blocking is fine.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/workspace/exec/code_server_probe.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/service_timing.h"


namespace td::workspace {

// The unit file of code-server (the port is the front's; code-server itself is on its socket).
std::string code_server_unit_text(uint16_t port);

// Makes code-server's socket folder ready inside the machine (as root): the work user's, entered
// only by the desktop user (this process's uid) besides, and handing it what code-server creates
// there. A machine started before its helper shared the folder is stopped once so that it boots
// with it; still without it, an error.
std::expected<void, std::string> prepare_code_server_socket(ManagementRunner& runner, const ServiceWaits& waits);

// Installs code-server when "command -v" answers NO; never when the machine's answer is anything
// else ("could not tell ... not reinstalling").
std::expected<void, std::string> ensure_code_server_installed(ManagementRunner& runner, const ServiceWaits& waits);

// yes: systemd runs code-server's unit; no: the held child should take over (systemd not PID 1).
// An error when a step of the unit path failed.
std::expected<bool, std::string> ensure_systemd_code_server_service(ManagementRunner& runner, const ServiceWaits& waits);

// The unit path, else the held child. Errors: the held child could not start, or systemd is PID 1
// but the unit never reported active (then nothing serves the editor).
std::expected<void, std::string> start_code_server(ManagementRunner& runner, const ServiceWaits& waits);
std::expected<void, std::string> start_code_server_pub(ManagementRunner& runner, const ServiceWaits& waits);

// Under systemd a unit restart; else the held child ended, strays killed and a fresh start.
std::expected<void, std::string> restart_code_server(ManagementRunner& runner, const ServiceWaits& waits);

// Masks the two units a container can never start and logs the system state.
void mask_units_that_cannot_succeed();

// The masking above as set-up's launch preparation is handed it: the program's own unless a test
// hands a stand-in.
struct UnitMasks {
  std::function<void()> mask = mask_units_that_cannot_succeed;
};

}  // namespace td::workspace
