#pragma once

// A new limit of editor reloads (no reload yet) put where the program keeps its one, on the
// machine's clock as the program's is, for a test whose code reaches the process's limit.

#include "base/clock.h"
#include "base/editor_coordination.h"

namespace td::test {

inline void fresh_reload_limit() { base::vscode_reload_limit() = base::ReloadLimit(base::system_clock()); }

}  // namespace td::test
