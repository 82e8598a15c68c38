#pragma once

#include <memory>

#include "bridge/supervision/supervision.h"
#include "net/fetch_turns.h"

namespace td::entry {

// The network side's objects of the program (the bridge app's supervision, ...), each made once
// and handed the program's real boundaries and clock.
struct NetOwners {
  const bridge::Supervision& supervision;
  // The turns and limits of every fetch made on a caller's behalf: the control API's web-view
  // routes and the reverse proxy's web-view hosts.
  std::shared_ptr<net::CallerFetches> caller_fetches;
};
// Made on the first call.
NetOwners& net_owners();

// Puts them where the application's start and routes reach them. Called once from
// install_services().
void install_net_owners();

}  // namespace td::entry
