/*
 * Remembers which editor tab is in front and, for a limited window after an editor reload, puts it
 * back when another tab takes its place. While no window is open, each census records the front
 * tab in memory and on disk; on_restart() turns that record into a window and starts a task that
 * watches for user input. While the window is open, a census that finds another tab in front
 * starts a restore task, which waits, checks that neither the user nor the program chose that tab,
 * and reveals the kept one. The tasks reach the shared state through weak pointers, so they must
 * lock it and look at the window again after each wait.
 */
#include "ai/mirror/tab_keep.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ai/mirror/scripts.h"
#include "ai/pages/extension_client.h"
#include "core/ai/shared_stores.h"
#include "core/ai/terminal_launch.h"
#include "base/dirs.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "webview/eval/context_eval.h"
#include "core/workspace/exec/editor_wake.h"
#include "core/workspace/exec/vscode_commands.h"

namespace td::ai {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The messages spell this out as "2 min", so they have to change with it.
constexpr auto kWindow = std::chrono::seconds(120);
// How long a newcomer must have been in front before a restore acts, so that tabs passing through
// while the editor loads are let go by.
constexpr auto kForeignHold = std::chrono::seconds(3);
constexpr auto kWatchSpan = std::chrono::seconds(15);
// The restore that reaches this count also makes the window stand down, which ends a tug of war
// with whatever moves the front tab.
constexpr std::uint32_t kMaxRestores = 3;

}  // namespace

// The keep's memory, shared with the tasks it starts, which may outlive the call that started them.
struct TabKeep::State {
  State(const RecoverySwitches& on, std::shared_ptr<const TabActions> tab_actions, webview::FrameBus bus,
        ExtensionClient client)
      : switches(on), actions(std::move(tab_actions)), frames(std::move(bus)), extension(std::move(client)) {}
  // Held by reference: the switches must outlive the keep and any task that has the state locked.
  const RecoverySwitches& switches;
  const std::shared_ptr<const TabActions> actions;
  // The editor's frames the input hook is read in; each task keeps its own copy.
  const webview::FrameBus frames;
  // The extension a restore reveals the tab through; each task keeps its own copy.
  const ExtensionClient extension;
  // One keep period after a reload, guarded by window_mutex. A window that stood down stays here
  // until the next census removes it.
  struct KeepWindow {
    KeptTab tab;
    // The description of the tab last seen in front; a different one is logged and starts the hold
    // time anew.
    std::string last_front;
    // On the steady clock, for measuring the window's length; opened_ms is the same moment in Unix
    // ms, to compare with the stamp of the program's own tab actions.
    Clock::time_point opened;
    Clock::time_point front_since;
    std::string why;
    std::uint64_t opened_ms = 0;
    std::uint32_t restores = 0;
    // Set before a restore task is spawned and cleared when it reports, so that censuses in
    // between do not start a second one for this window.
    bool restoring = false;
    bool stood_down = false;
    // Set by the input watch and kept for the rest of the window, so a restore long after the
    // click still respects it.
    bool user_input = false;
  };
  std::mutex window_mutex;
  std::optional<KeepWindow> tab_keep_window;
  // Where both are needed, last_mutex is taken before folder_mutex; window_mutex is not held
  // together with either. Keep to this order, or two callers can deadlock.
  std::mutex last_mutex;
  std::optional<KeptTab> tab_keep_last;
  std::mutex folder_mutex;
  // The folder the editor had open when tab_keep_last was recorded; empty when none was known.
  std::optional<std::string> tab_keep_folder;
};

namespace {

using SharedState = std::shared_ptr<TabKeep::State>;
// A task's hold on the keep's memory: a keep that is gone leaves its tasks no window to work on.
using WeakState = std::weak_ptr<TabKeep::State>;
using KeepWindow = TabKeep::State::KeepWindow;

struct RunningTasks {
  std::mutex mutex;
  std::map<const base::Clock*, std::size_t> on;
};
RunningTasks& running_tasks() {
  static auto* tasks = new RunningTasks;  // a task may still end while statics are torn down
  return *tasks;
}

// Counts a task of the keep, by the clock it runs on, from its spawn to the end of its frame,
// however it ends: made before the task is spawned and held by the task, so no moment between the
// two reads as "ended".
class RunningTask {
 public:
  explicit RunningTask(const base::Clock& clock) : clock_(&clock) {
    auto& tasks = running_tasks();
    std::lock_guard lock(tasks.mutex);
    // A clock seen for the first time starts from 0 here.
    ++tasks.on[clock_];
  }
  ~RunningTask() {
    auto& tasks = running_tasks();
    std::lock_guard lock(tasks.mutex);
    // The entry goes with its last task, so the map keeps no address of a clock that is gone.
    if (--tasks.on[clock_] == 0) tasks.on.erase(clock_);
  }
  RunningTask(const RunningTask&) = delete;
  RunningTask& operator=(const RunningTask&) = delete;

 private:
  const base::Clock* clock_;
};
using Running = std::shared_ptr<const RunningTask>;

// Cut down to whole seconds, with negative spans as 0: 3.9 s gives 3.
std::uint64_t whole_secs(Clock::duration span) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(span).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

bool switches_on(const RecoverySwitches& switches) { return switches.enabled.load() && switches.tab_keep.load(); }

std::filesystem::path kept_path() { return base::dirs_path("tab-keep.json"); }

std::optional<json> read_file() {
  std::ifstream in(kept_path());
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // The last argument turns exceptions off: broken text gives a discarded value, which is treated
  // like a missing file.
  json parsed = json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// Written beside the file first and moved over it, so a reader never sees half of it. Failures
// are dropped: the remembered tab in memory is what the next window uses.
void write_file(const KeptTab& tab, const std::optional<std::string>& folder, std::uint64_t at_ms) {
  const std::filesystem::path path = kept_path();
  std::filesystem::path temp = path;
  // tab-keep.json becomes tab-keep.json.tmp in the same directory, so the rename does not have to
  // cross file systems.
  temp.replace_extension("json.tmp");
  {
    // The inner block closes the stream, and so flushes it, before the file is renamed.
    std::ofstream out(temp, std::ios::trunc);
    if (!out) return;
    out << kept_file_text(tab, folder, at_ms);
    if (!out) return;
  }
  std::error_code error;
  // With an error code the call does not throw; a failed rename leaves the earlier file in place.
  std::filesystem::rename(temp, path, error);
}

const char* focus_command(std::uint64_t group) {
  static constexpr const char* kCommands[] = {
      "workbench.action.focusFirstEditorGroup",   "workbench.action.focusSecondEditorGroup",
      "workbench.action.focusThirdEditorGroup",   "workbench.action.focusFourthEditorGroup",
      "workbench.action.focusFifthEditorGroup",   "workbench.action.focusSixthEditorGroup",
      "workbench.action.focusSeventhEditorGroup", "workbench.action.focusEighthEditorGroup"};
  // Groups count from 0: group 0 gives the first command, 7 the eighth, and 8 or more none.
  return group < std::size(kCommands) ? kCommands[group] : nullptr;
}

// The input-hook script's value in the workbench; nothing when the evaluation failed.
boost::asio::awaitable<std::optional<json>> input_hook_value(const webview::FrameBus& frames) {
  auto outcome = co_await webview::cdp_eval_in_target(frames, frames.current_ports(), "workbench", std::nullopt,
                                                      std::nullopt, std::nullopt,
                                                      std::string(tab_keep_input_script_source()), false);
  if (!outcome) co_return std::nullopt;
  co_return std::move(outcome->value);
}

std::optional<json> mirrored_tabs() {
  auto mirror = ai_tabs_mirror();
  if (!mirror) return std::nullopt;
  return std::move(mirror->tabs);
}

bool input_seen(const std::optional<json>& value) {
  // A failed read, a value that is no number, and 0 all count as no input, so an unreadable page
  // does not by itself stop a restore.
  return value && value->is_number() && value->get<double>() > 0;
}

// Declared ahead because handle_window() spawns it, while its body needs restore_once() further
// down.
boost::asio::awaitable<void> tab_keep_restore(base::Clock& clock, WeakState weak, Running running);

// Whether the keep still has a window that has not stood down.
bool window_open(const WeakState& weak) {
  // The strong pointer ends with this call, so a waiting task does not keep the memory of a
  // destroyed keep alive.
  const SharedState state = weak.lock();
  if (!state) return false;
  std::lock_guard lock(state->window_mutex);
  return state->tab_keep_window && !state->tab_keep_window->stood_down;
}

// Built outside the coroutines (g++ 12 miscompiles some braced initialisers inside them).
RestoreOutcome stand_down(std::string reason) { return {RestoreOutcome::Kind::stand_down, std::move(reason)}; }
RestoreOutcome outcome_of(RestoreOutcome::Kind kind, std::string text = {}) { return {kind, std::move(text)}; }
json reveal_body(const std::string& tid) { return json{{"tid", tid}}; }
json focus_body(const char* command) { return json{{"command", command}, {"nowait", true}}; }

// `running` is held by the task's frame until it ends.
boost::asio::awaitable<void> input_watch(base::Clock& clock, WeakState weak, webview::FrameBus frames,
                                         [[maybe_unused]] Running running) {
  const auto started = clock.now();
  while (clock.now() - started < kWatchSpan) {
    // Checked before each read, so the watch ends early once the window is closed or has stood
    // down.
    if (!window_open(weak)) co_return;
    const std::optional<json> value = co_await input_hook_value(frames);
    if (input_seen(value)) {
      // The keep or its window may have gone while the page was read, so both are looked up again
      // before the flag is set.
      if (const SharedState state = weak.lock()) {
        std::lock_guard lock(state->window_mutex);
        if (state->tab_keep_window) state->tab_keep_window->user_input = true;
      }
      base::log("[tab-keep] you clicked or typed in the editor {} s after it reloaded",
                whole_secs(clock.now() - started));
      co_return;
    }
    co_await clock.sleep_for(kTabKeepWatchStep);
  }
}

void spawn_input_watch(base::Clock& clock, const SharedState& state) {
  auto running = std::make_shared<const RunningTask>(clock);
  base::spawn_task("tab keep input watch",
                   [&clock, weak = WeakState(state), frames = state->frames, running] {
                     // The arguments are passed by value into the coroutine's frame, so they last
                     // after the lambda itself is gone. The clock alone goes by reference and must
                     // outlive the task.
                     return input_watch(clock, weak, frames, running);
                   });
}

// The window step of a census; true when the census must not record the front tab.
bool handle_window(base::Clock& clock, const SharedState& state, const std::optional<KeptTab>& front) {
  auto& window_mutex = state->window_mutex;
  auto& tab_keep_window = state->tab_keep_window;
  bool start_restore = false;
  {
    std::lock_guard lock(window_mutex);
    if (!tab_keep_window) return false;
    KeepWindow& window = *tab_keep_window;
    // The census after a stand-down drops the window and returns false, so the tab now in front is
    // recorded as the new one to keep.
    if (window.stood_down) {
      tab_keep_window.reset();
      return false;
    }
    const auto now = clock.now();
    if (now - window.opened > kWindow) {
      if (window.restores > 0) {
        base::log("[tab-keep] keep window over: {} put back in front {} time(s)", describe(window.tab),
                  window.restores);
      }
      tab_keep_window.reset();
      return false;
    }
    // With no front tab known there is nothing to judge, but the window stays open and nothing is
    // recorded.
    if (!front) return true;
    if (same_tab(*front, window.tab)) {
      // Makes the next other tab count as a newcomer. If B comes at 5 s, the kept tab is back at 6
      // s and B returns at 8 s, B's hold time runs from 8 s.
      window.last_front = describe(*front);
      return true;
    }
    const std::string came = describe(*front);
    if (came != window.last_front) {
      base::log("[tab-keep] {} came to the front {} s after {} (you were on {})", came,
                whole_secs(now - window.opened), window.why, describe(window.tab));
      window.last_front = came;
      window.front_since = now;
    }
    // One attempt at a time, and none once the limit of restores is reached.
    if (!window.restoring && window.restores < kMaxRestores) {
      window.restoring = true;
      start_restore = true;
    }
  }
  // Spawned after the lock is released: the task takes window_mutex itself, and a std::mutex
  // cannot be locked twice by one thread.
  if (start_restore) {
    auto running = std::make_shared<const RunningTask>(clock);
    base::spawn_task("tab keep restore",
                     [&clock, weak = WeakState(state), running] { return tab_keep_restore(clock, weak, running); });
  }
  return true;
}

void record_front(base::Clock& clock, TabKeep::State& state, const KeptTab& front) {
  auto& last_mutex = state.last_mutex;
  auto& tab_keep_last = state.tab_keep_last;
  auto& folder_mutex = state.folder_mutex;
  auto& tab_keep_folder = state.tab_keep_folder;
  // Held to the end, so that comparing, writing the file and updating the memory are one step for
  // two censuses at once.
  std::lock_guard last_lock(last_mutex);
  const std::optional<std::string> folder = workspace::editor_open_folder();
  {
    std::lock_guard folder_lock(folder_mutex);
    // The same tab in the same folder writes nothing, so a quiet editor does not rewrite the file
    // at each census.
    if (tab_keep_last && *tab_keep_last == front && tab_keep_folder == folder) return;
  }
  write_file(front, folder, clock.unix_ms());
  {
    std::lock_guard folder_lock(folder_mutex);
    tab_keep_folder = folder;
  }
  tab_keep_last = front;
}

// One attempt to bring the kept tab back. The cheap reasons to leave things alone come first, then
// the page is asked for input, and only then is a matching tab looked for and revealed. "nothing"
// and "already_front" leave the window open for a later attempt, while "stand_down" ends the
// keeping. The parameters are values, apart from the clock, because the coroutine outlives its
// caller's locals.
boost::asio::awaitable<RestoreOutcome> restore_once(base::Clock& clock, WeakState weak,
                                                    std::shared_ptr<const TabActions> actions,
                                                    webview::FrameBus frames, ExtensionClient extension, KeptTab tab,
                                                    Clock::time_point opened, std::uint64_t opened_ms) {
  using Kind = RestoreOutcome::Kind;
  if (clock.now() - opened > kWindow) co_return stand_down("the 2 min keep window ended");
  const std::optional<json> tabs = mirrored_tabs();
  if (!tabs) co_return outcome_of(Kind::nothing);
  const std::optional<KeptTab> front = front_tab(*tabs);
  if (!front) co_return outcome_of(Kind::nothing);
  if (same_tab(*front, tab)) co_return outcome_of(Kind::already_front);
  // A tab the program opened or focused after the window opened wins over the kept one; an equal
  // stamp does not count as later.
  if (actions->last_ms() > opened_ms) {
    co_return stand_down(
        fmt::format("Tessaren opened or focused a tab on purpose since the reload, so {} stays", describe(*front)));
  }
  const std::string user_reason =
      fmt::format("you clicked or typed in the editor after the reload, so {} stays", describe(*front));
  bool user_input = false;
  if (const SharedState state = weak.lock()) {
    std::lock_guard lock(state->window_mutex);
    user_input = state->tab_keep_window && state->tab_keep_window->user_input;
  }
  if (user_input) co_return stand_down(user_reason);
  // Asked again at this point, because the input watch runs for only the first 15 s of a window
  // that lasts 120 s.
  const std::optional<json> input = co_await input_hook_value(frames);
  if (input_seen(input)) co_return stand_down(user_reason);

  std::vector<KeptTab> matches;
  std::vector<KeptTab> candidates;
  if (tabs->is_array()) {
    // An entry that is no object is read as an empty one: kind "other", no label, group 0, index
    // 0.
    for (const auto& one : *tabs) candidates.push_back(tab_from(one.is_object() ? one : json::object()));
  }
  for (const auto& candidate : candidates) {
    if (same_tab(candidate, tab)) matches.push_back(candidate);
  }
  // No tab has the same identity, so one of the same kind in the same place is taken. A Codex tab
  // kept as "Fix login" at group 0, index 2 is found there even if its label is now "Codex".
  if (matches.empty()) {
    for (const auto& candidate : candidates) {
      if (candidate.kind == tab.kind && candidate.group == tab.group && candidate.index == tab.index) {
        matches.push_back(candidate);
      }
    }
  }
  if (matches.empty()) co_return outcome_of(Kind::nothing);
  std::optional<KeptTab> chosen;
  // Among several matches the old place decides. With terminals "bash" at g0t1 and g1t0 and the
  // kept one at g1t0, the second is chosen; had the kept one been at g0t3, neither would be, and
  // the keep stands down.
  for (const auto& match : matches) {
    if (match.group == tab.group && match.index == tab.index) {
      chosen = match;
      break;
    }
  }
  // A single match is taken wherever it now sits, so a tab that moved is still found.
  if (!chosen && matches.size() == 1) chosen = matches.front();
  if (!chosen) {
    co_return stand_down(fmt::format("{} tabs match {} and none sits where it was, so it is not clear which one to show",
                                     matches.size(), describe(tab)));
  }
  // Built from the place the tab has now, not the kept one: group 1, index 3 gives "g1t3".
  const std::string tid = fmt::format("g{}t{}", chosen->group, chosen->index);
  json reveal = reveal_body(tid);
  auto answer = co_await extension.post_json("/tabs/reveal", std::move(reveal), 10);
  if (!answer) {
    co_return stand_down(fmt::format("velk-vscode did not answer the reveal: {}", base::utf8_prefix(answer.error(), 120)));
  }
  const json& body = *answer;
  if (!body.is_object() || !base::json_true(body, "ok")) {
    const std::string reason = base::json_text_or(body, "error", "no reason given");
    co_return stand_down(fmt::format("velk-vscode could not reveal {}: {}", describe(tab), reason));
  }
  // Focus is moved only when the tab sits in another group than the one in front and that group
  // has a command. The answer is dropped, so a failed focus still counts as a restore.
  if (const char* command = focus_command(chosen->group); command && chosen->group != front->group) {
    json focus = focus_body(command);
    (void)co_await extension.post_json("/command", std::move(focus), 5);
  }
  // The text names the tab that had come forward, not the kept one; the caller's log line relies
  // on that.
  co_return outcome_of(Kind::restored, describe(*front));
}

// Runs in four steps: wait until the other tab has held the front long enough, copy what is needed
// out of the window, make the attempt, and write the result back. Each step locks the state anew,
// and the task ends quietly if the keep or its window has gone.
boost::asio::awaitable<void> tab_keep_restore(base::Clock& clock, WeakState weak, [[maybe_unused]] Running running) {
  for (;;) {
    co_await clock.sleep_for(kTabKeepRestoreTick);
    // The strong pointer and the lock end with each pass, so neither is held during the sleep.
    const SharedState state = weak.lock();
    if (!state) co_return;
    std::lock_guard lock(state->window_mutex);
    auto& tab_keep_window = state->tab_keep_window;
    if (!tab_keep_window) co_return;
    const auto now = clock.now();
    const bool over = tab_keep_window->stood_down || now - tab_keep_window->opened > kWindow;
    // Each newcomer moves front_since: if B comes at 10 s and C at 12 s, the wait lasts until at
    // least 15 s. A window past its time also leaves the loop, and restore_once() then answers
    // with the stand-down.
    if (over || now - tab_keep_window->front_since >= kForeignHold) break;
  }
  // Copies, so that no lock is held while the attempt waits for the page and the extension.
  KeptTab tab;
  Clock::time_point opened;
  std::uint64_t opened_ms = 0;
  std::string why;
  bool on = false;
  std::shared_ptr<const TabActions> actions;
  webview::FrameBus frames;
  ExtensionClient extension;
  {
    const SharedState state = weak.lock();
    if (!state) co_return;
    actions = state->actions;
    frames = state->frames;
    extension = state->extension;
    std::lock_guard lock(state->window_mutex);
    auto& tab_keep_window = state->tab_keep_window;
    if (!tab_keep_window || tab_keep_window->stood_down) co_return;
    tab = tab_keep_window->tab;
    opened = tab_keep_window->opened;
    opened_ms = tab_keep_window->opened_ms;
    why = tab_keep_window->why;
    // Read again now, since the switches may have been turned off after the window opened.
    on = switches_on(state->switches);
  }
  RestoreOutcome outcome;
  if (!on) {
    outcome = stand_down("turned off in Settings");
  } else {
    outcome = co_await restore_once(clock, weak, actions, frames, extension, tab, opened, opened_ms);
  }
  std::optional<std::string> note;
  {
    const SharedState state = weak.lock();
    if (!state) co_return;
    std::lock_guard lock(state->window_mutex);
    if (!state->tab_keep_window) co_return;
    KeepWindow& window = *state->tab_keep_window;
    // Cleared for every outcome, so that after "nothing" or "already_front" the next census can
    // start another attempt.
    window.restoring = false;
    switch (outcome.kind) {
      case RestoreOutcome::Kind::restored: {
        ++window.restores;
        // The kept tab is in front again, so the next other tab counts as new and gets a hold time
        // of its own.
        window.last_front = describe(window.tab);
        const std::string text =
            fmt::format("put {} back in front ({} had come forward {} s after {})", describe(window.tab), outcome.text,
                        whole_secs(clock.now() - window.opened), window.why);
        base::log("[tab-keep] {}", text);
        note = text;
        // With a limit of 3, the third restore is still carried out and reported, and then the
        // window stands down.
        if (window.restores >= kMaxRestores) {
          window.stood_down = true;
          base::log("[tab-keep] stopped after {} restores: something keeps moving the front tab", window.restores);
        }
        break;
      }
      case RestoreOutcome::Kind::stand_down:
        window.stood_down = true;
        base::log("[tab-keep] standing down: {}", outcome.text);
        note = fmt::format("left the front tab alone: {}", outcome.text);
        break;
      case RestoreOutcome::Kind::already_front:
      case RestoreOutcome::Kind::nothing:
        break;
    }
  }
  // Sent after the lock is released, so window_mutex is not held during the call.
  if (note) workspace::wake_note("tabs", *note);
}

}  // namespace

std::string_view tab_keep_input_hook_script() { return tab_keep_input_script_source(); }

KeptTab tab_from(const json& tab) {
  KeptTab kept;
  kept.kind = base::json_text_or(tab, "kind", "other");
  kept.label = base::json_text_or(tab, "label", "");
  kept.resource = base::json_text_or(tab, "resource", "");
  // The editor's tabs name these groupIndex and tabIndex, while the kept file uses group and
  // index; load_kept() reads the latter.
  kept.group = base::json_count_or(tab, "groupIndex", 0);
  kept.index = base::json_count_or(tab, "tabIndex", 0);
  return kept;
}

std::optional<KeptTab> front_tab(const json& tabs) {
  if (!tabs.is_array()) return std::nullopt;
  for (const auto& tab : tabs) {
    // Each editor group has an active tab of its own, so both flags are needed: with two groups,
    // two tabs are active but only one is in the active group.
    if (base::json_true(tab, "isActiveGroup") && base::json_true(tab, "active")) return tab_from(tab);
  }
  return std::nullopt;
}

bool same_tab(const KeptTab& a, const KeptTab& b) {
  if (a.kind != b.kind) return false;
  // The resource decides only when both tabs have one; otherwise the label does. Place is left out
  // on purpose of the comparison, so a moved tab is still the same tab.
  if (!a.resource.empty() && !b.resource.empty()) return a.resource == b.resource;
  return a.label == b.label;
}

// The text serves for messages and also as last_front, so a change to the wording or the cut also
// changes when a front tab counts as new.
std::string describe(const KeptTab& tab) {
  std::string_view words = "tab";
  if (tab.kind == "claude") words = "Claude tab";
  else if (tab.kind == "codex") words = "Codex tab";
  else if (tab.kind == "kimi") words = "Kimi tab";
  else if (tab.kind == "terminal") words = "terminal tab";
  return fmt::format("the {} \"{}\"", words, base::utf8_prefix(tab.label, 60));
}

std::string kept_file_text(const KeptTab& tab, const std::optional<std::string>& folder, std::uint64_t at_ms) {
  // nlohmann's object keeps its keys sorted, and dump() without indent writes no white space.
  json file = {{"at_ms", at_ms},       {"folder", folder ? json(*folder) : json(nullptr)},
               {"group", tab.group},   {"index", tab.index},
               {"kind", tab.kind},     {"label", tab.label},
               {"resource", tab.resource}};
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw on such a label.
  return file.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<KeptTab> load_kept() {
  const auto file = read_file();
  if (!file) return std::nullopt;
  auto kind = base::json_text(*file, "kind");
  // The kind is the one field that must be there; the others fall back to empty text or 0.
  if (!kind) return std::nullopt;
  KeptTab kept;
  kept.kind = std::move(*kind);
  kept.label = base::json_text_or(*file, "label", "");
  kept.resource = base::json_text_or(*file, "resource", "");
  kept.group = base::json_count_or(*file, "group", 0);
  kept.index = base::json_count_or(*file, "index", 0);
  return kept;
}

std::optional<std::string> load_kept_folder() {
  const auto file = read_file();
  if (!file) return std::nullopt;
  return base::json_text(*file, "folder");
}

TabKeep::TabKeep(const RecoverySwitches& switches, std::shared_ptr<const TabActions> actions, webview::FrameBus frames,
                 ExtensionClient extension)
    : state_(std::make_shared<State>(switches, std::move(actions), std::move(frames), std::move(extension))) {}

// Running tasks are not stopped here. They find the state gone the next time they lock their weak
// pointer, and end.
TabKeep::~TabKeep() = default;

// While a window is open the front tab is not recorded, or the tab that pushed in would replace
// the one to keep. A census without a front tab leaves the last record as it is.
void TabKeep::on_census(base::Clock& clock, const json& tabs) {
  const std::optional<KeptTab> front = front_tab(tabs);
  if (handle_window(clock, state_, front)) return;
  if (front) record_front(clock, *state_, *front);
}

// Opens the window unless the switches are off, no tab is known, or the editor now has another
// folder open. Each of these cases leaves a note that says why and returns before any window
// already open is touched.
void TabKeep::open_window(base::Clock& clock, std::string_view why, std::optional<KeptTab> kept,
                          std::optional<std::string> folder) {
  auto& window_mutex = state_->window_mutex;
  auto& tab_keep_window = state_->tab_keep_window;
  auto& last_mutex = state_->last_mutex;
  auto& tab_keep_last = state_->tab_keep_last;
  if (!switches_on(state_->switches)) {
    workspace::wake_note("tabs", fmt::format("keeping your tab in front is off in Settings > Recovery: after {} the "
                                             "editor shows whatever it restored",
                                             why));
    return;
  }
  if (!kept) {
    workspace::wake_note("tabs", fmt::format("no front tab was recorded before {}: nothing to keep in front", why));
    return;
  }
  const std::optional<std::string> current = workspace::editor_open_folder();
  // Only two known and different folders count as a mismatch; if either is unknown, the window
  // opens.
  if (current && folder && !folder->empty() && *current != *folder) {
    workspace::wake_note("tabs",
                         fmt::format("{} was in {}, and the editor now has {} open: nothing to keep in front after {}",
                                     describe(*kept), *folder, *current, why));
    std::lock_guard lock(last_mutex);
    // Only the memory is cleared. The file stays, and the next restart reads it unless a census
    // records a tab first.
    tab_keep_last.reset();
    return;
  }
  {
    std::lock_guard lock(window_mutex);
    const auto now = clock.now();
    // Replaces any earlier window, so a second reload starts again with 120 s, no restores and no
    // input noted.
    tab_keep_window = KeepWindow{.tab = *kept,
                                 .last_front = {},
                                 .opened = now,
                                 .front_since = now,
                                 .why = std::string(why),
                                 .opened_ms = clock.unix_ms()};
  }
  // Comes after the window is set, since the watch ends at once when it finds none open.
  spawn_input_watch(clock, state_);
  {
    std::lock_guard lock(last_mutex);
    // A tab that came from the file is in memory from here on, so another reload during the window
    // finds it there.
    tab_keep_last = *kept;
  }
  workspace::wake_note("tabs", fmt::format("keeping {} in front after {} (for 2 min, unless you pick a tab yourself)",
                                           describe(*kept), why));
}

void TabKeep::on_restart(base::Clock& clock) {
  auto& last_mutex = state_->last_mutex;
  auto& tab_keep_last = state_->tab_keep_last;
  auto& folder_mutex = state_->folder_mutex;
  auto& tab_keep_folder = state_->tab_keep_folder;
  std::optional<KeptTab> kept;
  std::optional<std::string> folder;
  bool from_memory = false;
  {
    std::lock_guard lock(last_mutex);
    // Memory comes first; the file serves when no tab has been recorded or kept since the keep was
    // made. Tab and folder come from the same source, so they belong together.
    if (tab_keep_last) {
      kept = tab_keep_last;
      from_memory = true;
    }
  }
  if (from_memory) {
    std::lock_guard lock(folder_mutex);
    folder = tab_keep_folder;
  } else {
    kept = load_kept();
    folder = load_kept_folder();
  }
  open_window(clock, "the editor reload", std::move(kept), std::move(folder));
}

boost::asio::awaitable<RestoreOutcome> TabKeep::restore_once(base::Clock& clock, KeptTab tab,
                                                             Clock::time_point opened, std::uint64_t opened_ms) {
  // The full name picks the free function; a plain restore_once would find this member instead.
  return ::td::ai::restore_once(clock, WeakState(state_), state_->actions, state_->frames, state_->extension,
                                std::move(tab), opened, opened_ms);
}

std::optional<KeepWindowView> TabKeep::window_view() const {
  std::lock_guard lock(state_->window_mutex);
  if (!state_->tab_keep_window) return std::nullopt;
  const KeepWindow& window = *state_->tab_keep_window;
  // A copy made under the lock, so the caller can read it while tasks change the window.
  return KeepWindowView{window.tab,      window.last_front, window.restores,
                        window.restoring, window.stood_down, window.user_input};
}

std::size_t tab_keep_tasks_running(const base::Clock& clock) {
  auto& tasks = running_tasks();
  std::lock_guard lock(tasks.mutex);
  // Looked up with find, as operator[] would leave an entry for a clock that has no tasks.
  const auto it = tasks.on.find(&clock);
  return it == tasks.on.end() ? 0 : it->second;
}

}  // namespace td::ai
