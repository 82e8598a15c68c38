#pragma once

// The Kimi tab restore: after each connection of the tab stream, Kimi tabs that came back empty
// reopen their conversation.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "base/tasks.h"

namespace td::ai {

// Runs to its end as a background task of one connection, with the extension's port.
boost::asio::awaitable<void> kimi_restore_after_connect(std::uint16_t port);

// The clock the restore's pauses and its retry deadline are measured on (a test moves its own).
struct KimiRestoreTiming {
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep = base::sleep_for;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};
base::Slot<KimiRestoreTiming>& kimi_restore_timing();

// The first editor frame's answer to the script that starts with one of the prefixes; nothing
// when none did: the road the restore's scripts take to the Kimi web views.
boost::asio::awaitable<std::optional<std::string>> kimi_find_in_editor_frames(std::string script,
                                                                             std::vector<std::string> prefixes);

// The string entries of the answer's `titles`.
std::vector<std::string> kimi_restore_titles(const nlohmann::json& answer);
// The tids of the census's Kimi chat threads (terminal ones left out), in census order.
std::vector<std::string> kimi_thread_ids(const nlohmann::json& census);

}  // namespace td::ai
