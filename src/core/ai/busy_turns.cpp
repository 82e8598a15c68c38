#include "core/ai/ai.h"

namespace td::ai {

base::Slot<BusyTurns>& busy_turns() {
  // One install point for the whole process: entry/ installs the real busy-turn list here.
  static base::Slot<BusyTurns> slot(base::unavailable, BusyTurns{});
  return slot;
}
TD_LIST_SLOT(ai, busy_turns);

std::vector<std::string> ai_threads_busy() { return busy_turns().get()->list(); }

}  // namespace td::ai
