#pragma once

// Tab keep: after the editor reloads (or the program starts) the tab the user had in front is put
// back in front when something else takes its place, and the front tab is remembered across runs
// in tab-keep.json.

#include <atomic>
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

namespace td::ai {

// One remembered tab.
struct KeptTab {
  std::string kind;
  std::string label;
  std::string resource;
  std::uint64_t group = 0;
  std::uint64_t index = 0;
  bool operator==(const KeptTab&) const = default;
};

// For every census of the tab stream, with its tab list, before the mirror stores it.
void tab_keep_on_census(const nlohmann::json& tabs);
// The stream saw the editor reload.
void tab_keep_on_restart();
// The first connection since the program started: opens a keep window for the remembered tab.
void open_window(std::string_view why, std::optional<KeptTab> kept, std::optional<std::string> folder);
// The remembered front tab and folder (tab-keep.json); none when the file is missing or bad.
std::optional<KeptTab> load_kept();
std::optional<std::string> load_kept_folder();

// All recovery actions, and keeping the front tab across reloads; both on at start.
std::atomic<bool>& recovery_enabled();
std::atomic<bool>& recovery_tab_keep();

// The input watch looks for the user's own input this often...
inline constexpr std::chrono::milliseconds kTabKeepWatchStep{700};
// ...and the restore looks this often whether the foreign tab has held the front long enough.
inline constexpr std::chrono::milliseconds kTabKeepRestoreTick{1000};

// Unix milliseconds by the system clock, 0 before 1970.
std::uint64_t tab_keep_wall_ms();

// The clocks the keep window and its tasks are measured on, and the tasks' pauses (a test moves
// its own).
struct TabKeepTiming {
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<std::uint64_t()> wall_ms = tab_keep_wall_ms;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep = base::sleep_for;
};
base::Slot<TabKeepTiming>& tab_keep_timing();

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
