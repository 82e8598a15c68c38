#include "workspace/services/velk_services.h"

#include <mutex>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/text.h"
#include "core/workspace/exec/boot_trace.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/services/held_children.h"
#include "workspace/services/scripts.h"
#include "workspace/services/service_signature.h"
#include "core/workspace/exec/service_timing.h"
#include "core/workspace/exec/workspace_script.h"

namespace td::workspace {
namespace {

using base::trim;

std::string root_answer(const std::string& command) {
  auto r = dexec_root(command);
  return r ? std::string(trim(*r)) : std::string();
}

// Held for a whole start of one service, so two starts of it never overlap.
std::mutex& relay_start_lock() {
  // The program has one workspace machine, so one relay service, whose starts never overlap.
  static std::mutex m;
  return m;
}

std::mutex& snapreel_start_lock() {
  // The program has one workspace machine, so one snapreel service, whose starts never overlap.
  static std::mutex m;
  return m;
}

// The held fallback both services share: keep a running child, else clear strays and start one.
std::expected<void, std::string> start_held(const ManagementRunner& runner, const ServiceWaits& timing, HeldChildSlot& slot, const VelkService& service, const std::string& name,
                                            const std::string& log_path, std::string_view started_line,
                                            std::chrono::milliseconds settle) {
  if (slot.running()) return {};
  (void)exec_in_distro({"bash", "-lc", fmt::format("pkill -f '{}' 2>/dev/null || true", service.pattern)});
  timing.pause(timing.options().after_pkill);
  auto child = spawn_held_distro_app(runner, name, service.command, log_path);
  if (!child) return std::unexpected(child.error());
  slot.put(std::move(*child));
  base::log("[machine] {}", started_line);
  timing.pause(settle);
  return {};
}

}  // namespace

const VelkService& relay_service() {
  static const VelkService s{"velk-relay",
                             "Velk Bridge relay (velk-bridge-cli serve) - the bridge VB/TD connect back to",
                             "velk-bridge-cli serve", "velk-bridge-cli serve"};
  return s;
}

const VelkService& snapreel_service() {
  static const VelkService s{"velk-snapreel", "Velk Snapreel (screenshot log viewer, port 8820)",
                             "velk-snapreel serve", "snapreel serve"};
  return s;
}

std::string user_unit_text(std::string_view description, std::string_view working_directory,
                           std::string_view exec_start) {
  const std::string directory =
      working_directory.empty() ? std::string() : fmt::format("WorkingDirectory={}\n", working_directory);
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=exec\n"
      "User=velk\n"
      "Environment=HOME=/home/velk\n"
      "{}"
      "ExecStart={}\n"
      "Restart=always\n"
      "RestartSec=2\n"
      "OOMScoreAdjust=-900\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      description, directory, exec_start);
}

std::string velk_unit_text(const VelkService& service) {
  return user_unit_text(service.description, "/home/velk", fmt::format("/bin/bash -lc 'exec {}'", service.command));
}

std::expected<bool, std::string> ensure_systemd_velk_service(const ServiceWaits& timing, const VelkService& service) {
  auto pid1 = exec_in_distro({"bash", "-lc", "ps -p 1 -o comm= 2>/dev/null"});
  if (!pid1 || trim(*pid1) != "systemd") return false;

  auto written = dexec_root(expansion_proof(script_with_values(
      scripts::velk_unit(), {{"NAME", service.unit}, {"UNIT_B64", base::base64_encode(velk_unit_text(service))}})));
  const std::string out = written ? std::string(trim(*written)) : std::string();
  base::log("[machine] unit {}.service: {}", service.unit, out);
  const bool wrote = out.find("WROTE") != std::string::npos;

  if (!wrote && root_answer(fmt::format("systemctl is-active {}.service", service.unit)) == "active") return true;

  (void)dexec_root(fmt::format("systemctl stop {}.service", service.unit));
  (void)exec_in_distro({"bash", "-lc", fmt::format("pkill -f '{}' 2>/dev/null || true", service.pattern)});
  timing.pause(timing.options().after_pkill);
  if (auto enabled = dexec_root(fmt::format("systemctl enable --now {}.service", service.unit)); !enabled) {
    return std::unexpected(enabled.error());
  }
  for (int i = 0; i < 8; ++i) {
    if (root_answer(fmt::format("systemctl is-active {}.service", service.unit)) == "active") {
      base::log("[machine] systemd {}.service active", service.unit);
      return true;
    }
    timing.pause(timing.options().unit_probe_pause);
  }
  base::log("[machine] systemd {}.service did not report active, falling back", service.unit);
  return false;
}

std::expected<void, std::string> start_relay_held(const ManagementRunner& runner, const ServiceWaits& waits) {
  trace_boot_exec("[held] start_relay_held");
  std::lock_guard start(relay_start_lock());
  auto unit = ensure_systemd_velk_service(waits, relay_service());
  if (unit && *unit) {
    relay_child().clear();
    return {};
  }
  if (!unit) base::log("[machine] velk-relay systemd path failed ({}), falling back to held child", unit.error());
  return start_held(runner, waits, relay_child(), relay_service(), "velk-bridge-cli relay", "/tmp/velk-bridge-cli-relay.log",
                    "velk-bridge-cli relay started as TD-held child (8765/8766)", waits.options().after_start);
}

std::expected<void, std::string> ensure_snapreel(ManagementRunner& runner, const ServiceWaits& waits) {
  trace_boot_exec("[held] ensure_snapreel");
  std::lock_guard start(snapreel_start_lock());
  auto present = dexec_on(runner, "command -v velk-snapreel >/dev/null 2>&1 && echo YES || echo NO");
  if (!present || present->find("YES") == std::string::npos) {
    base::log("[machine] velk-snapreel not installed, velk-wiki pkg install velk/velk-snapreel…");
    // The exec layer's own limit bounds the install; its time-out reads as the install's.
    auto installed = dexec_coded_on(runner,
        "velk-wiki pkg install velk/velk-snapreel >/dev/null 2>&1; command -v velk-snapreel && echo INSTALLED || echo "
        "FAILED");
    if (!installed) {
      if (installed.error().code == ExecFailureCode::timed_out) {
        return std::unexpected(std::string("velk-snapreel registry install timed out"));
      }
      return std::unexpected(fmt::format("velk-snapreel registry install failed: {}", installed.error().text));
    }
    if (installed->find("INSTALLED") == std::string::npos) {
      return std::unexpected(fmt::format("velk-snapreel registry install failed: {}", trim(*installed)));
    }
    base::log("[machine] velk-snapreel installed (registry)");
  }

  auto unit = ensure_systemd_velk_service(waits, snapreel_service());
  if (unit && *unit) {
    snapreel_child().clear();
    if (auto signed_ = assert_service_signature(waits, "velk-snapreel", 8820, "/health", {}); !signed_) {
      base::log("[machine] snapreel attach warning: {}", signed_.error());
    }
    return {};
  }
  if (!unit) base::log("[machine] velk-snapreel systemd path failed ({}), falling back to held child", unit.error());
  return start_held(runner, waits, snapreel_child(), snapreel_service(), "velk-snapreel", "/tmp/snapreel.log",
                    "velk-snapreel started as TD-held child (8820)", waits.options().after_viewer_start);
}

}  // namespace td::workspace
