/*
 * Brings code-server from whatever state it is in to one the host can connect to, or returns why
 * that failed. verify_and_repair asks once whether the machine is registered, then runs up to
 * three rounds in which a failed check inside the machine is followed at once by its repair. The
 * host probe that closes a round alone decides success; the inner checks and repairs are narrated
 * and steer the work, but their failures do not end the run.
 */
#include "workspace/runtime/deep_verify.h"

#include <fmt/format.h>

#include "base/text.h"
#include "workspace/code_server/code_server_service.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/code_server_probe.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/runtime_exec.h"

namespace td::workspace {
namespace {

constexpr std::string_view kPlace = "the workspace machine";

using base::trim;

const char* mark(bool ok) { return ok ? "✓" : "✗"; }

}  // namespace

// The awk program exits 0 only when a line matched, so the shell prints exactly YES or NO, the
// form that the check in verify_and_repair compares with. The doubled braces are fmt's escape for
// awk's own.
std::string listen_check_command(uint16_t) {
  // code-server listens on its socket, not on the editor port (the front's, on the host): a
  // listening Unix socket of that path in the kernel's table (flag __SO_ACCEPTCON).
  return fmt::format(
      "awk -v p='{}' '$4 == \"00010000\" && $8 == p {{ found = 1 }} END {{ exit !found }}' /proc/net/unix && echo YES "
      "|| echo NO",
      kCodeServerSocketInMachine);
}

DeepVerify::DeepVerify(Boundaries boundaries) : DeepVerify(std::move(boundaries), Options{}) {}

DeepVerify::DeepVerify(Boundaries boundaries, Options options)
    : boundaries_(std::move(boundaries)), options_(options) {}

// The result keeps `waits` and `runner` by reference, and the alive lambda captures `waits` the
// same way, so both must outlive the Boundaries and any DeepVerify built from them.
DeepVerify::Boundaries workspace_verify_boundaries(const ServiceWaits& waits, ManagementRunner& runner) {
  return {
      .registered = MachineListing{}.registered,
      .exec_in_distro = [](const Args& args,
                           std::stop_token stop) { return program_machine().exec_in_distro(args, std::move(stop)); },
      .alive = [&waits] { return code_server_alive(waits.options().http_probe_limit); },
      .clock = base::system_clock(),
      .waits = waits,
      .runner = runner,
  };
}

std::expected<void, BootFailure> DeepVerify::verify_and_repair(const BootLineSink& line) {
  const Options& timing = options_;
  auto& clock = boundaries_.clock;
  const uint16_t port = resolved_code_server_port();
  // An exec error counts as NO, so a machine that does not answer leads to a repair attempt
  // instead of ending the run. The trim takes off the newline that echo adds.
  auto check = [&](const std::string& command) {
    auto r = boundaries_.exec_in_distro({"bash", "-lc", command}, {});
    return r && trim(*r) == "YES";
  };

  line(fmt::format("Deep-verifying workspace (target: code-server reachable on host 127.0.0.1:{})...", port));
  auto registered = boundaries_.registered();
  if (registered && !*registered) {
    line("  ✗ workspace machine 'Velk-Workspace' is NOT registered, cannot continue.");
    return std::unexpected(BootFailure{BootFailureCode::failed, "Velk-Workspace machine not registered after setup"});
  }
  if (registered) {
    line("  ✓ workspace machine 'Velk-Workspace' is registered");
  } else {
    // An unanswered query says nothing about the machine; the host probe below is the proof.
    line(fmt::format("  ⚠ could not confirm that workspace machine 'Velk-Workspace' is registered ({}), checking the "
                     "editor directly",
                     registered.error()));
  }

  for (int round = 1; round <= 3; ++round) {
    line(fmt::format("  --- verification round {}/3 ---", round));
    bool binary = check("command -v code-server >/dev/null 2>&1 && echo YES || echo NO");
    line(fmt::format("  {} code-server binary present in {}", mark(binary), kPlace));
    if (!binary) {
      line("    → REPAIR: installing code-server inside the workspace machine...");
      // A failed install does not end the round: the probe still has the last word, and the next
      // round tries again.
      if (auto r = ensure_code_server_installed(boundaries_.runner, boundaries_.waits); !r) {
        line(fmt::format("    ✗ install failed: {}", r.error()));
      } else {
        line("    ✓ code-server installed");
      }
    }
    // An error from alive() counts as not running, so an unanswered query costs a start instead of
    // hiding an outage.
    bool alive = boundaries_.alive().value_or(false);
    line(fmt::format("  {} code-server process running in {}", mark(alive), kPlace));
    bool listening = check(listen_check_command(port));
    line(fmt::format("  {} code-server LISTENING on :{} inside {}", mark(listening), port, kPlace));
    // Either failure is enough: a process that runs without its listening socket is started again
    // too.
    if (!alive || !listening) {
      line("    → REPAIR: (re)starting code-server on the correct bind-addr...");
      if (auto r = start_code_server(boundaries_.runner, boundaries_.waits); !r) {
        line(fmt::format("    ✗ (re)start failed: {}", r.error()));
      } else {
        line("    ✓ code-server (re)started");
      }
      clock.block_for(timing.restart_pause);
    }
    line(fmt::format("  … probing host 127.0.0.1:{} (TCP)…", port));
    bool reachable = false;
    // With the default pause of 1 s, ten misses take at least 10 s, besides the time spent in the
    // connects.
    for (int i = 1; i <= 10; ++i) {
      // The port is the program's front, which answers whether code-server runs or not: reachable
      // means the front there and code-server behind it on its socket.
      if (loopback_port_accepts(port, timing.connect_limit) && code_server_socket_accepts(timing.connect_limit)) {
        reachable = true;
        break;
      }
      // Logs tries 1, 3, 6 and 9, not all ten.
      if (i == 1 || i % 3 == 0) line(fmt::format("    … not reachable yet ({}/10), waiting…", i));
      clock.block_for(timing.probe_pause);
    }
    if (reachable) {
      line(fmt::format("  ✓ code-server REACHABLE on host 127.0.0.1:{}: VS Code pane will load.", port));
      line("✓ Workspace verified end-to-end. Step is genuinely complete.");
      return {};
    }
    line(fmt::format("  ✗ host 127.0.0.1:{} still unreachable after round {}.", port, round));
    // There is no restart after round 3, because no probe would be left to see its effect. The
    // results of the kill and the start are dropped, since the next round checks the state afresh.
    if (round < 3) {
      line("    → REPAIR: forcing a clean code-server restart and retrying verification…");
      (void)boundaries_.exec_in_distro({"bash", "-lc", "pkill -f 'code-server' 2>/dev/null || true"}, {});
      // This pause gives the old process time to go before the start; the one after the start
      // gives the new process time to come up before round checks resume.
      clock.block_for(timing.round_pause);
      (void)start_code_server(boundaries_.runner, boundaries_.waits);
      clock.block_for(timing.round_pause);
    }
  }
  return std::unexpected(BootFailure{BootFailureCode::code_server_unreachable, fmt::format(
      "code-server never became reachable on host 127.0.0.1:{} after 3 verify/repair rounds. The VS Code pane would "
      "hang on 'Starting AI Environment', so step 1 is failing rather than advancing on a broken workspace.",
      port)});
}

}  // namespace td::workspace
