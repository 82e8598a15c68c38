#include "setup/cascade/cascade_timing.h"

namespace td::setup {

TD_SLOT(setup, cascade_timing, CascadeTiming);

}  // namespace td::setup
