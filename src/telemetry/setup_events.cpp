#include "telemetry/telemetry.h"

namespace td::telemetry {

void record_setup(const SetupEvent& event) { setup_recorder().get()->record(event); }

base::Slot<SetupRecorder>& setup_recorder() {
  static base::Slot<SetupRecorder> slot;
  return slot;
}

}  // namespace td::telemetry
