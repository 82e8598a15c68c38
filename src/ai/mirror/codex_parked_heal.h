#pragma once

// What the tab mirror hands the Codex care when the Codex tab warm-up is off: the heal that
// reopens background Codex tabs Codex timed out on, and the state it shares with the mirror.

#include <atomic>
#include <cstdint>
#include <functional>

#include "base/slot.h"

namespace td::ai {

// Until when (Unix ms) the parked heal owns the Codex tabs; 0: it does not.
std::atomic<std::uint64_t>& codex_heal_owns_until_ms();
// Whether a parked heal runs now: the mirror starts one only while none does, and the heal clears
// this when it ends.
std::atomic<bool>& codex_parked_heal_running();

// The Codex switches beside recovery_enabled() (tab_keep.h); nothing in this build changes
// them: Codex care on, the tab warm-up after a reload off, no Codex panel marked stalled.
std::atomic<bool>& codex_care();
std::atomic<bool>& recovery_codex_warmup();
std::atomic<bool>& codex_panel_stalled();

// The heal itself belongs to the Codex care; until it is installed, starting it does nothing.
base::Slot<std::function<void()>>& codex_parked_heal_starter();
void spawn_codex_parked_heal();

}  // namespace td::ai
