#pragma once

namespace td::entry {

// Makes the delivery's owners, and the hook intake that moves the jobs it parks, once, hands them
// the program's real boundaries and puts their routes in place (called from install_services()).
void install_inject_owners();

}  // namespace td::entry
