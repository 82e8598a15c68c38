#pragma once

// The rules of webview follow and what it reaches outside itself, for tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"

namespace td::ai {

struct ActiveChat {
  std::string kind;
  std::string label;
  std::int64_t group = -1;
  std::int64_t index = -1;
};

struct WebviewFollowSeams {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  std::function<std::optional<nlohmann::json>(std::chrono::nanoseconds max_age)> census;
  std::function<boost::asio::awaitable<nlohmann::json>()> disk_sessions;
  // Emits the event; false when no application is registered.
  std::function<bool(std::string_view event, const nlohmann::json& payload)> emit;
  std::function<void(std::string name, std::function<boost::asio::awaitable<void>()> task)> spawn;
};
base::Slot<WebviewFollowSeams>& webview_follow_seams();

std::optional<ActiveChat> active_chat_of(const nlohmann::json& tabs);
std::string follow_normalised_label(std::string_view label);
bool generic_chat_label(std::string_view label);
std::optional<std::string> sid_for_chat_at(const nlohmann::json& census, const ActiveChat& chat, bool allow_position);
std::optional<std::string> sid_from_disk(const nlohmann::json& rows, std::string_view label);
std::optional<std::string> sid_now(const ActiveChat& chat);
void warm_disk_index(std::uint64_t max_age_seconds);
bool name_chat(const std::string& key, const std::optional<std::string>& sid, const std::string& kind,
               const std::string& label);

void reset_webview_follow_for_tests();

}  // namespace td::ai
