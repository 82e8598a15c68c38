#include "setup/cascade/cascade_timing.h"

namespace td::setup {

base::Slot<CascadeTiming>& cascade_timing() {
  static base::Slot<CascadeTiming> slot;
  return slot;
}
TD_LIST_SLOT(setup, cascade_timing);

}  // namespace td::setup
