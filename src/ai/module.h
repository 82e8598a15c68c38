#pragma once

#include "base/module_info.h"

// The module's lower half, which the control API and the modules above read without reaching the
// workspace, the web views or the control API, lives in src/core/ai/: the thread stores, the job
// table and session records (job_state/), activation, the prompt library, settings and the tab
// proofs.

namespace td::ai {

inline constexpr base::ModuleInfo kModule{"ai", true};

}  // namespace td::ai
