// Weak stand-ins for the bring-up bodies and the relay check that other branches deliver, so the
// set-up tests link while those are still on their way. Delete this file once they are all in the
// tree: a weak definition keeps the linker from pulling an archive member for the real one, so any
// call that reaches a stand-in here fails the test that made it.

#include <gtest/gtest.h>

#include "setup/steps/bring_up_steps.h"
#include "workspace/services/workspace_relay.h"

namespace td {

namespace setup {
namespace {
StepResult not_here(const char* name) {
  ADD_FAILURE() << name << " reached the placeholder in tests/setup/bring_up_placeholders.cpp";
  return std::unexpected(std::string("not available in this build"));
}
}  // namespace

[[gnu::weak]] StepResult ensure_workspace(const shell::AppHandle&) { return not_here("ensure_workspace"); }
[[gnu::weak]] StepResult ensure_velk_bridge_cli(const shell::AppHandle&) { return not_here("ensure_velk_bridge_cli"); }
[[gnu::weak]] StepResult test_direct_connect(const shell::AppHandle&) { return not_here("test_direct_connect"); }
[[gnu::weak]] StepResult test_relay(const shell::AppHandle&) { return not_here("test_relay"); }
}  // namespace setup

namespace workspace {
[[gnu::weak]] CheckedRelayPorts ensure_relay_alive() {
  ADD_FAILURE() << "ensure_relay_alive reached the placeholder in tests/setup/bring_up_placeholders.cpp";
  return {};
}
}  // namespace workspace

}  // namespace td
