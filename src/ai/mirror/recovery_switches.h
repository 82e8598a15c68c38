#pragma once

// The recovery switches and the Codex heal's hold on the Codex tabs: one set for the program,
// made in entry/ and handed to the tab keep, the tab mirror and the Codex care, which all read
// (and the mirror and the heal also change) the same values. The mirror's last recovery is noted
// here too, for the Codex care to answer.

#include <atomic>
#include <cstdint>

#include "base/clock.h"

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
  // When (Unix seconds) the mirror last attached again to a restarted extension host; 0: not in
  // this run.
  std::atomic<std::uint64_t> recovered_at_secs{0};
};

// Notes a recovery of the mirror now, on its clock.
inline void note_recovery_event(RecoverySwitches& switches, const base::Clock& clock) {
  switches.recovered_at_secs.store(clock.unix_ms() / 1000);
}

// Whether a recovery was noted at most `seconds` ago on the clock.
inline bool recent_recovery_event(const RecoverySwitches& switches, const base::Clock& clock, std::uint64_t seconds) {
  const std::uint64_t noted = switches.recovered_at_secs.load();
  if (noted == 0) return false;
  const std::uint64_t now = clock.unix_ms() / 1000;
  return (now > noted ? now - noted : 0) <= seconds;
}

}  // namespace td::ai
