#include "syscare/host_paths.h"

namespace td::syscare {

TD_SLOT(syscare, host_paths, HostPaths);

TD_SLOT(syscare, care_timing, CareTiming);

}  // namespace td::syscare
