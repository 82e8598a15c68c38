#pragma once

#include <string_view>

namespace td::base {

// Whether a process runs inside the workspace machine, from the text of its /proc/<pid>/cgroup
// file: the machine's processes live under "/machine.slice/" (exact, case-sensitive).
bool linux_cgroup_is_workspace(std::string_view cgroup_text);

}  // namespace td::base
