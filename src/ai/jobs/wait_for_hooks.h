#pragma once

// After a prompt was typed and sent into a new thread, the agent's lifecycle hooks report the rest
// of the turn. Parking the job answers the caller at once and leaves a watcher for the two cases
// no hook covers: no turn event at all (the hooks are not installed), and a turn that never ends.

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/inject/delivery.h"

namespace td::ai {

inline constexpr const char* kStillWorkingNote =
    "the turn is still running after 10 minutes, or this AI did not report its end; the tab is live";

// Parks the job as "submitted" (with `extra`'s members: the new tab's `tid`, or `surface`),
// adopts a hook session that arrived before, starts the watcher and returns the run's answer built
// on `result`. `intent`: the job came from a control request, so the watcher's census for a
// staged name may run while AI Threads is parked. The watcher's waits and the census of its settle are
// `delivery`'s, taken when it starts: it may outlive a delivery a test made, never the clock.
nlohmann::json ai_job_wait_for_hooks(Delivery& delivery, const std::string& job, const std::string& type, const nlohmann::json& extra,
                                     const nlohmann::json& result, bool intent = false);

}  // namespace td::ai
