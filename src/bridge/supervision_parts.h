#pragma once

#include "bridge/bridge.h"

namespace td::bridge {

// Fills in what the bridge client's supervision (install, launch, process table) answers.
void add_supervision_parts(BridgeClient& client);

}  // namespace td::bridge
