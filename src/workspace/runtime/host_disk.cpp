#include "workspace/runtime/host_disk.h"

namespace td::workspace {

base::Slot<HostDisk>& host_disk() {
  static base::Slot<HostDisk> slot;
  return slot;
}

}  // namespace td::workspace
