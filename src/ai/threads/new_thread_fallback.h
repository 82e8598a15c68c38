#pragma once

// The way to a new Codex or Kimi tab after the agent's extension command proved none: the key
// chord, a late look at the tab list, then the command palette; the new tab is moved into the
// group the user was working in and the staged name and tags are bound to it only when exactly one
// new tab can be told apart.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/threads/new_thread.h"
#include "base/slot.h"

namespace td::ai {

// The command-palette title that opens a new tab of the kind; empty for a kind without one.
std::string new_tab_palette_title(const std::string& kind);

// What the fallback reaches; the defaults are the settings file, the workbench, the staged labels
// and the census refresh.
struct FallbackSteps {
  std::function<nlohmann::json()> settings;
  std::function<boost::asio::awaitable<std::int64_t>()> active_group;
  // The editor's tab resources; none when the workbench did not answer.
  std::function<boost::asio::awaitable<std::optional<std::vector<std::string>>>()> tab_resources;
  std::function<boost::asio::awaitable<nlohmann::json>(std::string kind)> keybinding;
  std::function<boost::asio::awaitable<nlohmann::json>(std::string title)> palette;
  std::function<boost::asio::awaitable<nlohmann::json>(std::string resource, std::int64_t group)> place;
  std::function<bool(const std::string& key, const std::string& resource)> bind_label;
  std::function<void(const std::string& key)> drop_label;
  std::function<void()> refresh_census;
};
base::Slot<FallbackSteps>& fallback_steps();

struct FallbackTiming {
  std::chrono::milliseconds late_check{1500};  // before the late look after a failed chord
  std::chrono::milliseconds palette_poll{250};  // before each of the 20 looks after the palette
};
base::Slot<FallbackTiming>& fallback_timing();

}  // namespace td::ai
