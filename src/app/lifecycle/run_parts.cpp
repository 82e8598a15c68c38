#include "app/lifecycle/run_parts.h"

namespace td::app {

base::Slot<RunParts>& run_parts() {
  static base::Slot<RunParts> slot;
  return slot;
}

}  // namespace td::app
