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
#include "workspace/runtime/host_disk.h"
#include "workspace/services/code_server_liveness.h"
#include "workspace/services/internet_probe.h"
#include "workspace/services/linux_stats.h"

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
};

// Where the probe's answers come from; tests put stand-ins here.
struct StatsProbeHooks {
  std::function<bool()> booting;
  std::function<std::optional<bool>()> listed_running;
  std::function<std::expected<bool, std::string>()> registered;
  std::function<HttpLiveness()> code_server_http;
  std::function<std::optional<uint16_t>()> ext_port;
  std::function<std::optional<std::string>(uint16_t port)> ext_text;
  std::function<uint64_t()> wall_secs;
  std::function<std::optional<DiskSpace>()> host_disk;
  std::function<InternetVerdict()> internet;
  std::function<bool()> arm64;
  linux_stats::Sources sources{};
  StatsTiming timing{};
};
StatsProbeHooks default_stats_probe_hooks();
base::Slot<StatsProbeHooks>& stats_probe_hooks();

// Forgets the cached extension port (tests).
void reset_ext_stats_port();

}  // namespace td::workspace
