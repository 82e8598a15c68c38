#pragma once

#include "ai/inject/delivery.h"

namespace td::entry {

// The program's delivery: the clock and pauses every road that types into a chat box runs on, and
// the program's one table of prompt jobs, made on the first call and handed to each owner that
// types through it or reads or moves its jobs.
ai::Delivery& delivery_owner();

// Makes the delivery's owners, and the hook intake that moves the jobs it parks, once, hands them
// the program's real boundaries and puts their routes in place (called from install_services()).
void install_inject_owners();

}  // namespace td::entry
