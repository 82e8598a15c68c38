#pragma once

#include <span>
#include <string>

#include "base/module_info.h"

// The module folders this program is built from, each with whether it holds its subsystem or
// only the answers "not available in this build".

namespace td::entry {

// Every module of the program, in the order of the folders under src/.
std::span<const base::ModuleInfo> build_modules();

// The names of the modules this build answers "not available in this build" for, in
// alphabetical order and separated by ", "; empty when every subsystem is in the build.
std::string unavailable_modules();

// The slots that still hold a "not available" fallback once the services are installed, as
// "<module>.<accessor>" in alphabetical order separated by ", "; empty when none does.
std::string unavailable_slots();

// The same for the slots of parts still to come in built modules (marked base::pending).
std::string pending_slots();

}  // namespace td::entry
