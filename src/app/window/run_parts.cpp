#include "app/window/run_parts.h"

namespace td::app {

base::Slot<RunParts>& run_parts() {
  static base::Slot<RunParts> slot(base::unavailable, RunParts{});
  return slot;
}
TD_LIST_SLOT(app, run_parts);

}  // namespace td::app
