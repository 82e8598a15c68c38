#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/guarded.h"

// Process-wide AI-thread state that the control API's readers copy and that the tab walk and the
// tab mirror own (the prompt jobs' own stores are in core/ai/job_state/). Each store has its own lock, held only for one copy; a
// store whose owner has not written it yet reads empty.

namespace td::ai {

// The position key of the tab the running tab walk visits; none when no walk runs.
std::optional<std::string> ai_threads_walk();
void set_ai_threads_walk(std::optional<std::string> tid);

// The editor extension's tab list pushed over its event stream, with when it arrived.
struct TabsMirror {
  nlohmann::json tabs;
  std::chrono::steady_clock::time_point at;
};
std::optional<TabsMirror> ai_tabs_mirror();
// `at`: when it was stored, on the clock of the stream that stores it.
void set_ai_tabs_mirror(nlohmann::json tabs, base::TimePoint at);
bool ai_tabs_mirror_connected();
void set_ai_tabs_mirror_connected(bool connected);
std::uint64_t ai_tabs_mirror_frames();
void count_ai_tabs_mirror_frame();

// Resume pins: the conversation a resume (or a prompt job) opened a tab for, by the tab's
// resource name. A later pin for the same tab replaces the earlier one; nothing removes pins.
struct ResumePin {
  std::string type;  // agent kind
  std::string sid;
};
void ai_threads_resumed_tab_set(const std::string& res, ResumePin pin);
std::optional<ResumePin> ai_threads_resumed_tab(const std::string& res);

// Texts of conditions logged once per run: true when the text was not there yet.
bool ai_threads_dedupe_logged_insert(const std::string& text);

// The stores themselves, each under its own lock (or atomic).
struct SharedStores {
  base::Guarded<std::optional<std::string>> walk;
  base::Guarded<std::optional<TabsMirror>> mirror;
  std::atomic<bool> mirror_connected{false};
  std::atomic<std::uint64_t> mirror_frames{0};
  base::Guarded<std::map<std::string, ResumePin>> resumed_tabs;
  base::Guarded<std::set<std::string>> dedupe_logged;
};
// Where the process keeps them, which every function above reads and changes.
SharedStores& process_shared_stores();
// The same pin among `stores`' resume pins, for an owner handed them (the prompt jobs' table).
void ai_threads_resumed_tab_set(SharedStores& stores, const std::string& res, ResumePin pin);
// Every resume pin of `stores`, for an owner handed them (the census).
std::map<std::string, ResumePin> ai_threads_resumed_tabs(SharedStores& stores);
// The same as ai_threads_dedupe_logged_insert, on `stores`' texts.
bool ai_threads_dedupe_logged_insert(SharedStores& stores, const std::string& text);
// The tab list and the stream's state in `stores`, for an owner handed them (the prompt runs).
std::optional<TabsMirror> ai_tabs_mirror(SharedStores& stores);
bool ai_tabs_mirror_connected(SharedStores& stores);

}  // namespace td::ai
