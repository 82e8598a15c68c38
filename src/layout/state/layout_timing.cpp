/*
 * Gives every caller the same layout timing slot, created on first use.
 */
#include "layout/state/layout_timing.h"

namespace td::layout {

base::Slot<LayoutTiming>& layout_timing() {
  static base::Slot<LayoutTiming> slot;
  return slot;
}
TD_LIST_SLOT(layout, layout_timing);

}  // namespace td::layout
