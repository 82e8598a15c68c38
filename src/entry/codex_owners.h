#pragma once

#include <functional>

#include "ai/mirror/recovery_switches.h"

namespace td::entry {

// The program's one set of recovery switches, shared by the tab mirror (and its tab keep) and
// the Codex care; made on first use, never freed.
ai::RecoverySwitches& recovery_switches();

// Makes Codex's backend owners once (the runtime, its gate watch, the boot repair and the parked
// heal) with the program's own boundaries, and hands the mirror its start of the parked heal.
// Called once from install_services().
void install_codex_owners();

// The sweeper's starts of the gate watch and of the boot repair, each a task of its own.
std::function<void()> codex_gate_watch_start();
std::function<void()> codex_boot_repair_start();

}  // namespace td::entry
