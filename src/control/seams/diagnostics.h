#pragma once

#include <string>

#include "control/seams/seam.h"

// Seam to the diagnostics module's runtime identity.

namespace td::control::seams {

namespace defaults {
std::string instance_id();
}

struct Diagnostics {
  // This process's instance id: "td-", the process id, "-", and the start's nanoseconds since
  // the Unix epoch in lower-case hexadecimal; made on first use, the same for every call.
  std::string (*instance_id)() = &defaults::instance_id;
};

}  // namespace td::control::seams
