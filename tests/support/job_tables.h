#pragma once

// A prompt-job table whose tab pins and staged names and tags go where the process's own readers
// find them (the process's shared stores and configuration folder), as the program's table does:
// for a test that checks them there. A test that keeps them apart hands a table stores of its own.

#include <mutex>

#include "base/dirs.h"
#include "base/guarded.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/shared_stores.h"
#include "core/ai/thread_stores.h"

namespace td::test {

// The configuration folder is read when the table is made: make it once the test's folders are set.
inline base::Guarded<ai::JobTable> process_job_table() {
  return {.mutex = {}, .value = ai::JobTable(ai::process_shared_stores(), ai::ThreadStoreFiles{base::config_dir()})};
}

// Empties the table's jobs, as a new process's table is, keeping the stores it was made with (a
// table's stores are its own for its whole life, so it is emptied in place, not replaced).
inline void put_fresh(base::Guarded<ai::JobTable>& place) {
  std::lock_guard lock(place.mutex);
  place.value.jobs.clear();
  place.value.finished.clear();
  place.value.finished_set.clear();
}

}  // namespace td::test
