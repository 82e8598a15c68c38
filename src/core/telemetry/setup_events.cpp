#include "core/telemetry/internal.h"
#include "core/telemetry/telemetry.h"

namespace td::telemetry {
namespace {

// One set-up event of the workspace image sequence. A failure's raw detail (command output)
// travels in extra.detail; without one the message is the detail.
void record_real(const SetupEvent& event) {
  switch (event.kind) {
    case SetupEvent::Kind::phase_start:
      phase_start(event.step, event.phase);
      break;
    case SetupEvent::Kind::phase_ok:
      phase_ok(event.step, event.phase);
      break;
    case SetupEvent::Kind::phase_ok_with:
      phase_ok_with(event.step, event.phase, event.extra);
      break;
    case SetupEvent::Kind::phase_fail: {
      const auto detail = event.extra.is_object() && event.extra.contains("detail") && event.extra["detail"].is_string()
                              ? event.extra["detail"].get<std::string>()
                              : event.message;
      if (event.message.empty()) {
        phase_fail(event.step, event.phase, event.failure, std::nullopt, detail);
      } else {
        phase_fail_msg(event.step, event.phase, event.failure, std::nullopt, detail, event.message);
      }
      break;
    }
    case SetupEvent::Kind::progress:
      progress(event.step, event.phase, event.done, event.total);
      break;
  }
}

}  // namespace

void record_setup(const SetupEvent& event) { setup_recorder().get()->record(event); }

base::Slot<SetupRecorder>& setup_recorder() {
  // One install point for the whole process: set-up events are recorded through it, tests install a fake.
  static base::Slot<SetupRecorder> slot(SetupRecorder{.record = record_real});
  return slot;
}
TD_LIST_SLOT(telemetry, setup_recorder);

CascadeRecorder program_cascade_recorder() {
  return CascadeRecorder{
      .step_start = events::step_start,
      .step_end = events::step_end,
      .setup_complete = events::setup_complete,
      .wait_start = events::wait_start,
      .wait_end = [](const std::string& kind) { events::wait_end(kind, std::nullopt); },
      .error_screen = events::error_screen,
      .signin_screen = events::signin_screen,
      .signin = events::signin,
  };
}

void step_start(const std::string& step) { events::step_start(step); }
void step_end(const std::string& step, bool ok, std::uint64_t ms, const std::string& error) {
  events::step_end(step, ok, ms, error);
}
void setup_complete(std::uint64_t ms, const std::optional<std::string>& net_mode, SigninReach reach) {
  events::setup_complete(ms, net_mode, reach);
}
void wait_start(const std::string& kind, const std::string& step) { events::wait_start(kind, step); }
void wait_end(const std::string& kind) { events::wait_end(kind, std::nullopt); }
void error_screen(const std::string& screen, const std::string& step, const std::optional<std::string>& button) {
  events::error_screen(screen, step, button);
}
void signin_screen(const std::string& kind, const std::optional<std::string>& detail) {
  events::signin_screen(kind, detail);
}
void signin() { events::signin(); }

}  // namespace td::telemetry
