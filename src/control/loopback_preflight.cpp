#include "control/loopback_preflight.h"

#include <fmt/format.h>

#include "base/module_info.h"

namespace td::control {

base::Slot<LoopbackPreflight>& loopback_preflight() {
  // One install point for the whole process: entry/ installs the real loopback preflight here.
  static base::Slot<LoopbackPreflight> slot(base::unavailable, LoopbackPreflight{
      .run = []() -> LoopbackPreflightResult {
        return std::unexpected(nlohmann::json{
            {"cause", "not_available"},
            {"loopback_blocked", true},
            {"message", fmt::format("the workspace loopback check is {}", base::kNotAvailable)},
        });
      },
  });
  return slot;
}
TD_LIST_SLOT(control, loopback_preflight);

LoopbackPreflightResult claude_auth_loopback_preflight() { return loopback_preflight().get()->run(); }

}  // namespace td::control
