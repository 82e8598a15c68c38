#pragma once

// How far this computer's clock is from the maker's HTTPS services, whether the host keeps time
// by network time, the clock check, and the once-per-launch clock watch. The measuring calls block
// (HTTP, timedatectl): run them on the blocking pool.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "health/checks/check_record.h"
#include "shell/app_shell.h"

namespace td::health {

struct ClockSkew {
  double skew = 0;     // seconds; positive: this clock is ahead ("fast")
  std::string source;  // the reference without its trailing "/"
};

// Skews beyond this many seconds either way are a problem.
inline constexpr double kClockSkewLimit = 120.0;

// The fixed RFC 7231 form ("Sun, 06 Nov 1994 08:49:37 GMT") as Unix seconds.
std::optional<std::int64_t> parse_http_date(std::string_view text);
// "3 min 7 s fast", "42 s slow".
std::string describe_skew(double skew);
// The wording without its direction: "3 min 7 s".
std::string skew_amount(double skew);
// The clock check's record for a measurement (none: nothing answered) and a time-sync state.
nlohmann::json clock_record(const std::optional<ClockSkew>& skew, const std::optional<std::string>& state,
                            const CheckStart& started);


// The clock check and the once-per-launch clock watch: the references it asks for the time and
// the limits of its waits.
class ClockCheck {
 public:
  struct Options {
    // Empty: the wiki service's root, then the cloud service's (each with its trailing "/"), read
    // from their settings at each measurement.
    std::vector<std::string> references{};
    std::chrono::milliseconds request_limit{6'000};
    std::chrono::milliseconds watch_delay{60'000};
    std::chrono::milliseconds time_state_limit{10'000};
  };
  struct Boundaries {
    base::Clock& clock;
  };
  explicit ClockCheck(Boundaries boundaries) : ClockCheck(std::move(boundaries), Options{}) {}
  ClockCheck(Boundaries boundaries, Options options);

  std::optional<ClockSkew> measure_skew() const;
  // "NTP off", "not synchronized" or "RUNNING" from timedatectl; none when it cannot tell.
  std::optional<std::string> time_state() const;
  nlohmann::json check() const;
  // The watch's one measurement: logs it and, past the limit, shows the "clock-skew" toast.
  void watch_once(const shell::AppHandle& app) const;
  // Starts the watch task (after the watch delay, once); returns at once.
  void start_watch(const shell::AppHandle& app);

 private:
  std::vector<std::string> references() const;

  Boundaries boundaries_;
  Options options_;
};

}  // namespace td::health
