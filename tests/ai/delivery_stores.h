#pragma once

// A test delivery's own job table and thread cache, apart from the process's: its runs open, move
// and finish their jobs and leave their censuses there, and no other test's are in them.

#include "base/guarded.h"
#include "support/job_tables.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/thread_cache.h"

namespace td::test {

struct DeliveryStores {
  base::Guarded<ai::JobTable> jobs = td::test::process_job_table();
  ai::ThreadCacheStores thread_cache;
};

}  // namespace td::test
