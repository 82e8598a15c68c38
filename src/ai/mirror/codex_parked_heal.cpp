#include "ai/mirror/codex_parked_heal.h"

namespace td::ai {

base::Slot<std::function<void()>>& codex_parked_heal_starter() {
  // One install point for the whole process: entry/ installs the real parked-session heal starter here.
  static base::Slot<std::function<void()>> slot(base::unavailable, std::function<void()>{});
  return slot;
}
TD_LIST_SLOT(ai, codex_parked_heal_starter);

void spawn_codex_parked_heal() {
  const auto start = codex_parked_heal_starter().get();
  if (*start) (*start)();
}

}  // namespace td::ai
