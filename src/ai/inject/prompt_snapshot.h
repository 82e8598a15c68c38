#pragma once

// Proof that a typed prompt reached a conversation, taken from the agents' own transcripts in the
// workspace: just before typing, the size of every Claude Code transcript is saved in a small
// file ("~/.cache/tessaren/deliver/<token>.json"); afterwards the bytes appended since then are
// searched for a needle cut from the prompt. One transcript means it arrived there; none, not
// (yet); several, that it went to more than one conversation.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/sessions/workspace_scripts.h"
#include "base/async_mutex.h"
#include "base/clock.h"

namespace td::ai {

// The token of a saved set of transcript sizes; none when no snapshot could be taken.
struct PromptSnapshot {
  std::optional<std::string> token;
  bool is_empty() const { return !token.has_value(); }
  bool operator==(const PromptSnapshot&) const = default;
};

// How long a workspace scan may take: the Python process is killed after `kill_secs` inside the
// workspace, and the caller stops waiting after `limit`.
struct PromptScanLimits {
  int kill_secs = 15;
  std::chrono::milliseconds limit{20'000};
};

// What the scans of one delivery share: the lock that lets one workspace scan run at a time, so a
// snapshot being written and a scan of the same transcripts never overlap (it guards no data), and
// the counter that numbers the snapshots, whose tokens name the snapshot files in the workspace.
struct PromptScans {
  base::AsyncMutex lock;
  std::atomic<std::uint64_t> seq{0};
};

// At most 60 characters of the prompt, the segment of it most likely to appear unchanged in a
// transcript: the first segment between control characters, quotes and backslashes when it has 16
// or more characters, else the longest (the last of equals); the prompt's first 60 characters
// when no segment is left.
std::string prompt_needle(std::string_view prompt);

// The snapshot token: the wall clock in nanoseconds as lower-case hexadecimal, "-", the counter.
std::string prompt_snapshot_token(std::uint64_t unix_nanos, std::uint64_t sequence);

// The command line that runs a program (Python) under the kill limit, with the arguments (unless
// null) as its one command-line argument, base64 of their JSON text: the whole wrapped text
// crosses the exec route base64-encoded, as one shell-safe word. The two programs are
// scripts/prompt_snapshot.py ({token}) and scripts/prompt_gained.py ({token, needle}, the needle
// base64-encoded).
std::string prompt_scan_command(std::string_view script, const nlohmann::json& args, int kill_secs);

// The last line of a scan's output read as a JSON list of texts; empty for anything else.
std::vector<std::string> gained_paths_from(std::optional<std::string> last_line);

// Runs a program through `scripts` (the workspace's runner) with its arguments (as
// prompt_scan_command passes them), one scan of `scans` at a time (in arrival order): the last
// line of its trimmed output, or nothing when it failed, printed nothing or ran out of time. The
// runner and `scans` must outlive the scan.
boost::asio::awaitable<std::optional<std::string>> prompt_scan_exec(PromptScans& scans,
                                                                   const SessionScriptRunner& scripts, std::string script,
                                                                   nlohmann::json args = nullptr,
                                                                   PromptScanLimits limits = {});

// Takes a delivery snapshot through `scripts`, its token made from `clock`'s wall time and the next
// number of `scans`; an empty one when the workspace did not confirm it.
boost::asio::awaitable<PromptSnapshot> ai_threads_prompt_snapshot(PromptScans& scans, const base::Clock& clock,
                                                                  const SessionScriptRunner& scripts);

// The transcripts whose bytes appended since the snapshot hold the prompt's needle, scanned through
// `scripts` in turn with the other scans of `scans`; empty for an empty snapshot (without touching
// the workspace) and on every failure.
boost::asio::awaitable<std::vector<std::string>> ai_threads_prompt_gained(PromptScans& scans,
                                                                          const SessionScriptRunner& scripts,
                                                                          std::string prompt, PromptSnapshot snapshot);

}  // namespace td::ai
