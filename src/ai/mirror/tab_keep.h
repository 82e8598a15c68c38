#pragma once

// Tab keep: after the editor reloads (or the program starts) the tab the user had in front is put
// back in front when something else takes its place, and the front tab is remembered across runs
// in tab-keep.json.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/pages/extension_client.h"
#include "ai/mirror/recovery_switches.h"
#include "base/clock.h"
#include "core/ai/terminal_launch.h"
#include "webview/eval/frame_eval.h"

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

// The remembered front tab and folder (tab-keep.json); none when the file is missing or bad.
std::optional<KeptTab> load_kept();
std::optional<std::string> load_kept_folder();


// The input watch looks for the user's own input this often...
inline constexpr std::chrono::milliseconds kTabKeepWatchStep{700};
// ...and the restore looks this often whether the foreign tab has held the front long enough.
inline constexpr std::chrono::milliseconds kTabKeepRestoreTick{1000};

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

// A copy of the open window: tab, restores, stood_down, restoring, user_input.
struct KeepWindowView {
  KeptTab tab;
  std::string last_front;
  std::uint32_t restores = 0;
  bool restoring = false;
  bool stood_down = false;
  bool user_input = false;
};

// The keep of one tab stream: its keep window and the front tab and folder it recorded last. The
// window and the tasks it starts are measured and paced on the clock the stream hands in; the tasks
// go on using it after the call returns, so it must outlive them (the program's clock lives for the
// whole process). A task may outlive the keep: it then finds no window to work on and ends.
class TabKeep {
 public:
  struct State;

  // Keeps nothing while `switches` say recovery or the tab keep is off; they must outlive the
  // keep's tasks (the program's live for the whole process). Stands down once `actions` holds a tab
  // action after its window opened: entry hands the program's, which every owner that opens or
  // focuses a tab notes in. Reads the user's input in the workbench among `frames`, and reveals a
  // tab through the extension `extension` reaches.
  TabKeep(const RecoverySwitches& switches, std::shared_ptr<const TabActions> actions, webview::FrameBus frames,
          ExtensionClient extension);
  ~TabKeep();
  TabKeep(const TabKeep&) = delete;
  TabKeep& operator=(const TabKeep&) = delete;

  // For every census of the tab stream, with its tab list, before the mirror stores it.
  void on_census(base::Clock& clock, const nlohmann::json& tabs);
  // The stream saw the editor reload.
  void on_restart(base::Clock& clock);
  // The first connection since the program started: opens a keep window for the remembered tab.
  void open_window(base::Clock& clock, std::string_view why, std::optional<KeptTab> kept,
                   std::optional<std::string> folder);
  boost::asio::awaitable<RestoreOutcome> restore_once(base::Clock& clock, KeptTab tab,
                                                      std::chrono::steady_clock::time_point opened,
                                                      std::uint64_t opened_ms);
  std::optional<KeepWindowView> window_view() const;

 private:
  std::shared_ptr<State> state_;
};

// How many of the keep's tasks (input watches, restores) on this clock were started and have not
// yet ended.
std::size_t tab_keep_tasks_running(const base::Clock& clock);

}  // namespace td::ai
