#pragma once

// The free space of the disk that holds the workspace machines, as the image download and the
// install check measure it (handed to them, so that a test hands a stand-in), and the reading of
// df's answer.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>


namespace td::workspace {

struct DiskSpace {
  std::string mount;       // the mount point holding the machines
  std::uint64_t free = 0;  // bytes available to the workspace
  std::uint64_t total = 0;
};

// The file system that holds the machines (/var/lib/machines, else "/"), measured with df -Pk on
// this computer; none when df cannot run or says nothing usable.
std::optional<DiskSpace> host_disk_free_total();

struct HostDisk {
  std::function<std::optional<DiskSpace>()> free_total = host_disk_free_total;
};

// `df -Pk` output read as the free and total bytes and the mount point of its second line; none
// when that line has fewer than four fields or an unreadable number. The mount point is field 5,
// else the queried path.
std::optional<DiskSpace> parse_df_pk(std::string_view output, const std::string& queried);

}  // namespace td::workspace
