#include "setup/cascade/quiet_step_watchdog.h"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "base/log.h"
#include "base/tasks.h"
#include "setup/cascade/cascade_timing.h"
#include "setup/cascade/halt_screens.h"
#include "setup/cascade/setup_platform.h"
#include "core/setup/store/step_store.h"
#include "workspace/stats/host_disk.h"

namespace td::setup {

namespace {

constexpr std::uint64_t kDiskFullBelow = 2147483648ULL;  // 2 GiB
constexpr std::uint64_t kMiB = 1048576ULL;

void progress(const shell::AppHandle& app, const std::string& step_id, const std::string& line) {
  if (app) app->emit("install-step-progress", {{"message", line}, {"stepId", step_id}});
}

boost::asio::awaitable<void> speak_up(shell::AppHandle app, std::string step_id, telemetry::CascadeRecorder recorder,
                                      workspace::HostDisk disk_measure) {
  auto measure = [disk_measure = std::move(disk_measure)] { return disk_measure.free_total(); };
  const auto disk = co_await base::post_blocking("setup-watchdog-disk", std::move(measure));
  if (disk && disk->free < kDiskFullBelow) {
    const std::uint64_t mib = disk->free / kMiB;
    base::log("[run_all] no progress for 240s with {} at {} MB free: telling the user the drive is full instead of "
              "asking for a restart",
              disk->mount, mib);
    const nlohmann::json banner = {
        {"actions", nlohmann::json::array()},
        {"level", "error"},
        {"message", fmt::format("Setup stopped because your {} drive ran out of space ({} MB free). Tessaren's "
                                "workspace needs about 8 GB. Free up some space, then run setup again.",
                                disk->mount, mib)},
        {"retry_label", "Run setup again"},
        {"step", step_id},
        {"title", fmt::format("Your {} drive is full", disk->mount)}};
    remember_halt_banner(banner, recorder);
    if (app) app->emit("setup-banner", banner);
    co_return;
  }
  const LineSink sink = [app, step_id](const std::string& line) { progress(app, step_id, line); };
  escalate_wsl_wedge_reboot(app, step_id, sink, "ensure-workspace made no progress for 240s, WSL wedged");
}

}  // namespace

boost::asio::awaitable<void> quiet_step_watchdog(shell::AppHandle app, std::string step_id, std::string label,
                                                 CascadePacing pacing) {
  const CascadePauses& timing = pacing.pauses;
  base::Clock& clock = pacing.clock;
  const auto started = clock.now();
  // The first tick comes at once and says nothing; the ticks keep their period however long a
  // line took.
  auto next_tick = started;
  bool escalated = false;
  for (;;) {
    next_tick += timing.watchdog_tick;
    co_await clock.sleep_for(next_tick - clock.now());
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started).count();
    progress(app, step_id,
             fmt::format("    … still working on “{}”, {}s elapsed (TD is alive, just busy)…", label, elapsed));
    if (step_id != "ensure-workspace" || escalated) continue;
    // Signed: a last-log stamp ahead of the clock never counts as silence.
    const std::int64_t quiet_ms =
        static_cast<std::int64_t>(clock.unix_ms()) - static_cast<std::int64_t>(step_last_log_ms().load());
    if (quiet_ms < timing.quiet_limit.count()) continue;
    escalated = true;
    co_await speak_up(app, step_id, pacing.recorder, pacing.workspace.disk);
  }
}

}  // namespace td::setup
