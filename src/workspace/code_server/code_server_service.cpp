/*
 * Brings code-server up in the workspace machine, either as a systemd unit or as a child held by
 * this process, and also installs and restarts it. start_code_server first runs systemd_unit_path,
 * which prepares the socket folder, writes the unit, moves the machine to systemd if needed and
 * starts the unit. The UnitPath it gets back decides whether a held child is spawned instead. Both
 * routes listen on the same Unix socket, so its folder is prepared before either starts. The held
 * process sits in the shared code_server_child() slot, which is cleared when systemd has taken
 * over.
 */
#include "workspace/code_server/code_server_service.h"

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/debug_form.h"
#include "base/editor_coordination.h"
#include "base/log.h"
#include "base/text.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "workspace/code_server/code_server_package.h"
#include "workspace/code_server/scripts.h"
#include "core/workspace/exec/code_server_probe.h"
#include "core/workspace/exec/boot_trace.h"
#include "core/workspace/exec/command_forms.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/output_decoding.h"
#include "workspace/image/image_source.h"
#include "workspace/network/host_alias.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/services/held_children.h"
#include "core/workspace/exec/service_timing.h"
#include "workspace/services/velk_services.h"
#include "core/workspace/exec/workspace_script.h"

namespace td::workspace {
namespace {

using base::trim;

// The empty header in `comm=` makes ps print just the command name, so the trimmed output can be
// compared whole with "systemd".
constexpr std::string_view kPid1 = "ps -p 1 -o comm= 2>/dev/null";

// How the unit path ended, finer than its yes/no: start_code_server tells a machine without
// systemd (held child) from a unit that systemd never brought up (nothing to fall back to).
enum class UnitPath { managed, not_pid1, inactive };

// False means either another PID 1 or a question that got no answer. Callers that branch on it
// therefore treat an unreachable machine like one without systemd.
bool pid1_is_systemd() {
  auto r = exec_in_distro({"bash", "-lc", std::string(kPid1)});
  return r && trim(*r) == "systemd";
}

// A failed call becomes an empty string, which the check after the terminate counts as "not
// systemd".
std::string pid1_answer() {
  auto r = exec_in_distro({"bash", "-lc", std::string(kPid1)});
  return r ? std::string(trim(*r)) : std::string();
}

// Errors collapse to an empty string. That suits the `is-active` checks below, where anything but
// "active" means no.
std::string root_answer(const std::string& command) {
  auto r = dexec_root(command);
  return r ? std::string(trim(*r)) : std::string();
}

// One install as root through the helper with the services' long limit; logs what happened.
void install_systemd_once(const ManagementRunner& runner, const ServiceWaits& waits) {
  base::ChildLaunch launch = runner.command();
  // A failing `apt-get update` does not end the script despite `set -e`, because it stands left of
  // `&&`. The closing `command -v systemctl` then sets the exit code, which is non-zero as long as
  // systemctl is missing.
  launch.argv.insert(launch.argv.end(),
                     {"-d", std::string(kMachineName), "-u", "root", "--", "bash", "-lc",
                      "set -e; export DEBIAN_FRONTEND=noninteractive; chmod 1777 /tmp || true; apt-get update -y && "
                      "apt-get install -y systemd systemd-sysv; command -v systemctl"});
  auto r = base::run(launch, waits.options().install_limit);
  if (!r || r->timed_out) {
    base::log("[machine] systemd install timed out/failed, staying on held-child");
  } else if (r->exit_code != 0) {
    base::log("[machine] systemd install exit {}: {}", base::debug_form(r->exit_code), trim(decode_wsl_stdout(r->err)));
  } else {
    base::log("[machine] systemd installed");
  }
}

// The error side means a step failed or got no answer, while `not_pid1` and `inactive` are regular
// results the caller chooses by. The order matters: configuration, socket folder and unit are all
// in place before the machine may be stopped, so the next boot finds them.
std::expected<UnitPath, std::string> systemd_unit_path(ManagementRunner& runner, const ServiceWaits& timing) {
  const uint16_t port = resolved_code_server_port();

  (void)dexec_root(expansion_proof(scripts::wsl_conf()));
  // This may itself stop the machine once, so it comes before the PID 1 question. On an error no
  // unit is written that would listen in a folder that is not ready.
  if (auto socket = prepare_code_server_socket(runner, timing); !socket) return std::unexpected(socket.error());

  // The unit text travels as base64, so its quotes and line breaks need no escaping inside the
  // script.
  auto written = dexec_root(expansion_proof(script_with_values(
      scripts::code_server_unit(), {{"UNIT_B64", base::base64_encode(code_server_unit_text(port))}})));
  if (!written) return std::unexpected(written.error());
  // Remembered until the end of the function: a rewritten unit forces a restart even when
  // code-server is answering.
  const bool changed = written->find("UNIT_CHANGED") != std::string::npos;

  // The command echoes NO instead of failing, yet a call without an answer also leads to the
  // install attempt. Its outcome is not checked here; the PID 1 question below decides how to go
  // on.
  auto has_systemctl = exec_in_distro({"bash", "-lc", "command -v systemctl >/dev/null 2>&1 && echo YES || echo NO"});
  if (!has_systemctl || trim(*has_systemctl) != "YES") {
    base::log("[machine] systemd not installed in '{}', apt installing (one-time)", kMachineName);
    install_systemd_once(runner, timing);
  }

  // Only an answer moves the machine to systemd: stopping it because a question went unanswered
  // would end everything running in it for nothing.
  auto asked = exec_in_distro({"bash", "-lc", std::string(kPid1)});
  if (!asked) return std::unexpected(fmt::format("could not ask the workspace for its PID 1 ({})", asked.error()));
  if (std::string pid1(trim(*asked)); pid1 != "systemd") {
    base::log("[machine] systemd not yet PID1 in '{}', stopping the machine so it boots with systemd (this machine "
              "only)",
              kMachineName);
    (void)runner.run({"--terminate", std::string(kMachineName)});
    // The terminate's own result is dropped. The first command after this pause boots the machine
    // again, and the loop below waits for that boot to finish.
    timing.pause(timing.options().after_terminate);
    for (int i = 0; i < 10; ++i) {
      // `is-system-running` exits non-zero for every state but "running", hence `|| true` to keep
      // its output. "degraded" also ends the wait, since it means that the boot is over and some
      // unit failed. Using up all ten tries is no error, because PID 1 is asked afresh afterwards.
      auto state = exec_in_distro({"bash", "-lc", "systemctl is-system-running 2>/dev/null || true"});
      std::string_view s = state ? trim(*state) : std::string_view();
      if (s == "running" || s == "degraded") break;
      timing.pause(timing.options().system_probe_pause);
    }
    pid1 = pid1_answer();
    base::log("[machine] post-terminate PID1='{}' systemd_pid1={}", pid1, pid1 == "systemd");
    if (pid1 != "systemd") {
      base::log("[machine] systemd not PID1 (got '{}'), code-server stays TD-held this session, systemd takes over "
                "after next workspace machine start",
                pid1);
      // The unit file stays written, so a later start that finds systemd as PID 1 can use it.
      return UnitPath::not_pid1;
    }
  }

  // A missing alias is logged and does not stop the editor from starting.
  if (auto alias = init_host_internal_alias(); !alias) {
    base::log("[machine] velk-host alias not written: {}", alias.error());
  }
  mask_units_that_cannot_succeed();

  // A probe without an answer counts as not alive, which leads to a start rather than to leaving
  // things as they are.
  const bool was_alive = code_server_alive(timing.options().http_probe_limit).value_or(false);
  // All three conditions are needed to spare the running editor. If something answers but the unit
  // is inactive, for example because a held child is serving, the unit still has to be started.
  if (!changed && was_alive && root_answer("systemctl is-active code-server.service") == "active") {
    base::log("[machine] code-server already active + answering, leaving it alone (no restart, no editor reload)");
    return UnitPath::managed;
  }

  // The reload makes systemd read the rewritten unit. The explicit stop is needed because `enable
  // --now` leaves an already active unit running with its old command line.
  base::log("[cmd] $ {}", shown_root_exec("systemctl daemon-reload && systemctl enable --now code-server.service"));
  (void)dexec_root("systemctl daemon-reload");
  (void)dexec_root("systemctl stop code-server.service");
  // Noted just when something was answering before, as otherwise no running editor was
  // interrupted.
  if (was_alive) base::note_code_server_restart(changed ? "its unit was rewritten" : "its unit was started again");
  if (auto enabled = dexec_root("systemctl enable --now code-server.service"); !enabled) {
    return std::unexpected(enabled.error());
  }
  bool active = false;
  // Up to eight probes with a pause before each but the first: a unit that is active on the third
  // probe costs two pauses, and a unit that never comes up costs seven.
  for (int i = 0; i < 8 && !active; ++i) {
    if (i > 0) timing.pause(timing.options().unit_probe_pause);
    active = root_answer("systemctl is-active code-server.service") == "active";
  }
  base::log("[machine] systemd code-server.service active={}", active);
  return active ? UnitPath::managed : UnitPath::inactive;
}

}  // namespace

// The port parameter is unnamed because the text does not depend on it: every port gives the same
// unit. The options here and those of the held child in start_code_server have to agree, since
// either process may serve the same socket.
std::string code_server_unit_text(uint16_t) {
  // The socket in place of "--bind-addr 127.0.0.1:<port>": code-server answers whoever reaches it,
  // so only the program's front, which judges who connects, listens on the editor port.
  return user_unit_text("Velk code-server (Tessaren Desktop workspace editor)", {},
                        fmt::format("/usr/bin/code-server --socket {} --socket-mode 660 --auth none --disable-telemetry "
                                    "--disable-update-check /home/velk",
                                    kCodeServerSocketInMachine));
}

namespace {

// `not_shared` is the one failure that booting the machine again may cure, so it is kept apart
// from the error strings.
enum class SocketFolder { ready, not_shared };

std::expected<SocketFolder, std::string> socket_folder_once() {
  // The Python program arrives on stdin (`python3 -`) and is base64-encoded to survive the shell's
  // quoting. TD_EDITOR_UID is set for that one process and carries the uid of this application.
  const std::string command = fmt::format("echo {} | base64 -d | TD_EDITOR_UID={} python3 -",
                                          base::base64_encode(scripts::editor_socket()), ::getuid());
  auto r = dexec_root(command);
  if (!r) return std::unexpected(fmt::format("could not prepare code-server's socket folder ({})", r.error()));
  // With exceptions turned off, text that is not JSON gives a discarded value. That is not an
  // object either, so it ends in the error below instead of a throw. Taking the last non-empty
  // line skips anything printed before the answer.
  const auto answer = nlohmann::json::parse(last_nonempty_line(*r), nullptr, false);
  if (!answer.is_object()) {
    return std::unexpected(fmt::format("could not prepare code-server's socket folder (answer: {})",
                                       base::debug_form(last_nonempty_line(*r))));
  }
  if (answer.value("ok", false) == true) return SocketFolder::ready;
  // `contains` must come first, because `[]` on a const object requires the key to exist. An
  // answer of ok=false with bound=false gives `not_shared`, while ok=false without `bound` becomes
  // an error carrying the script's own reason.
  if (answer.contains("bound") && answer["bound"] == false) return SocketFolder::not_shared;
  return std::unexpected(fmt::format("could not prepare code-server's socket folder ({})",
                                     answer.value("error", std::string("no reason given"))));
}

}  // namespace

// Tries at most twice with one terminate in between, so a machine that cannot share the folder is
// not stopped over and over within a call. An error on the first try returns at once, without
// stopping the machine.
std::expected<void, std::string> prepare_code_server_socket(ManagementRunner& runner, const ServiceWaits& waits) {
  auto first = socket_folder_once();
  if (!first) return std::unexpected(first.error());
  if (*first == SocketFolder::ready) return {};
  base::log("[machine] '{}' does not share the editor's socket folder with this computer yet (it was started before "
            "its helper did so): stopping the machine so it boots with it (this machine only)",
            kMachineName);
  (void)runner.run({"--terminate", std::string(kMachineName)});
  waits.pause(waits.options().after_terminate);
  auto second = socket_folder_once();
  if (!second) return std::unexpected(second.error());
  if (*second == SocketFolder::ready) return {};
  return std::unexpected(std::string(
      "the workspace machine does not share the editor's socket folder with this computer (its root helper is older "
      "than this program; the host preparation installs the current one)"));
}

std::expected<void, std::string> ensure_code_server_installed(ManagementRunner& runner, const ServiceWaits& waits) {
  // NO is echoed with a zero exit status, which keeps "not installed" apart from a call that
  // failed.
  auto check = exec_in_distro({"bash", "-lc", "command -v code-server >/dev/null 2>&1 && echo YES || echo NO"});
  if (!check) {
    return std::unexpected(
        fmt::format("the workspace did not answer the code-server check ({}); not reinstalling", check.error()));
  }
  // A login shell may print other text first, so the last non-empty line is taken as the answer.
  const std::string answer = last_nonempty_line(*check);
  if (answer == "YES") return {};
  if (answer != "NO") {
    return std::unexpected(fmt::format("could not tell whether code-server is installed (answer: {}); not reinstalling",
                                       base::debug_form(answer)));
  }
  base::log("[machine] code-server not found in the workspace machine, installing");
  // The package named by the version manifest, checked before dpkg sees it; never a script
  // piped from the network into a shell.
  auto manifest = fetch_cs_manifest();
  if (!manifest) return std::unexpected(std::string("code-server install: the version manifest could not be fetched"));
  // The processor type selects the package. Both ways this can fail end before anything is changed
  // in the machine.
  auto package = package_from_manifest(*manifest, host_is_arm64());
  if (!package) {
    return std::unexpected(std::string(package.error() == ManifestProblem::no_package_for_host
                                           ? "code-server install: the version manifest has no package for arm64"
                                           : "code-server install: the version manifest is not usable"));
  }
  return install_code_server_package(runner, *package, waits.options().install_limit);
}

// Folds three outcomes into two: `inactive` reads as false just like `not_pid1`. start_code_server
// calls systemd_unit_path directly because it needs the difference.
std::expected<bool, std::string> ensure_systemd_code_server_service(ManagementRunner& runner, const ServiceWaits& waits) {
  auto path = systemd_unit_path(runner, waits);
  if (!path) return std::unexpected(path.error());
  return *path == UnitPath::managed;
}

std::expected<void, std::string> start_code_server(ManagementRunner& runner, const ServiceWaits& timing) {
  trace_boot_exec("[held] start_code_server");
  const uint16_t port = resolved_code_server_port();

  auto path = systemd_unit_path(runner, timing);
  if (!path) {
    // A failed unit path is not the end: as long as systemd is not PID 1, the held child below is
    // still tried.
    base::log("[machine] systemd code-server setup failed ({}), using held-child fallback", path.error());
  } else if (*path == UnitPath::managed) {
    // The unit now serves the socket, so a child left from an earlier start must not stay beside
    // it.
    code_server_child().clear();
    base::log("[machine] code-server managed by systemd, no TD-held child");
    timing.pause(timing.options().after_start);
    return {};
  }

  // Asked again because an error from the unit path does not tell which process is PID 1. Under
  // systemd no held child may start, as it would compete with the unit for the same socket.
  if (pid1_is_systemd()) {
    code_server_child().clear();
    base::log("[machine] systemd is PID1: skipping held-child fallback (systemd owns :{})", port);
    // A unit that never came up leaves nothing serving the editor: that is not a start.
    if (path && *path == UnitPath::inactive) {
      return std::unexpected(fmt::format(
          "code-server.service did not become active under systemd (systemd owns :{}, so no held child was started)",
          port));
    }
    timing.pause(timing.options().after_start);
    return {};
  }

  // Reached after the unit path, so each start tries systemd first, even while a held child is
  // running.
  if (code_server_child().running()) return {};

  (void)exec_in_distro({"bash", "-lc", "pkill -f 'code-server' 2>/dev/null || true"});
  timing.pause(timing.options().after_pkill);

  // As the unit's start, the held child's is not refused for it: code-server then reports that it
  // cannot listen, and the next start (the health watch's) prepares the folder again.
  if (auto socket = prepare_code_server_socket(runner, timing); !socket) base::log("[machine] {}", socket.error());
  // On its socket, as the unit: the editor port is the program's front.
  auto child = spawn_held(runner, {"-u", "velk", "--", "env", "HOME=/home/velk", "code-server", "--socket",
                           std::string(kCodeServerSocketInMachine), "--socket-mode", "660", "--auth", "none",
                           "--disable-telemetry", "--disable-update-check", "/home/velk"});
  if (!child) return std::unexpected(fmt::format("spawn held code-server failed: {}", child.error()));
  // Ownership moves into the shared slot, which the `running()` check above and later `clear()`
  // calls act on.
  code_server_child().put(std::move(*child));
  base::log("[machine] code-server started as TD-held child on 127.0.0.1:{}", port);
  timing.pause(timing.options().after_start);
  return {};
}

std::expected<void, std::string> start_code_server_pub(ManagementRunner& runner, const ServiceWaits& waits) {
  return start_code_server(runner, waits);
}

// The held route ends in start_code_server, which runs the whole unit path again, so a restart can
// also move the editor from a held child to systemd.
std::expected<void, std::string> restart_code_server(ManagementRunner& runner, const ServiceWaits& timing) {
  if (pid1_is_systemd()) {
    code_server_child().clear();
    (void)dexec_root("systemctl restart code-server.service");
    base::note_code_server_restart("a restart of its unit");
    timing.pause(timing.options().after_start);
    return {};
  }
  // The slot is emptied first; with a running child still in it, start_code_server would return
  // early and start nothing new.
  code_server_child().clear();
  (void)exec_in_distro({"bash", "-lc", "pkill -f 'code-server' 2>/dev/null || true"});
  base::note_code_server_restart("a restart of the held code-server");
  timing.pause(timing.options().after_restart_pkill);
  return start_code_server(runner, timing);
}

// The steps are joined by semicolons, so each runs whatever the one before returned.
// `reset-failed` clears failures recorded earlier, which would otherwise keep the system state
// "degraded". The first two commands are silenced, which leaves the state as the output that is
// logged.
void mask_units_that_cannot_succeed() {
  auto r = dexec_root(
      "systemctl mask kmod-static-nodes.service systemd-binfmt.service >/dev/null 2>&1; systemctl reset-failed "
      "kmod-static-nodes.service systemd-binfmt.service >/dev/null 2>&1; systemctl is-system-running || true");
  if (!r) {
    base::log("[machine] masking the units that cannot succeed failed: {}", r.error());
  } else {
    base::log("[machine] masked kmod-static-nodes + systemd-binfmt; systemd is {}", trim(*r));
  }
}


}  // namespace td::workspace
