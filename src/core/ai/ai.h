#pragma once

#include <filesystem>

// What the rest of the program calls of the AI-thread engine: its background tasks, the
// one-time rename of stored thread names, the sample-prompt refresh and the gated evaluation in
// the application's own shell page.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "base/app_handle.h"

namespace td::ai {

// The background tasks started with the control API (sweeper, event drain, binding listener,
// tab mirror, hook keeper, in this order); returns at once. The engine installs the starter;
// until then none starts.
void start_thread_tasks(const shell::AppHandle& app);
struct ThreadTasks {
  std::function<void(const shell::AppHandle&)> start = [](const shell::AppHandle&) {};
};
base::Slot<ThreadTasks>& thread_tasks();

// Starts the move of stored legacy Codex thread names into Codex's own titles, once, from the
// control API's start-up task; returns at once. The engine installs the move; until then nothing
// is renamed.
void rename_legacy_thread_names();
struct LegacyNameMigration {
  std::function<boost::asio::awaitable<void>()> run;
};
base::Slot<LegacyNameMigration>& legacy_name_migration();

// What one refresh of the remote sample-prompt list came to.
enum class RemotePromptList {
  unreachable,  // nothing asked (the last attempt is too recent) or no answer from the wiki
  unchanged,    // an answer came and the cached list stays as it was
  changed,      // the cache holds a new list
};

// The refresh itself, blocking; the wiki client installs it. Until then nothing is fetched.
struct RemotePromptRefresh {
  std::function<RemotePromptList(std::uint64_t min_interval_seconds)> refresh = [](std::uint64_t) {
    return RemotePromptList::unreachable;
  };
};
base::Slot<RemotePromptRefresh>& remote_prompt_refresh();

// Fetches the remote sample-prompt list at most once per interval, on the blocking pool.
boost::asio::awaitable<RemotePromptList> refresh_remote_sample_prompts(std::uint64_t min_interval_seconds);

// The AI turns in progress: one "<agent kind> <first 8 characters of the session id>" per agent
// session whose last lifecycle hook event (under 30 minutes old) left it mid-turn. The engine
// installs its reader; without it no hook event is taken in, so no session is known mid-turn.
struct BusyTurns {
  std::function<std::vector<std::string>()> list = [] { return std::vector<std::string>{}; };
};
base::Slot<BusyTurns>& busy_turns();
std::vector<std::string> ai_threads_busy();

// Which web browsers run on the desktop now: {browser_open, foreground, count, titles, brand};
// nothing about windows is known here, so `foreground` is false and `titles` empty.
nlohmann::json auth_browser_state_json();
// The same over the process entries listed under `proc`.
nlohmann::json auth_browser_state_in(const std::filesystem::path& proc);
// The census above as set-up's sign-in wait is handed it; a test hands in its own answer.
struct BrowserCensus {
  std::function<nlohmann::json()> state = auth_browser_state_json;
};

}  // namespace td::ai
