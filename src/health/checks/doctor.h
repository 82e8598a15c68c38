#pragma once

// The Doctor: the whole catalogue plus its own port-integrity check and, when asked, the safe
// repairs (network time on for a wrong clock; code-server and the relay restarted for anything
// else), a wait for code-server and a second diagnosis. It never stops, resets or re-imports the
// workspace machine: offering that is the caller's business.

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "health/checks/clock_check.h"

namespace td::workspace {
class ManagementRunner;
}  // namespace td::workspace

namespace td::health {

class Doctor {
 public:
  struct Options {
    std::chrono::milliseconds clock_fix_limit{60'000};
    std::chrono::milliseconds restart_limit{60'000};
    int wait_attempts = 12;
    std::chrono::milliseconds wait_pause{5'000};
    std::chrono::milliseconds health_limit{4'000};
  };
  struct Boundaries {
    // The whole catalogue's run (blocks).
    std::function<nlohmann::json()> check_all;
    // Measures the clock again after the fix.
    const ClockCheck& clock_check;
    base::Clock& clock;
    // The root helper the services' restart goes through.
    const workspace::ManagementRunner& runner;
  };
  explicit Doctor(Boundaries boundaries) : Doctor(std::move(boundaries), Options{}) {}
  Doctor(Boundaries boundaries, Options options);

  // The Doctor's answer; never fails.
  boost::asio::awaitable<nlohmann::json> run(bool fix);

  // The port-integrity record: the control port's drift and whether code-server serves. Blocks.
  nlohmann::json port_integrity() const;
  // Turns network time on and measures again; the action text. Blocks.
  std::string fix_clock() const;
  // One root-helper call that restarts code-server and the relay inside the machine; the action
  // text. Blocks.
  std::string restart_workspace_services() const;

 private:
  boost::asio::awaitable<nlohmann::json> diagnose();

  Boundaries boundaries_;
  Options options_;
};

// The elements of a `checks` array whose "ok" is not true.
std::size_t failing_count(const nlohmann::json& checks);

}  // namespace td::health
