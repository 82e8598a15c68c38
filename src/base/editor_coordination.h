#pragma once

// Two process-wide flags through which otherwise unrelated parts agree about the editor: while
// the set-up cascade owns it, opportunistic healers stand down; and every editor reload passes one
// shared rate limit.

#include <cstdint>

namespace td::base {

bool cascade_active();
// Stores the flag and logs who owns the editor, on every call.
void set_cascade_active(bool owns);

// Stamps the last editor reload as now (Unix seconds).
void note_vscode_reload();
// True, and stamped as now, when at least `min_secs` passed since the last reload.
bool vscode_reload_permitted(std::uint64_t min_secs);
// Unix seconds of the last reload; 0 before the first.
std::uint64_t last_vscode_reload();
void forget_vscode_reload_for_tests();

}  // namespace td::base
