#pragma once

// Whether an agent is signed in inside the workspace: its own auth-status line, read into a
// verdict, kept briefly in memory (one run per machine and agent at a time) and on disk in
// "ai-signin-last.json" for the next start.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/harness/exec_client.h"
#include "agents/harness/providers.h"
#include "base/clock.h"

namespace td::agents::harness {

struct Memory;

struct Verdict {
  bool authed = false;
  std::string detail;
  // The workspace did not answer and no earlier verdict was known: the detail is "checking: <why>".
  bool unreachable = false;
  bool operator==(const Verdict&) const = default;
};

// The harness's remembered answers are aged on the clock their caller hands in: the program's own
// unless a test hands in one it moves itself.
using Clock = std::chrono::steady_clock;

std::optional<Verdict> oracle_json_verdict(std::string_view text, std::string_view key);
Verdict unreachable_answer(const std::optional<Verdict>& last, std::string_view reason);

// Always runs the status line, within the probe's limits.
boost::asio::awaitable<Verdict> oracle(Memory& memory, std::string machine, const Provider& provider,
                                       ExecLimits limits = {}, base::Clock& clock = base::system_clock());
// A verdict younger than the window (5 s at most unless the agent's probe is slow), the last known
// one at once while a run of the pair is under way, or a new guarded run.
boost::asio::awaitable<Verdict> oracle_recent(Memory& memory, std::string machine, const Provider& provider,
                                              std::chrono::seconds max_age, ExecLimits limits = {},
                                              base::Clock& clock = base::system_clock());
boost::asio::awaitable<Verdict> oracle_cached(Memory& memory, std::string machine, const Provider& provider);
void oracle_invalidate(Memory& memory, std::string_view machine, std::string_view key);

std::optional<Verdict> last_known(Memory& memory, std::string_view machine, std::string_view key);
std::optional<Verdict> saved_signin(Memory& memory, std::string_view machine, std::string_view key);
void save_signin(Memory& memory, std::string_view machine, std::string_view key, bool authed,
                 std::string_view detail);

// Logs "[agents] <kind> <key>: <text>" only when it changed; a changed "oracle" line also bumps
// the change counter the pages long-poll.
void log_changed(Memory& memory, std::string_view kind, std::string_view key, std::string_view text);
// Forgets what log_changed remembers of one agent, so that a new sign-in logs its lines afresh.
void forget_logged(Memory& memory, std::string_view key);

// The keys signed in on "default" (table order); none when no agent has a verdict yet.
std::optional<std::vector<std::string>> signed_in_ais(Memory& memory);

// The ready agents: the keys of the catalog rows whose "cli" or "extension" is true.
void note_ready_ais(Memory& memory, const nlohmann::json& rows, base::Clock& clock = base::system_clock());
struct ReadyList {
  Clock::duration age{};
  std::vector<std::string> keys;
};
std::optional<ReadyList> ready_ais(Memory& memory, base::Clock& clock = base::system_clock());

}  // namespace td::agents::harness
