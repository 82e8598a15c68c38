#pragma once

// The recovery switches the AI-tab mirror, tab keep and the Codex care read. Nothing in this build
// changes them: recovery, tab keep and Codex care on; the Codex tab warm-up and the stalled-panel
// mark off.

#include <atomic>

namespace td::base {

namespace detail {
struct RecoverySwitches {
  std::atomic<bool> recovery_enabled{true};
  std::atomic<bool> recovery_tab_keep{true};
  std::atomic<bool> codex_care{true};
  std::atomic<bool> recovery_codex_warmup{false};
  std::atomic<bool> codex_panel_stalled{false};
};
inline const RecoverySwitches& recovery_switches() {
  static const RecoverySwitches switches;
  return switches;
}
}  // namespace detail

inline bool recovery_enabled() { return detail::recovery_switches().recovery_enabled.load(); }
inline bool recovery_tab_keep() { return detail::recovery_switches().recovery_tab_keep.load(); }
inline bool codex_care() { return detail::recovery_switches().codex_care.load(); }
inline bool recovery_codex_warmup() { return detail::recovery_switches().recovery_codex_warmup.load(); }
inline bool codex_panel_stalled() { return detail::recovery_switches().codex_panel_stalled.load(); }

}  // namespace td::base
