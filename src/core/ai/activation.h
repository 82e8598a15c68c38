#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"

// Whether the user switched AI Threads on, and whether a census scan runs now. A parked process
// runs no AI-thread background work; the front door activates it on the panel's Activate call and
// lets single requests through with a one-shot intent (carried in the request's context, never in
// a thread-local, since coroutines change threads).

namespace td::ai {

// Whether AI Threads are on and whether a census scan runs, for one program. The flag only ever
// turns on; the program's switch is the one below, a test may make its own.
class AiThreadsSwitch {
 public:
  // `marker`: the file whose existence says an earlier run's Activate click is remembered; asked
  // for, and looked at, once, on the first question about the flag.
  explicit AiThreadsSwitch(std::function<std::filesystem::path()> marker) : marker_(std::move(marker)) {}
  AiThreadsSwitch(const AiThreadsSwitch&) = delete;
  AiThreadsSwitch& operator=(const AiThreadsSwitch&) = delete;

  // The flag, restored from the marker on the first call.
  bool activated();
  // Sets the flag; true when this call turned it on.
  bool activate();
  // Writes {"activated_at":<unix seconds of `clock`>} to the marker so that the next start is
  // activated too; a failed write is ignored.
  void remember(const base::Clock& clock);
  // The front door's activation and intent step for one request: activates on
  // POST /ai-threads/activate, logs and answers the one-shot intent of a parked request.
  bool request_intent(const base::Clock& clock, std::string_view method, std::string_view path);
  // Completes once AI Threads is active: at once, else every `poll` on `clock`.
  boost::asio::awaitable<void> wait_activated(base::Clock& clock, std::chrono::milliseconds poll);

  // True while a scan runs and for 2000 ms after the last one ended, against a wall clock in Unix ms.
  bool scanning_at(std::uint64_t now_ms) const;

  // The flag itself (a test's reset).
  std::atomic<bool>& flag() { return activated_; }

 private:
  friend class AiThreadsScanGuard;
  std::function<std::filesystem::path()> marker_;
  std::once_flag restored_;
  std::atomic<bool> activated_{false};
  std::atomic<bool> scanning_{false};
  std::atomic<std::uint64_t> last_scan_ms_{0};
};

// The program's switch, its marker "ai-threads-activated.json" in the data folder; the functions
// below without a switch read and set it.
AiThreadsSwitch& process_ai_threads_switch();

// The program's activation flag; the first call restores an activation remembered in
// "ai-threads-activated.json" (the file's existence is what counts).
bool ai_threads_activated();

// Writes {"activated_at":<unix seconds of `clock`>} so that the next start is activated too; a
// failed write is ignored.
void ai_threads_remember_activation(const base::Clock& clock);

// Sets the flag (it only ever turns on); true when this call turned it on.
bool ai_threads_activate();

// The program's flag, which the three functions above read and set (a process never turns it off).
std::atomic<bool>& process_ai_threads_activated();

// Completes once AI Threads is active: tests at once, then every `poll` (3 s) on `clock`.
boost::asio::awaitable<void> ai_threads_wait_activated(base::Clock& clock,
                                                       std::chrono::milliseconds poll = std::chrono::seconds(3));

// POST to a path beginning "/ai-threads", other than the wait and event routes.
bool ai_threads_intent_candidate(std::string_view method, std::string_view path);

// The front door's activation and intent step for one request, on the program's switch.
// The activation is stamped on `clock`.
bool ai_threads_request_intent(const base::Clock& clock, std::string_view method, std::string_view path);

// A census scan runs on a switch while one of these lives; when the last one goes the end time is
// kept. The flag is one boolean, not a count: of two overlapping scans the first to end clears it.
// The end time is read from the clock the scan runs on.
class AiThreadsScanGuard {
 public:
  static AiThreadsScanGuard on(AiThreadsSwitch& power, const base::Clock& clock);
  // On the program's switch.
  static AiThreadsScanGuard on(const base::Clock& clock);
  AiThreadsScanGuard(AiThreadsScanGuard&& other) noexcept
      : power_(other.power_), clock_(other.clock_), armed_(other.armed_) {
    other.armed_ = false;
  }
  AiThreadsScanGuard& operator=(AiThreadsScanGuard&&) = delete;
  ~AiThreadsScanGuard();

 private:
  AiThreadsScanGuard(AiThreadsSwitch& power, const base::Clock& clock) : power_(&power), clock_(&clock) {}
  AiThreadsSwitch* power_;
  const base::Clock* clock_;
  bool armed_ = true;
};

// True while a scan of the program's switch runs and for 2000 ms after the last one ended, by
// `clock`'s wall time.
bool ai_threads_scanning_now(const base::Clock& clock);
// The same against a given wall clock in Unix ms (tests).
bool ai_threads_scanning_at(std::uint64_t now_ms);

}  // namespace td::ai
