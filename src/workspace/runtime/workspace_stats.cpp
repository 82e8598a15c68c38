#include "workspace/runtime/workspace_stats.h"

#include <fmt/format.h>

#include "base/module_info.h"

namespace td::workspace {

std::expected<nlohmann::json, std::string> workspace_stats() {
  return std::unexpected(fmt::format("workspace statistics {}", base::kNotAvailable));
}

}  // namespace td::workspace
