#pragma once
// What the demo's sign-in and credential actions call; tests put stand-ins here.

#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"

namespace td::ai::demo {

struct DemoSigninParts {
  // The Claude command-line tool's own sign-in answer, or nothing when it could not be reached.
  std::function<boost::asio::awaitable<std::optional<nlohmann::json>>()> auth_status;
  std::function<boost::asio::awaitable<nlohmann::json>(bool recover)> detect_state;
  std::function<boost::asio::awaitable<nlohmann::json>(bool click)> find_button;
  std::function<nlohmann::json(std::uint64_t timeout_ms, bool dry_run, bool fresh)> authorize_in_browser;
  std::function<boost::asio::awaitable<nlohmann::json>(bool wipe_backup)> wipe;
  std::function<boost::asio::awaitable<nlohmann::json>()> ensure_open;
  // Seconds since the Unix epoch, with their fraction.
  std::function<double()> now_secs;
};
base::Slot<DemoSigninParts>& demo_signin_parts();

}  // namespace td::ai::demo
