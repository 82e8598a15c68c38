#include "core/ai/activation.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"

namespace td::ai {
namespace {

constexpr std::string_view kMarker = "ai-threads-activated.json";

}  // namespace

AiThreadsSwitch& process_ai_threads_switch() {
  // Process-wide: AI Threads are on or parked for the whole program, every route and task asking;
  // a census or sweep under way anywhere makes the threads answer say it is scanning.
  static AiThreadsSwitch power([] { return base::dirs_path(kMarker); });
  return power;
}

bool AiThreadsSwitch::activated() {
  // The marker file is read once: after it, the flag alone says whether AI Threads are on.
  std::call_once(restored_, [this] {
    std::error_code ec;
    (void)std::filesystem::symlink_status(marker_(), ec);
    if (!ec) {
      activated_.store(true);
      base::log("[ai-threads] activated (remembered from an earlier run's Activate click)");
    }
  });
  return activated_.load();
}

bool AiThreadsSwitch::activate() { return !activated_.exchange(true); }

void AiThreadsSwitch::remember(const base::Clock& clock) {
  const std::uint64_t seconds = clock.unix_ms() / 1000;
  (void)base::write_file_atomic(marker_(), fmt::format("{{\"activated_at\":{}}}", seconds), 0600);
}

bool AiThreadsSwitch::request_intent(const base::Clock& clock, std::string_view method, std::string_view path) {
  if (!ai_threads_intent_candidate(method, path)) return false;
  if (!activated() && path == "/ai-threads/activate") {
    if (activate()) {
      base::log("[ai-threads] activated by the panel's Activate button; background machinery starting");
    }
    remember(clock);
  }
  if (activated()) return false;
  base::log("[ai-threads] one-shot intent: {} {} (census allowed for this request; session stays parked)", method,
            path);
  return true;
}

boost::asio::awaitable<void> AiThreadsSwitch::wait_activated(base::Clock& clock, std::chrono::milliseconds poll) {
  while (!activated()) co_await clock.sleep_for(poll);
}

bool AiThreadsSwitch::scanning_at(std::uint64_t now) const {
  if (scanning_.load()) return true;
  const std::uint64_t last = last_scan_ms_.load();
  if (last == 0) return false;
  const std::uint64_t elapsed = now > last ? now - last : 0;
  return elapsed < 2000;
}

bool ai_threads_activated() { return process_ai_threads_switch().activated(); }

void ai_threads_remember_activation(const base::Clock& clock) { process_ai_threads_switch().remember(clock); }

bool ai_threads_activate() { return process_ai_threads_switch().activate(); }

std::atomic<bool>& process_ai_threads_activated() { return process_ai_threads_switch().flag(); }

boost::asio::awaitable<void> ai_threads_wait_activated(base::Clock& clock, std::chrono::milliseconds poll) {
  return process_ai_threads_switch().wait_activated(clock, poll);
}

bool ai_threads_intent_candidate(std::string_view method, std::string_view path) {
  return method == "POST" && path.starts_with("/ai-threads") && path != "/ai-threads/wait" &&
         path != "/ai-threads/dom-event" && path != "/ai-threads/hook-event" && path != "/ai-threads/dom-events";
}

bool ai_threads_request_intent(const base::Clock& clock, std::string_view method, std::string_view path) {
  return process_ai_threads_switch().request_intent(clock, method, path);
}

AiThreadsScanGuard AiThreadsScanGuard::on(AiThreadsSwitch& power, const base::Clock& clock) {
  power.scanning_.store(true);
  return AiThreadsScanGuard(power, clock);
}

AiThreadsScanGuard AiThreadsScanGuard::on(const base::Clock& clock) { return on(process_ai_threads_switch(), clock); }

AiThreadsScanGuard::~AiThreadsScanGuard() {
  if (!armed_) return;
  power_->scanning_.store(false);
  power_->last_scan_ms_.store(clock_->unix_ms());
}

bool ai_threads_scanning_at(std::uint64_t now) { return process_ai_threads_switch().scanning_at(now); }

bool ai_threads_scanning_now(const base::Clock& clock) { return ai_threads_scanning_at(clock.unix_ms()); }

}  // namespace td::ai
