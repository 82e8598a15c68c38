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

std::atomic<bool>& activated_flag() { return process_ai_threads_activated(); }

std::atomic<bool>& scanning_flag() {
  // Process-wide: a census or sweep under way anywhere makes the threads answer say it is scanning.
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<std::uint64_t>& last_scan_ms() {
  // Process-wide: when the last census or sweep of the one editor ended, whichever ran it.
  static std::atomic<std::uint64_t> value{0};
  return value;
}

}  // namespace

bool ai_threads_activated() {
  // The marker file is read once: after it, the flag alone says whether AI Threads are on.
  static std::once_flag restored;
  std::call_once(restored, [] {
    std::error_code ec;
    (void)std::filesystem::symlink_status(base::dirs_path(kMarker), ec);
    if (!ec) {
      activated_flag().store(true);
      base::log("[ai-threads] activated (remembered from an earlier run's Activate click)");
    }
  });
  return activated_flag().load();
}

void ai_threads_remember_activation(const base::Clock& clock) {
  const std::uint64_t seconds = clock.unix_ms() / 1000;
  (void)base::write_file_atomic(base::dirs_path(kMarker), fmt::format("{{\"activated_at\":{}}}", seconds), 0600);
}

bool ai_threads_activate() { return !activated_flag().exchange(true); }

std::atomic<bool>& process_ai_threads_activated() {
  // Process-wide: AI Threads are on or parked for the whole program, every route and task asking.
  static std::atomic<bool> flag{false};
  return flag;
}

boost::asio::awaitable<void> ai_threads_wait_activated(base::Clock& clock, std::chrono::milliseconds poll) {
  while (!ai_threads_activated()) co_await clock.sleep_for(poll);
}

bool ai_threads_intent_candidate(std::string_view method, std::string_view path) {
  return method == "POST" && path.starts_with("/ai-threads") && path != "/ai-threads/wait" &&
         path != "/ai-threads/dom-event" && path != "/ai-threads/hook-event" && path != "/ai-threads/dom-events";
}

bool ai_threads_request_intent(const base::Clock& clock, std::string_view method, std::string_view path) {
  if (!ai_threads_intent_candidate(method, path)) return false;
  if (!ai_threads_activated() && path == "/ai-threads/activate") {
    if (ai_threads_activate()) {
      base::log("[ai-threads] activated by the panel's Activate button; background machinery starting");
    }
    ai_threads_remember_activation(clock);
  }
  if (ai_threads_activated()) return false;
  base::log("[ai-threads] one-shot intent: {} {} (census allowed for this request; session stays parked)", method,
            path);
  return true;
}

AiThreadsScanGuard AiThreadsScanGuard::on(const base::Clock& clock) {
  scanning_flag().store(true);
  return AiThreadsScanGuard(clock);
}

AiThreadsScanGuard::~AiThreadsScanGuard() {
  if (!armed_) return;
  scanning_flag().store(false);
  last_scan_ms().store(clock_->unix_ms());
}

bool ai_threads_scanning_at(std::uint64_t now) {
  if (scanning_flag().load()) return true;
  const std::uint64_t last = last_scan_ms().load();
  if (last == 0) return false;
  const std::uint64_t elapsed = now > last ? now - last : 0;
  return elapsed < 2000;
}

bool ai_threads_scanning_now(const base::Clock& clock) { return ai_threads_scanning_at(clock.unix_ms()); }

}  // namespace td::ai
