#include "app/window/run_parts.h"

namespace td::app {

base::Slot<RunParts>& run_parts() {
  // One install point for the whole process: entry/ installs the real run parts here.
  static base::Slot<RunParts> slot(base::unavailable, RunParts{});
  return slot;
}
TD_LIST_SLOT(app, run_parts);

}  // namespace td::app
