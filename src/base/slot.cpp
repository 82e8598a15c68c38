#include "base/slot.h"

// The linker defines these two around the section that TD_LIST_SLOT fills; weak, so that a
// program without a single listed slot still links (both are then null).
extern "C" {
[[gnu::weak]] extern const td::base::SlotListing __start_td_slots[];
[[gnu::weak]] extern const td::base::SlotListing __stop_td_slots[];
}

namespace td::base {

std::span<const SlotListing> listed_slots() {
  if (__start_td_slots == nullptr || __stop_td_slots == nullptr) return {};
  return {__start_td_slots, __stop_td_slots};
}

}  // namespace td::base
