#pragma once

namespace td::entry {

// Makes the guided set-up's objects once, hands them the program's clock, and puts them behind
// the routes and tables that reach them.
void install_setup_owners();

}  // namespace td::entry
