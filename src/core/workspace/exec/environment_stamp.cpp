#include "core/workspace/exec/environment_stamp.h"

#include <fmt/format.h>

#include "base/module_info.h"

namespace td::workspace {

base::Slot<EnvironmentStamp>& environment_stamp() {
  // One install point for the whole process: entry/ installs the real environment stamp here.
  static base::Slot<EnvironmentStamp> slot(base::unavailable, EnvironmentStamp{
      .refresh = []() -> std::expected<std::uint32_t, std::string> {
        return std::unexpected(fmt::format("workspace environment re-stamp {}", base::kNotAvailable));
      },
  });
  return slot;
}
TD_LIST_SLOT(workspace, environment_stamp);

}  // namespace td::workspace
