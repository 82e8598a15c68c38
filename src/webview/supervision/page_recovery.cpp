#include "webview/supervision/page_recovery.h"

#include <webkit2/webkit2.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/tasks.h"
#include "shell/main_thread.h"
#include "shell/window.h"
#include "webview/supervision/memory_pressure.h"
#include "webview/supervision/orphan_sweep.h"

namespace td::webview {
namespace {

constexpr std::uint64_t kRepeatSecs = 30;
constexpr const char* kSweepReason = "the page died, its extension hosts";

boost::asio::awaitable<void> notice_later(base::Clock& clock, std::chrono::milliseconds delay, shell::AppHandle app,
                                          std::string message) {
  co_await clock.sleep_for(delay);
  if (!app) co_return;
  try {
    app->emit("td-toast", nlohmann::json{{"message", message}, {"type", "warning"}, {"duration", 10000}});
  } catch (...) {
  }
}

boost::asio::awaitable<void> recover(OrphanSweep& sweep, base::Clock& clock, const MemoryPressure& memory,
                                     PageRecovery::Options options,
                                     std::shared_ptr<shell::Window> main, PageEnd end,
                                     std::chrono::milliseconds delay, std::uint64_t now, shell::AppHandle app) {
  if (delay.count() > 0) co_await clock.sleep_for(delay);
  const bool swept = (co_await sweep.end_orphans(kSweepReason, now + 1, false)).has_value();
  if (main) {
    shell::post_to_main([main] {
      shell::expect_main_thread();
      if (WebKitWebView* view = main->web_view()) webkit_web_view_reload(view);
    });
  }
  base::log("[orphans] main window page reloaded after its web process ended");
  const std::string message = display_restart_message(end, memory.available_fraction());
  base::spawn_task("page-recovery-notice", notice_later(clock, options.notice_delay, app, message));
  if (!swept) co_await sweep.sweep_until_done(app, kSweepReason, now + 1, options.later_sweeps);
}

}  // namespace

std::string display_restart_message(const PageEnd& end, std::optional<double> fraction) {
  if (end.cause == PageEnd::Cause::exceeded_memory_limit || (fraction && *fraction < 0.15)) {
    return "Tessaren's display process ran out of memory and was restarted";
  }
  return "Tessaren's display process stopped and was restarted";
}

void PageRecovery::on_web_process_terminated(std::shared_ptr<shell::Window> main, const PageEnd& end,
                                             shell::AppHandle app) {
  const std::uint64_t now = clock_.unix_ms() / 1000;
  const std::uint64_t previous = last_termination_.exchange(now);
  base::log("[orphans] the main window's web process ended ({}); recovering the page", end.name);
  const std::uint64_t gap = now > previous ? now - previous : 0;
  std::chrono::milliseconds delay{0};
  if (gap < kRepeatSecs) {
    base::log("[orphans] it ended again within 30 s: reloading in 30 s instead of at once");
    delay = options_.repeat_delay;
  }
  base::spawn_task("page-recovery", recover(sweep_, clock_, memory_, options_, std::move(main), end, delay, now, std::move(app)));
}

}  // namespace td::webview
