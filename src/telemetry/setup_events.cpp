/*
 * Passes set-up and cascade events on to whichever recorder sits in the matching slot. The default
 * recorders hold empty functions, so an event sent before a real one is installed does nothing.
 */
#include "telemetry/telemetry.h"

namespace td::telemetry {

// The recorder is looked up anew for each event, so one installed later receives the events that
// follow.
void record_setup(const SetupEvent& event) { setup_recorder().get()->record(event); }

base::Slot<SetupRecorder>& setup_recorder() {
  // A function-local static is built on first use, so code that runs during static initialisation
  // can already reach the slot.
  static base::Slot<SetupRecorder> slot(base::unavailable, SetupRecorder{});
  return slot;
}
TD_LIST_SLOT(telemetry, setup_recorder);

base::Slot<CascadeRecorder>& cascade_recorder() {
  static base::Slot<CascadeRecorder> slot(base::unavailable, CascadeRecorder{});
  return slot;
}
TD_LIST_SLOT(telemetry, cascade_recorder);

void step_start(const std::string& step) { cascade_recorder().get()->step_start(step); }
void step_end(const std::string& step, bool ok, std::uint64_t ms, const std::string& error) {
  cascade_recorder().get()->step_end(step, ok, ms, error);
}
void setup_complete(std::uint64_t ms, const std::optional<std::string>& net_mode, SigninReach reach) {
  cascade_recorder().get()->setup_complete(ms, net_mode, reach);
}
void wait_start(const std::string& kind, const std::string& step) { cascade_recorder().get()->wait_start(kind, step); }
void wait_end(const std::string& kind) { cascade_recorder().get()->wait_end(kind); }
void error_screen(const std::string& screen, const std::string& step, const std::optional<std::string>& button) {
  cascade_recorder().get()->error_screen(screen, step, button);
}
void signin_screen(const std::string& kind, const std::optional<std::string>& detail) {
  cascade_recorder().get()->signin_screen(kind, detail);
}
void signin() { cascade_recorder().get()->signin(); }

}  // namespace td::telemetry
