#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/coded_refusal.h"

namespace td::base {

// Set before the application relaunches itself, so that the exit keeps the workspace held.
void mark_relaunching();
bool is_relaunching();

// Which of the window layer's labels is the main window: "td", else "main", else none.
std::optional<std::string> main_window_label(const std::vector<std::string>& labels);

// The last attempt to open a sign-in page in the user's browser: where it was sent ("<browser>
// (<profile>)") and when, in Unix milliseconds. None before the first attempt of this run.
struct AuthOpenAttempt {
  std::string destination;
  std::uint64_t sent_ms = 0;
};
void record_auth_open_attempt(AuthOpenAttempt attempt);
std::optional<AuthOpenAttempt> last_auth_open_attempt();

// The sign-in narration: what the program is doing for the person during a sign-in ("Opening the
// Claude sign-in in Chrome (Default)…"). This desktop shows no caption over the browser it opens,
// so the narration is the log's line "[auth] <caption>".
void auth_narrate(std::string_view caption);

// The note that the program is about to give a window the focus or synthesise input: an empty
// hook on this desktop, where nothing watches for the user's own input to tell them apart.
void note_synthetic_input();

// No stall of the main thread is recorded on Linux.
inline bool main_stalled_within(uint64_t /*seconds*/) { return false; }

// Why the throughput speed control did nothing, as a value with a code.
enum class TbwSpeedRefusalCode {
  not_in_this_build,  // this build has no throughput speed control
};
using TbwSpeedRefusal = CodedRefusal<TbwSpeedRefusalCode>;
// The fixed refusal of the throughput speed control, which this build does not have.
std::expected<nlohmann::json, TbwSpeedRefusal> tbw_speed(const nlohmann::json& request);

// null when the file cannot be read, else "data:image/png;base64," and its bytes in base64.
nlohmann::json read_profile_picture(const std::filesystem::path& path);

// A counter that long-polling pages wait on: starts at 1, bumped whenever watched state changes.
namespace welcome_changes {

uint64_t current();
void bump();  // wraps at 2^64 and wakes every waiter

// (since, wait) from a URL query: the first `since` and `wait` values as unsigned decimals
// (optional leading "+"); since defaults to 0, wait to 25 and is capped at 55.
std::pair<uint64_t, uint64_t> parse_query(std::string_view query);

// Waits until the value differs from `since` (at once when it already does) or `timeout`
// passes; answers the value then. The waiting coroutine holds no thread.
boost::asio::awaitable<uint64_t> wait_past_for(uint64_t since, std::chrono::steady_clock::duration timeout);
// The same with the long-poll's limit: at most min(wait_seconds, 55) seconds.
boost::asio::awaitable<uint64_t> wait_past(uint64_t since, uint64_t wait_seconds);

}  // namespace welcome_changes

// The user's GPU choice, kept in "gpu-preference.txt": "auto", "high" or "low".
namespace gpu {

std::string preference();  // "auto" unless the file holds low or high
std::expected<void, std::string> set_preference(std::string_view value);
inline void apply() {}  // the system chooses the GPU on Linux
inline std::vector<std::string> adapters() { return {}; }
inline std::vector<std::string> role_names() { return {}; }

}  // namespace gpu

}  // namespace td::base
