#pragma once

// What the tab mirror hands the Codex care when the Codex tab warm-up is off: the heal that
// reopens background Codex tabs Codex timed out on (the state it shares with the mirror is in
// the recovery switches, recovery_switches.h).

#include <functional>

#include "base/slot.h"

namespace td::ai {

// The heal itself belongs to the Codex care; until it is installed, starting it does nothing.
base::Slot<std::function<void()>>& codex_parked_heal_starter();
void spawn_codex_parked_heal();

}  // namespace td::ai
