#include "syscare/host_paths.h"

namespace td::syscare {

base::Slot<HostPaths>& host_paths() {
  static base::Slot<HostPaths> slot;
  return slot;
}
TD_LIST_SLOT(syscare, host_paths);

base::Slot<CareTiming>& care_timing() {
  static base::Slot<CareTiming> slot;
  return slot;
}
TD_LIST_SLOT(syscare, care_timing);

}  // namespace td::syscare
