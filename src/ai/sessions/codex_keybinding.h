#pragma once

// Makes sure the editor's user keybindings in the workspace map ctrl+alt+shift+f7 to Codex's
// new-panel command, so that a new Codex conversation can be opened by its chord. Done once per
// run of the application: after the first success every call answers at once; until then each
// call tries again (a chord the user gave to another command is never taken).

#include <atomic>
#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ai/sessions/workspace_scripts.h"
#include "base/clock.h"

namespace td::ai {

struct CodexKeybindingTiming {
  std::chrono::milliseconds script{20000};  // the seed script in the workspace
  std::chrono::milliseconds settle{2500};   // after a write, for the editor to pick the file up
};

// Whether the binding is in place: true at once after an earlier success; otherwise runs the
// seed script and logs one "[ai-threads] codex keybinding seed: ..." line with the outcome.
// The script runs through `scripts`; the settle after a write waits on `clock`; `seeded` holds
// whether an earlier call succeeded (and must outlive the call).
boost::asio::awaitable<bool> ai_threads_ensure_codex_keybinding(base::Clock& clock, std::atomic<bool>& seeded,
                                                                const SessionScriptRunner& scripts,
                                                                CodexKeybindingTiming timing = {});
// The same on the process's flag (process_codex_keybinding_seeded()).
boost::asio::awaitable<bool> ai_threads_ensure_codex_keybinding(base::Clock& clock, const SessionScriptRunner& scripts,
                                                                CodexKeybindingTiming timing = {});

// Whether an earlier call succeeded in this run.
bool codex_keybinding_seeded();
// Where the process keeps whether an earlier call succeeded.
std::atomic<bool>& process_codex_keybinding_seeded();

// The seed script's text (Python).
std::string_view codex_keybinding_script();

}  // namespace td::ai
