// Weak stand-ins for the bring-up bodies and the relay check that other branches deliver, so the
// set-up tests link while those are still on their way. The real definitions are strong and win
// wherever they exist; delete this file once they are all in the tree.

#include "setup/steps/bring_up_steps.h"
#include "workspace/services/workspace_relay.h"

namespace td {

namespace setup {
namespace {
StepResult not_here() { return std::unexpected(std::string("not available in this build")); }
}  // namespace

[[gnu::weak]] StepResult ensure_workspace(const shell::AppHandle&) { return not_here(); }
[[gnu::weak]] StepResult ensure_velk_bridge_cli(const shell::AppHandle&) { return not_here(); }
[[gnu::weak]] StepResult test_direct_connect(const shell::AppHandle&) { return not_here(); }
[[gnu::weak]] StepResult test_relay(const shell::AppHandle&) { return not_here(); }
}  // namespace setup

namespace workspace {
[[gnu::weak]] CheckedRelayPorts ensure_relay_alive() { return {}; }
}  // namespace workspace

}  // namespace td
