#pragma once

// What tab keep reaches outside itself, in one table a test replaces: the clocks, the waits, the
// mirror's tab list, the extension, the workbench page, the editor folder and the note channel.
// Also the two switches of the recovery features, both on at start.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/mirror/tab_keep.h"
#include "base/slot.h"

namespace td::ai {

struct TabKeepSeams {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<std::uint64_t()> wall_ms;  // Unix milliseconds, 0 before 1970
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  std::function<std::optional<nlohmann::json>()> mirror_tabs;
  std::function<boost::asio::awaitable<std::expected<nlohmann::json, std::string>>(std::string path,
                                                                                    nlohmann::json body,
                                                                                    std::uint64_t limit_secs)>
      post;
  // The input-hook script's value in the workbench; nothing when the evaluation failed.
  std::function<boost::asio::awaitable<std::optional<nlohmann::json>>()> input_hook;
  std::function<std::optional<std::string>()> open_folder;
  std::function<std::uint64_t()> tab_action_at_ms;
  std::function<void(std::string_view topic, std::string_view message)> note;
  std::function<std::filesystem::path()> file;
  // Starts a detached task (the restore and the input watch).
  std::function<void(std::string name, std::function<boost::asio::awaitable<void>()> task)> spawn;
};
base::Slot<TabKeepSeams>& tab_keep_seams();

// All recovery actions, and keeping the front tab across reloads.
std::atomic<bool>& recovery_enabled();
std::atomic<bool>& recovery_tab_keep();

// The rules of the feature, named as they are used.
std::optional<KeptTab> front_tab(const nlohmann::json& tabs);
KeptTab tab_from(const nlohmann::json& tab);
bool same_tab(const KeptTab& a, const KeptTab& b);
std::string describe(const KeptTab& tab);
// The compact, sorted text of tab-keep.json.
std::string kept_file_text(const KeptTab& tab, const std::optional<std::string>& folder, std::uint64_t at_ms);
// The script that installs the input listeners once and reports the last input (a number).
std::string_view tab_keep_input_hook_script();

// One restore attempt's outcome.
struct RestoreOutcome {
  enum class Kind { restored, stand_down, already_front, nothing };
  Kind kind = Kind::nothing;
  std::string text;  // the displaced tab's description, or the stand-down reason
};
boost::asio::awaitable<RestoreOutcome> tab_keep_restore_once(KeptTab tab,
                                                             std::chrono::steady_clock::time_point opened,
                                                             std::uint64_t opened_ms);

// A copy of the open window for tests: tab, restores, stood_down, restoring, user_input.
struct KeepWindowView {
  KeptTab tab;
  std::string last_front;
  std::uint32_t restores = 0;
  bool restoring = false;
  bool stood_down = false;
  bool user_input = false;
};
std::optional<KeepWindowView> tab_keep_window_view();
void reset_tab_keep_for_tests();

}  // namespace td::ai
