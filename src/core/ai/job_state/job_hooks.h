#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/guarded.h"
#include "core/ai/job_state/job_table.h"

// What the agents' lifecycle hooks do to the prompt jobs: a new session goes to the newest
// tab-first job still waiting for one, every hook moves the job that follows its session, and a
// job parked to wait for hooks adopts a session whose hooks came first and replays the latest.

namespace td::ai {

// A session begun this long before a parked job started may still be the job's own.
inline constexpr std::uint64_t kAdoptHookSlackMs = 3000;
// A Claude session recorded this long before a tab-first job started may still carry its prompt.
inline constexpr std::uint64_t kRetargetSlackMs = 5000;

// States in which a hook moves a job ("submit_unconfirmed" is judged as "submitted").
bool hook_receptive(const std::string& state);

// What one hook does to one job, judged against `state`; the caller holds the job table.
void ai_threads_job_apply_hook(const base::Clock& clock, nlohmann::json& job, const std::string& state, std::uint64_t base_ms,
                               const std::string& event);

// Any hook of a session: for a prompt submitted in a new Claude session, first moves the tab-first
// job of `jobs` onto it; then applies the hook to the job that follows the session.
void ai_threads_job_on_activity(base::Guarded<JobTable>& jobs, const base::Clock& clock, const std::string& sid,
                                const std::string& event);

// A new session (source neither "resume" nor "compact"): gives it to the newest tab-first job of
// `jobs` of that AI kind still without a session.
void ai_threads_job_on_session_start(base::Guarded<JobTable>& jobs, const base::Clock& clock, const std::string& sid,
                                     const std::string& source, const std::string& ai);

// Gives the job of `jobs` a recent session of that AI kind from the hook registry, unclaimed (no
// job of `jobs` follows it), and replays its latest hook; the session id, or none.
std::optional<std::string> ai_threads_job_adopt_recent_hook_session(base::Guarded<JobTable>& jobs, const base::Clock& clock,
                                                                    const std::string& job_id, const std::string& ai,
                                                                    std::uint64_t since);

}  // namespace td::ai
