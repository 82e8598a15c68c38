#pragma once

// The workspace machine's statistics answer behind the runtime's get_stats: the state the
// workspace is in (booting, stopped by the user, not set up, unhealthy) or, for a healthy one,
// its CPU, memory, disk and out-of-memory figures with the host's own, the image, internet
// reachability and the host disk. Never an error: every outcome is an object with `ok`. Blocks
// (each wait bounded); run it where blocking is fine.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "workspace/exec/code_server_liveness.h"
#include "workspace/network/internet_probe.h"
#include "workspace/stats/host_disk.h"
#include "workspace/stats/linux_stats.h"

namespace td::workspace {

std::expected<nlohmann::json, std::string> workspace_stats();

// The editor extension's port that offers "stats" (cached for the reuse window), and its stats
// text.
std::optional<uint16_t> ext_stats_port();
std::optional<std::string> extension_stats_text(uint16_t port);

struct StatsTiming {
  std::chrono::milliseconds port_probe_limit{1200};
  std::chrono::seconds port_reuse{30};
  std::chrono::milliseconds stats_limit{3000};
  std::vector<uint16_t> ports{8821, 8822, 8823, 8824, 8825};
  // The clock of the answer's figures and of the health watch, in Unix seconds.
  std::function<uint64_t()> wall_secs = [] {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return secs < 0 ? uint64_t{0} : static_cast<uint64_t>(secs);
  };
};
base::Slot<StatsTiming>& stats_timing();

// The editor extension's statistics as the probe reads them; tests put stand-ins here. The rest
// of the answer comes from the machine listing (machine_listing()), code-server's liveness
// (code_server_liveness()), the host disk (host_disk()), the internet check (internet_check())
// and the kernel's files (linux_stats::sources()).
struct ExtensionStats {
  std::function<std::optional<uint16_t>()> port = ext_stats_port;
  std::function<std::optional<std::string>(uint16_t port)> text = extension_stats_text;
};
base::Slot<ExtensionStats>& extension_stats();

// Forgets the cached extension port (tests).
void reset_ext_stats_port();

}  // namespace td::workspace
