#pragma once

namespace td::entry {

// Plugs the services that are built into this program into the application run's neighbour
// table (control API, discovery and direct-API listeners, embedded pages for the control API).
// Called once, before the application run starts.
void install_services();

}  // namespace td::entry
