#include "entry/net_owners.h"

#include "base/clock.h"

namespace td::entry {

// Made with new and never destroyed: tasks of the run time may still use them while the
// process's statics are destroyed at exit.
NetOwners& net_owners() {
  // The program has one set of network owners, made on first use.
  static NetOwners& owners = []() -> NetOwners& {
    base::Clock& clock = base::system_clock();
    auto& supervision = *new bridge::Supervision({.clock = clock});
    return *new NetOwners{
        .supervision = supervision,
        .caller_fetches = std::make_shared<net::CallerFetches>(clock),
    };
  }();
  return owners;
}

void install_net_owners() {
  NetOwners& owners = net_owners();
  bridge::install_supervision(owners.supervision);
}

}  // namespace td::entry
