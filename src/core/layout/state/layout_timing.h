#pragma once

#include <chrono>

#include "base/slot.h"

namespace td::layout {

struct LayoutTiming {
  // An announced change is saved this long after the last of a burst.
  std::chrono::milliseconds save_delay{800};
};
base::Slot<LayoutTiming>& layout_timing();

}  // namespace td::layout
