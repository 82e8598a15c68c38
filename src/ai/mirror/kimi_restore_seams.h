#pragma once

// What the Kimi restore reaches outside itself, for tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"

namespace td::ai {

struct KimiRestoreSeams {
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  // GET /ai/kimi-restore on the extension's port: the parsed answer, nothing on any failure.
  std::function<boost::asio::awaitable<std::optional<nlohmann::json>>(std::uint16_t port)> titles;
  std::function<boost::asio::awaitable<nlohmann::json>()> census;
  std::function<boost::asio::awaitable<void>(std::string tid)> focus;
  // The first editor frame's answer that starts with one of the prefixes; nothing when none did.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string script,
                                                                   std::vector<std::string> prefixes)>
      find;
};
base::Slot<KimiRestoreSeams>& kimi_restore_seams();

// The string entries of the answer's `titles`.
std::vector<std::string> kimi_restore_titles(const nlohmann::json& answer);
// The tids of the census's Kimi chat threads (terminal ones left out), in census order.
std::vector<std::string> kimi_thread_ids(const nlohmann::json& census);

}  // namespace td::ai
