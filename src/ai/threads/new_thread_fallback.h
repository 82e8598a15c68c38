#pragma once

// The way to a new Codex or Kimi tab after the agent's extension command proved none: the key
// chord, a late look at the tab list, then the command palette; the new tab is moved into the
// group the user was working in and the staged name and tags are bound to it only when exactly one
// new tab can be told apart.

#include <chrono>
#include <string>

#include "ai/threads/new_thread.h"

namespace td::ai {

// The command-palette title that opens a new tab of the kind; empty for a kind without one.
std::string new_tab_palette_title(const std::string& kind);

struct FallbackOptions {
  std::chrono::milliseconds late_check{1500};  // before the late look after a failed chord
  std::chrono::milliseconds palette_poll{250};  // before each of the 20 looks after the palette
};

}  // namespace td::ai
