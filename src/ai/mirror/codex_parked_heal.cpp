#include "ai/mirror/codex_parked_heal.h"

namespace td::ai {

std::atomic<std::uint64_t>& codex_heal_owns_until_ms() {
  static std::atomic<std::uint64_t> until{0};
  return until;
}

std::atomic<bool>& codex_parked_heal_running() {
  static std::atomic<bool> running{false};
  return running;
}

std::atomic<bool>& codex_care() {
  static std::atomic<bool> on{true};
  return on;
}

std::atomic<bool>& recovery_codex_warmup() {
  static std::atomic<bool> on{false};
  return on;
}

std::atomic<bool>& codex_panel_stalled() {
  static std::atomic<bool> on{false};
  return on;
}

base::Slot<std::function<void()>>& codex_parked_heal_starter() {
  static base::Slot<std::function<void()>> slot(base::unavailable, std::function<void()>{});
  return slot;
}
TD_LIST_SLOT(ai, codex_parked_heal_starter);

void spawn_codex_parked_heal() {
  const auto start = codex_parked_heal_starter().get();
  if (*start) (*start)();
}

}  // namespace td::ai
