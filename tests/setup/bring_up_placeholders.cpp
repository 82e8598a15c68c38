// A weak stand-in for the relay check that another branch delivers, so the set-up tests link while
// it is still on its way. Delete this file once it is in the tree: a weak definition keeps the
// linker from pulling an archive member for the real one, so a call that reaches the stand-in
// fails the test that made it.

#include <gtest/gtest.h>

#include "workspace/services/workspace_relay.h"

namespace td::workspace {

[[gnu::weak]] CheckedRelayPorts ensure_relay_alive() {
  ADD_FAILURE() << "ensure_relay_alive reached the placeholder in tests/setup/bring_up_placeholders.cpp";
  return {};
}

}  // namespace td::workspace
