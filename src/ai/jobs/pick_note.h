#pragma once

#include <string>

#include "base/clock.h"
#include "base/guarded.h"
#include "core/ai/job_state/job_table.h"
#include "control/dispatch.h"

namespace td::ai {

// Records the AI picker's answer on the job of `jobs` ({`state` "picked", `type`, `picked_by`, `picked_ms`})
// and, when the person chose ("user") or the countdown did ("default"), tells the desktop where
// the prompt goes with an info toast. A kind the caller named ("caller") raises none.
void ai_pick_note(base::Guarded<JobTable>& jobs, const base::Clock& clock, const control::SharedApp& app, const std::string& job_id, const std::string& ai,
                  const std::string& picked_by);

}  // namespace td::ai
