#pragma once

#include <chrono>

#include "base/slot.h"

namespace td::layout {

struct LayoutTiming {
  // Every event stream sends a heartbeat at once and then this often.
  std::chrono::milliseconds heartbeat{15'000};
  // An announced change is saved this long after the last of a burst.
  std::chrono::milliseconds save_delay{800};
  // Longest one record may take to reach an event stream's client; a client that reads nothing
  // for this long is let go.
  std::chrono::milliseconds write_limit{120'000};
};
base::Slot<LayoutTiming>& layout_timing();

}  // namespace td::layout
