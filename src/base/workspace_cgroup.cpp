#include "base/workspace_cgroup.h"

namespace td::base {

bool linux_cgroup_is_workspace(std::string_view cgroup_text) {
  return cgroup_text.find("/machine.slice/") != std::string_view::npos;
}

}  // namespace td::base
