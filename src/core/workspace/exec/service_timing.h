#pragma once

// The waits and limits of the workspace services (code-server, relay, viewer, write check) and the
// clock they wait on. The program makes one in entry/; a test makes its own with a test clock, so
// the same paths run without waiting.

#include <chrono>

#include "base/clock.h"
#include "core/workspace/exec/code_server_liveness.h"

namespace td::workspace {

class ServiceWaits {
 public:
  struct Options {
    // After every successful start or hand-over of code-server and after the held relay starts.
    std::chrono::milliseconds after_start{2000};
    // After the held viewer starts.
    std::chrono::milliseconds after_viewer_start{1000};
    // After stray processes are killed, before a held start.
    std::chrono::milliseconds after_pkill{300};
    // After stray code-server processes are killed in a restart.
    std::chrono::milliseconds after_restart_pkill{400};
    // After the machine was stopped so that it boots with systemd.
    std::chrono::milliseconds after_terminate{3000};
    // Between the system-state probes that follow that stop (at most 10).
    std::chrono::milliseconds system_probe_pause{2000};
    // Between the unit-state probes (at most 8).
    std::chrono::milliseconds unit_probe_pause{500};
    // Installs run as root inside the machine.
    std::chrono::milliseconds install_limit{std::chrono::seconds(600)};
    // code-server's /healthz and the signature check's host probe.
    std::chrono::milliseconds http_probe_limit{kHttpProbeLimit};
    std::chrono::milliseconds signature_probe_limit{3000};
    // Write check: between its two attempts, between busy probes, the busy window, the restart.
    std::chrono::milliseconds write_retry_pause{2000};
    std::chrono::milliseconds busy_pause{10000};
    std::chrono::milliseconds busy_window{90000};
    std::chrono::milliseconds shutdown_limit{30000};
    // The helper's networking-mode answer.
    std::chrono::milliseconds net_mode_query_limit{60000};
  };
  struct Boundaries {
    base::Clock& clock;
  };
  explicit ServiceWaits(Boundaries boundaries);
  ServiceWaits(Boundaries boundaries, Options options);
  ServiceWaits(const ServiceWaits&) = delete;
  ServiceWaits& operator=(const ServiceWaits&) = delete;

  const Options& options() const { return options_; }
  // The services run on threads that may block.
  void pause(std::chrono::milliseconds wait) const { boundaries_.clock.block_for(wait); }
  base::TimePoint now() const { return boundaries_.clock.now(); }

 private:
  Boundaries boundaries_;
  Options options_;
};

}  // namespace td::workspace
