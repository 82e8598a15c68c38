#pragma once

namespace td::entry {

// Makes the workspace's owners once, with the program's own boundaries and clock, and puts the
// routes they serve behind their keys. Called once from install_services().
void install_workspace_owners();

}  // namespace td::entry
