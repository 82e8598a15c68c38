#pragma once

// Proof that a typed prompt reached a conversation, taken from the agents' own transcripts in the
// workspace: just before typing, the size of every Claude Code transcript is saved in a small
// file ("~/.cache/tessaren/deliver/<token>.json"); afterwards the bytes appended since then are
// searched for a needle cut from the prompt. One transcript means it arrived there; none, not
// (yet); several, that it went to more than one conversation. The poll after the typing turns the
// scan into an answer's `delivered_to`, and for a prompt sent by session id, into the verdict on
// whether that conversation was the one that gained it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/sessions/workspace_scripts.h"
#include "base/async_mutex.h"
#include "base/clock.h"

namespace td::ai {

class Delivery;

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

// `delivered_to`: null when not applicable (nothing scanned), else one {jsonl, title} per
// transcript the first scan that found the prompt reported, in its order (hits_with_titles over
// the conversations on disk); an empty list after every try found nothing. Never fails. The poll
// scans the workspace's transcripts (above) through `delivery`'s scripts, its tries and
// gaps `delivery`'s, and lists the conversations on disk only once a scan found the prompt.
boost::asio::awaitable<nlohmann::json> delivery_evidence_poll(Delivery& delivery, std::string prompt, PromptSnapshot snapshot,
                                                              bool applicable);

// Whether any element of `delivered_to` has a non-empty text `title` (an older, titled
// conversation took the prompt).
bool delivered_to_titled(const nlohmann::json& delivered_to);

// For each path {`jsonl`, `title`}: the title of the first session row with that `jsonl`, else null.
std::vector<nlohmann::json> hits_with_titles(const std::vector<std::string>& paths,
                                             const std::vector<nlohmann::json>& sessions);

// Whether a prompt sent into a conversation named by its session id reached that conversation,
// judged from which transcripts gained it.
struct SidDelivered {
  bool operator==(const SidDelivered&) const = default;
};
struct SidMisrouted {
  std::vector<std::string> gained;
  bool operator==(const SidMisrouted&) const = default;
};
struct SidUnconfirmed {
  bool operator==(const SidUnconfirmed&) const = default;
};
struct SidPrefilled {
  bool operator==(const SidPrefilled&) const = default;
};
struct SidNotTyped {
  bool operator==(const SidNotTyped&) const = default;
};
using SidDeliveryVerdict = std::variant<SidDelivered, SidMisrouted, SidUnconfirmed, SidPrefilled, SidNotTyped>;

// `targets`: the requested id and its aliases; `gained`: the sessions whose transcripts gained
// the prompt. ASCII letter case is ignored. A send the caller declined is never "delivered".
SidDeliveryVerdict gate_sid_delivery_verdict(const std::vector<std::string>& targets,
                                             const std::vector<std::string>& gained, bool typed, bool submitted);

// How a verdict ends the job: the final state word and what the answer gains ({members...,
// `_hints`: {note}}) for the requested id.
struct SidVerdictEnd {
  std::string state;
  nlohmann::json members;
};
SidVerdictEnd sid_verdict_end(const SidDeliveryVerdict& verdict, const std::string& sid);

// The session ids of the transcript records ({jsonl: path}) that gained the prompt, in order.
std::vector<std::string> delivered_to_sids(const nlohmann::json& gains);

}  // namespace td::ai
