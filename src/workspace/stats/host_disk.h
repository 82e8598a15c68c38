#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "workspace/runtime/host_disk.h"

namespace td::workspace {

// `df -Pk` output read as the free and total bytes and the mount point of its second line; none
// when that line has fewer than four fields or an unreadable number. The mount point is field 5,
// else the queried path.
std::optional<DiskSpace> parse_df_pk(std::string_view output, const std::string& queried);

}  // namespace td::workspace
