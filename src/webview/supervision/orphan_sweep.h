#pragma once

// Ends the editor extension hosts that an earlier page left running inside the workspace machine
// (with everything under them), then asks the page to reload the editor frame.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "shell/app_shell.h"

namespace td::webview {

inline constexpr const char* kLaunchSweepReason = "at launch, extension hosts from before this Tessaren";

// The ending script run inside the machine (Python 3, the cut as its argument).
std::string end_orphans_script();

// One sweep's blocking part: the machine's listing, then the script inside it as the work user.
// The script's last output line, or an error text.
std::expected<std::string, std::string> sweep_blocking(std::uint64_t cut);

struct OrphanSweepOptions {
  std::chrono::milliseconds sweep_limit{60'000};  // one sweep, both helper runs
  std::chrono::milliseconds attempt_gap{5'000};
};

// The sweeps through the root helper, with their time limit and the pause between attempts.
class OrphanSweep {
 public:
  using Options = OrphanSweepOptions;
  struct Boundaries {
    base::Clock& clock;
  };
  explicit OrphanSweep(Boundaries boundaries, Options options = {}) : clock_(boundaries.clock), options_(options) {}

  // One sweep under the time limit, with its log lines; the line when it gave one.
  boost::asio::awaitable<std::optional<std::string>> end_orphans(std::string reason, std::uint64_t cut, bool last);

  // Sweeps until one gives a line or the attempts are used up; an "ended" line asks the pages to
  // reload the editor frame.
  boost::asio::awaitable<void> sweep_until_done(shell::AppHandle app, std::string reason, std::uint64_t cut,
                                                unsigned attempts);

  // The launch sweep: every extension host from before now, 120 attempts; returns at once. The
  // sweep outlives the call (it lives for the rest of the process).
  void start_launch(const shell::AppHandle& app);

 private:
  base::Clock& clock_;
  const Options options_;
};

// Whole Unix seconds now on `clock` (0 before 1970).
std::uint64_t unix_seconds_now(const base::Clock& clock);

}  // namespace td::webview
