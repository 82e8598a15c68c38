#pragma once

namespace td::entry {

// Makes the AI engine's census-and-tabs owners once, with the program's own boundaries, and puts
// the routes they serve behind their keys. Called once from install_services().
void install_census_owners();

}  // namespace td::entry
