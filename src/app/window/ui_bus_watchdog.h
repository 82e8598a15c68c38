#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/port_config.h"
#include "shell/app_shell.h"

namespace td::app {

namespace tbw {
// The wall-clock second of the shell page's last echo of a bus ping (0: none since start).
void ui_bus_pong_mark(const base::Clock& clock);
void ui_bus_pong_mark_at(std::uint64_t unix_seconds);
std::uint64_t ui_bus_last_pong();
// Seconds since the last echo; none before the first.
std::optional<std::uint64_t> ui_bus_pong_age_secs(const base::Clock& clock);
std::optional<std::uint64_t> ui_bus_pong_age_secs_at(std::int64_t now_unix_seconds);
// Reloads the shell page through its debugging target (the gated shell-page evaluation): the
// value when a shell target answered, none when none did (WebKitGTK lists no targets). The
// endpoint is the one on `ports`.
boost::asio::awaitable<std::optional<std::string>> reload_shell_via_cdp(base::PortConfig ports);
}  // namespace tbw

// The watchdog's clock and its actions, injectable so tests run cycles without waiting.
struct UiBusWatchdogDeps {
  std::function<std::int64_t()> wall_ms;                      // milliseconds since the epoch (may be < 0)
  std::function<std::chrono::steady_clock::time_point()> now;  // monotonic
  std::function<void(const nlohmann::json& payload)> emit_ping;
  std::function<boost::asio::awaitable<std::optional<std::string>>()> reload;
};

// One watchdog's state; cycle() is one turn after the minute's sleep.
class UiBusWatchdog {
 public:
  explicit UiBusWatchdog(UiBusWatchdogDeps deps);
  // Emits the ping and reloads the shell page when pings keep going out without an echo.
  // Answers whether it reloaded.
  boost::asio::awaitable<bool> cycle();

 private:
  UiBusWatchdogDeps deps_;
  std::chrono::steady_clock::time_point since_;
  bool reloaded_ = false;
  std::uint64_t last_seen_ = 0;
  std::uint32_t unchanged_ = 0;
};

// Starts the watchdog task for the main window's page: once per process, however often the main
// window is built again (later calls do nothing). It waits and reads the time on the clock, which
// lives for the process.
void spawn_ui_bus_watchdog(shell::AppHandle app, base::Clock& clock,
                           std::chrono::milliseconds period = std::chrono::seconds(60));

}  // namespace td::app
