/*
 * Holds the process-wide HostDisk slot, created on the first call.
 */
#include "workspace/runtime/host_disk.h"

namespace td::workspace {

base::Slot<HostDisk>& host_disk() {
  static base::Slot<HostDisk> slot;
  return slot;
}
TD_LIST_SLOT(workspace, host_disk);

}  // namespace td::workspace
