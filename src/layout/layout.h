#pragma once

// What the rest of the program calls of the editor layout API.

namespace td::layout {

// Restores the user's saved editor layout while the live layout is still empty; called when the
// reverse proxy's server task starts.
void restore_layout_if_empty();

}  // namespace td::layout
