#pragma once

// The Doctor: the whole catalogue plus its own port-integrity check and, when asked, the safe
// repairs (network time on for a wrong clock; code-server and the relay restarted for anything
// else), a wait for code-server and a second diagnosis. It never stops, resets or re-imports the
// workspace machine: offering that is the caller's business.

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"

namespace td::health {

struct DoctorTiming {
  std::chrono::milliseconds clock_fix_limit{60'000};
  std::chrono::milliseconds restart_limit{60'000};
  int wait_attempts = 12;
  std::chrono::milliseconds wait_pause{5'000};
  std::chrono::milliseconds health_limit{4'000};
};
base::Slot<DoctorTiming>& doctor_timing();

// The Doctor's answer; never fails.
boost::asio::awaitable<nlohmann::json> doctor_run(bool fix);

// The port-integrity record: the control port's drift and whether code-server serves. Blocks.
nlohmann::json port_integrity();
// Turns network time on and measures again; the action text. Blocks.
std::string fix_clock();
// One root-helper call that restarts code-server and the relay inside the machine; the action
// text. Blocks.
std::string restart_workspace_services();

// The elements of a `checks` array whose "ok" is not true.
std::size_t failing_count(const nlohmann::json& checks);

}  // namespace td::health
