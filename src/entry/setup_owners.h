#pragma once

#include "core/telemetry/telemetry.h"
#include "desktop/tools/dictate.h"

namespace td::entry {

// The guided set-up's and the desktop tools' objects that callers reach by reference, each made
// once and handed the program's real boundaries.
struct SetupOwners {
  desktop::parts::Dictation& dictation;
  // The program's telemetry sender, on the program's clock: what reports set-up, usage, update
  // and life events is handed it.
  telemetry::Sender& telemetry;
};
// Made on the first call.
SetupOwners& setup_owners();

// Makes the guided set-up's objects once, hands them the program's clock, and puts them behind
// the routes and tables that reach them.
void install_setup_owners();

}  // namespace td::entry
