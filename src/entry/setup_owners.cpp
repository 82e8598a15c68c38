#include "entry/setup_owners.h"

#include "base/clock.h"
#include "setup/setup_state_routes.h"

namespace td::entry {

void install_setup_owners() {
  // Never destroyed: the pool's threads may still answer a route while the process exits.
  static auto* const state_routes = new setup::SetupStateRoutes({.clock = base::system_clock()});
  setup::install_setup_state_routes(*state_routes);
}

}  // namespace td::entry
