#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "workspace/runtime/runtime_services.h"

namespace td::workspace {

// `df -Pk` output read as the free and total bytes and the mount point of its second line; none
// when that line has fewer than four fields or an unreadable number. The mount point is field 5,
// else the queried path.
std::optional<DiskSpace> parse_df_pk(std::string_view output, const std::string& queried);

// The file system that holds the machines (/var/lib/machines, else "/"), measured with df -Pk on
// this computer; none when df cannot run or says nothing usable.
std::optional<DiskSpace> host_disk_free_total();

}  // namespace td::workspace
