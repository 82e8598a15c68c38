#pragma once

// Fresh AI-thread stores for tests of code that reaches the process's own ones. A test program
// runs many tests in one process; each of these puts new stores where the program keeps its own
// (the places the stores' headers name), so that the next test starts from what a new process has.

#include "core/ai/job_state/job_table.h"
#include "support/put_fresh.h"

namespace td::test {

// No prompt jobs.
inline void fresh_job_table() { put_fresh(ai::process_job_table()); }

}  // namespace td::test
