/*
 * Defines the layout_timing() slot, which holds the layout save delay.
 */
#include "core/layout/state/layout_timing.h"

namespace td::layout {

TD_SLOT(layout, layout_timing, LayoutTiming);

}  // namespace td::layout
