#pragma once

#include "bridge/supervision/supervision.h"

namespace td::entry {

// The network side's objects of the program (the bridge app's supervision, ...), each made once
// and handed the program's real boundaries and clock.
struct NetOwners {
  const bridge::Supervision& supervision;
};
// Made on the first call.
NetOwners& net_owners();

// Puts them where the application's start and routes reach them. Called once from
// install_services().
void install_net_owners();

}  // namespace td::entry
