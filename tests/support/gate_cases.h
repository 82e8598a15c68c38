#pragma once

// The two ways a step is reached under the page-access gate: inside a run that holds it, where the
// step must not take a second permit (the permit stays free while it works), or on its own, where
// it takes the permit for itself.

#include "webview/eval/cdp_gate.h"

namespace td::test {

struct GateCase {
  const char* name;
  webview::GateContext gate;
  bool permit_free_inside;
};
inline constexpr GateCase kGateCases[] = {{"the run holds the gate", {.held = true}, true},
                                          {"no gate held", {}, false}};

}  // namespace td::test
