#pragma once

// Webview follow: the chat in front of the editor names the web view that shows it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "base/tasks.h"
#include "shell/app_shell.h"

namespace td::ai {

// For every census of the tab stream, with its tab list; starts a detached task when a chat is in
// front, returns at once.
void webview_follow_on_census(const nlohmann::json& tabs);

// The application whose windows hear which chat is in front; until it is set nothing is emitted.
void webview_follow_register_app(shell::AppHandle app);

// The clock of the naming's settle and of the disk index's age (a test moves its own).
struct WebviewFollowTiming {
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep = base::sleep_for;
};
base::Slot<WebviewFollowTiming>& webview_follow_timing();

// How the follow tells the chat in front and its session id (tests check them one by one).
struct ActiveChat {
  std::string kind;
  std::string label;
  std::int64_t group = -1;
  std::int64_t index = -1;
};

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
