#pragma once

// The sign-in verdicts of a delivery whose test shows none: as a program whose agent harness has
// no verdicts yet, the picker's default is the settings' own.

#include <optional>
#include <string>
#include <vector>

#include "ai/inject/delivery.h"

namespace td::ai::testing {

inline SignedInAisSource no_signed_in_ais() {
  return SignedInAisSource{.read = [] { return std::optional<std::vector<std::string>>(); }};
}

}  // namespace td::ai::testing
