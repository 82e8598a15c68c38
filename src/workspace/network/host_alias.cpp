#include "workspace/network/host_alias.h"

#include "workspace/network/scripts.h"
#include "core/workspace/exec/runtime_exec.h"

namespace td::workspace {

std::expected<void, std::string> init_host_internal_alias() {
  auto r = exec_in_distro({"-u", "root", "--", "bash", "-lc", expansion_proof(scripts::host_alias())});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace td::workspace
