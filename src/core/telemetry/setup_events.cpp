/*
 * Connects set-up code to the telemetry event functions. Set-up events go through a process-wide
 * recorder slot, whose default discards them; the program's recorder translates each kind into the
 * matching phase or progress call on a sender. The cascade recorder instead bundles the usage
 * events as callables bound to one sender, and the plain functions at the end reach the same
 * events for callers that hold a sender themselves.
 */
#include <functional>

#include "core/telemetry/internal.h"
#include "core/telemetry/telemetry.h"

namespace td::telemetry {
namespace {

// One set-up event of the workspace image sequence. A failure's raw detail (command output)
// travels in extra.detail; without one the message is the detail.
void record_real(Sender& sender, const SetupEvent& event) {
  switch (event.kind) {
    case SetupEvent::Kind::phase_start:
      phase_start(sender, event.step, event.phase);
      break;
    case SetupEvent::Kind::phase_ok:
      phase_ok(sender, event.step, event.phase);
      break;
    case SetupEvent::Kind::phase_ok_with:
      phase_ok_with(sender, event.step, event.phase, event.extra);
      break;
    case SetupEvent::Kind::phase_fail: {
      // The object check comes first because extra may be null, and the const index operator needs
      // an existing key. A detail that is not text counts as absent.
      const auto detail = event.extra.is_object() && event.extra.contains("detail") && event.extra["detail"].is_string()
                              ? event.extra["detail"].get<std::string>()
                              : event.message;
      // An empty message selects the call without one. With message "disk full" and no detail,
      // "disk full" is passed as both detail and message. The code is always left unset, as a
      // set-up event has no member for it.
      if (event.message.empty()) {
        phase_fail(sender, event.step, event.phase, event.failure, std::nullopt, detail);
      } else {
        phase_fail_msg(sender, event.step, event.phase, event.failure, std::nullopt, detail, event.message);
      }
      break;
    }
    case SetupEvent::Kind::progress:
      progress(sender, event.step, event.phase, event.done, event.total);
      break;
  }
}

}  // namespace

// Looks the recorder up at each call, so events follow whatever is installed at that moment.
void record_setup(const SetupEvent& event) { setup_recorder().get()->record(event); }

base::Slot<SetupRecorder>& setup_recorder() {
  // One install point for the whole process: set-up events are recorded through it (entry/
  // installs the program's sender's recorder), tests install a fake.
  static base::Slot<SetupRecorder> slot(base::unavailable, SetupRecorder{});
  return slot;
}
TD_LIST_SLOT(telemetry, setup_recorder);

SetupRecorder program_setup_recorder(Sender& sender) {
  // Captures the sender by reference, so it must outlive every copy of this recorder.
  return SetupRecorder{.record = [&sender](const SetupEvent& event) { record_real(sender, event); }};
}

CascadeRecorder program_cascade_recorder(Sender& sender) {
  // std::ref is needed because bind_front stores its arguments by value and Sender cannot be
  // copied; the sender must therefore outlive the recorder. wait_end is a lambda because its event
  // takes one more argument than the recorder's signature offers.
  return CascadeRecorder{
      .step_start = std::bind_front(&events::step_start, std::ref(sender)),
      .step_end = std::bind_front(&events::step_end, std::ref(sender)),
      .setup_complete = std::bind_front(&events::setup_complete, std::ref(sender)),
      .wait_start = std::bind_front(&events::wait_start, std::ref(sender)),
      .wait_end = [&sender](const std::string& kind) { events::wait_end(sender, kind, std::nullopt); },
      .error_screen = std::bind_front(&events::error_screen, std::ref(sender)),
      .signin_screen = std::bind_front(&events::signin_screen, std::ref(sender)),
      .signin = std::bind_front(&events::signin, std::ref(sender)),
      .restart_later = std::bind_front(&telemetry::restart_later, std::ref(sender)),
  };
}

void step_start(Sender& sender, const std::string& step) { events::step_start(sender, step); }
void step_end(Sender& sender, const std::string& step, bool ok, std::uint64_t ms, const std::string& error) {
  events::step_end(sender, step, ok, ms, error);
}
void setup_complete(Sender& sender, std::uint64_t ms, const std::optional<std::string>& net_mode, SigninReach reach) {
  events::setup_complete(sender, ms, net_mode, reach);
}
void wait_start(Sender& sender, const std::string& kind, const std::string& step) {
  events::wait_start(sender, kind, step);
}
// Passes no value for the event's last argument, exactly as the recorder's wait_end does, so both
// routes report alike.
void wait_end(Sender& sender, const std::string& kind) { events::wait_end(sender, kind, std::nullopt); }
void error_screen(Sender& sender, const std::string& screen, const std::string& step,
                  const std::optional<std::string>& button) {
  events::error_screen(sender, screen, step, button);
}
void signin_screen(Sender& sender, const std::string& kind, const std::optional<std::string>& detail) {
  events::signin_screen(sender, kind, detail);
}
void signin(Sender& sender) { events::signin(sender); }

}  // namespace td::telemetry
