#pragma once

// Webview follow: the chat in front of the editor names the web view that shows it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/sessions/workspace_scripts.h"
#include "core/ai/thread_cache.h"
#include "base/clock.h"
#include "shell/app_shell.h"

namespace td::ai {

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

// The follow's state (the naming in flight, the disk index and the chat named last) and the clock
// of the naming's settle and of the disk index's age. The program makes one; a test makes its own
// on a clock it holds.
class WebviewFollow {
 public:
  struct Options {
    std::chrono::milliseconds settle{150};  // the front chat must stay in front this long
    // A stored census this old or older no longer places a chat by its tab's position.
    std::chrono::milliseconds position_trust{5000};
  };
  struct Boundaries {
    base::Clock& clock;
    // The thread cache whose last census tells which conversation a front chat shows: entry hands
    // the program's one, a test its own.
    ThreadCacheStores& cache;
    // Where the conversations on disk are listed.
    SessionScriptRunner scripts{};
  };
  explicit WebviewFollow(Boundaries boundaries) : WebviewFollow(std::move(boundaries), Options{}) {}
  WebviewFollow(Boundaries boundaries, Options options)
      : clock_(boundaries.clock), cache_(boundaries.cache), scripts_(std::move(boundaries.scripts)), options_(options) {}
  WebviewFollow(const WebviewFollow&) = delete;
  WebviewFollow& operator=(const WebviewFollow&) = delete;

  // For every census of the tab stream, with its tab list; starts a detached task when a chat is
  // in front, returns at once.
  void on_census(const nlohmann::json& tabs);
  // The application whose windows hear which chat is in front; until it is set nothing is emitted.
  void register_app(shell::AppHandle app);

  std::optional<std::string> sid_now(const ActiveChat& chat);
  void warm_disk_index(std::uint64_t max_age_seconds);
  bool name_chat(const std::string& key, const std::optional<std::string>& sid, const std::string& kind,
                 const std::string& label);

 private:
  boost::asio::awaitable<void> naming(ActiveChat chat, std::uint64_t mine, bool warmed);
  boost::asio::awaitable<void> read_disk_index();
  void emit_to_app(std::string_view event, const nlohmann::json& payload);

  base::Clock& clock_;
  ThreadCacheStores& cache_;
  const SessionScriptRunner scripts_;
  Options options_;
  std::mutex app_mutex_;
  shell::AppHandle app_;
  std::atomic<std::uint64_t> generation_{0};
  std::mutex disk_mutex_;
  std::optional<std::pair<nlohmann::json, base::TimePoint>> disk_index_;
  std::atomic<bool> disk_index_busy_{false};
  std::mutex named_mutex_;
  std::string last_named_;
};

}  // namespace td::ai
