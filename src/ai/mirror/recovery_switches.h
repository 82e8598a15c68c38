#pragma once

// The recovery switches and the Codex heal's hold on the Codex tabs: one set for the program,
// made in entry/ and handed to the tab keep, the tab mirror and the Codex care, which all read
// (and the mirror and the heal also change) the same values.

#include <atomic>
#include <cstdint>

namespace td::ai {

struct RecoverySwitches {
  // All recovery actions, and keeping the front tab across reloads; both on at start.
  std::atomic<bool> enabled{true};
  std::atomic<bool> tab_keep{true};
  // The Codex switches; nothing in this build changes them: Codex care on, the tab warm-up after
  // a reload off, no Codex panel marked stalled.
  std::atomic<bool> codex_care{true};
  std::atomic<bool> codex_warmup{false};
  std::atomic<bool> codex_panel_stalled{false};
  // Until when (Unix ms) the parked heal owns the Codex tabs; 0: it does not.
  std::atomic<std::uint64_t> codex_heal_owns_until_ms{0};
  // Whether a parked heal runs now: the mirror starts one only while none does, and the heal
  // clears this when it ends.
  std::atomic<bool> codex_parked_heal_running{false};
};

}  // namespace td::ai
