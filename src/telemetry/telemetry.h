#pragma once

// What the rest of the program reports to telemetry: the application's life events, panics, the
// release tier and the set-up events of the workspace step. A build without telemetry records
// nothing and knows no tier.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/slot.h"

namespace td::telemetry {

// The first-launch event, once per installation.
void first_launch();
// Reports a crash of the previous run when its state shows one and starts the heartbeat.
void launch_checks();
// The final quit event, sent directly before the process ends.
void quit();
// The main window was closed to the tray (nothing once set-up is complete).
void window_closed();
// A second start brought the window forward (nothing once set-up is complete).
void window_reopened();
// A panic: where it happened, its message and the thread's name.
void record_panic(const std::string& file, unsigned line, unsigned column, const std::string& message,
                  const std::string& thread);
// The release tier set in this run ("insiders" or another tier name); none when none was set.
std::optional<std::string> current_tier_if_known();

// Files a problem report the user asked for from a page (title, note, context, application name,
// this application's version and control port): the report service's answer, or why not.
std::expected<nlohmann::json, std::string> file_problem_report(const std::string& title, const std::string& note,
                                                               const std::string& context, const std::string& app_name,
                                                               const std::string& version, std::uint16_t control_port);

// This installation's id, kept in "install-id.txt" of the configuration folder: a random version-4
// UUID (lower-case, hyphenated) made on first use. Read afresh at every call; when the file cannot
// be written, every call makes a new one.
std::string install_id();

// One set-up telemetry call of the step "ensure-workspace".
struct SetupEvent {
  enum class Kind { phase_start, phase_ok, phase_ok_with, phase_fail, progress };
  Kind kind = Kind::phase_start;
  std::string step;
  std::string phase;
  std::string failure;   // phase_fail
  std::string message;   // phase_fail
  nlohmann::json extra;  // phase_ok_with: extra members
  std::uint64_t done = 0;   // progress
  std::uint64_t total = 0;  // progress
};

// The workspace's networking mode reported with telemetry, stored lower-cased; empty until set.
void set_net_mode(const std::string& mode);
std::string net_mode();

// Sends one set-up event. A report, not an answer: without telemetry it goes nowhere.
void record_setup(const SetupEvent& event);

// Where record_setup sends its events: nowhere until a recorder is installed (the entry installs
// the real one, a test its own).
struct SetupRecorder {
  std::function<void(const SetupEvent&)> record = [](const SetupEvent&) {};
};
base::Slot<SetupRecorder>& setup_recorder();

// The signed-in user changed (the usage event "signin"). A report, not an answer.
void signin();

// Whether a browser sign-in callback reached the workspace, for the set-up completion event.
enum class SigninReach { yes, no, undetermined };

// The set-up cascade's usage events: a step's start and end, set-up complete, the spans in which
// set-up waits for the user, the halt screens with the buttons pressed on them, and the sign-in
// screen and sign-in. Reports, not answers: callers never wait for them, and without telemetry they
// go nowhere (the entry installs the real recorder, a test its own).
struct CascadeRecorder {
  std::function<void(const std::string& step)> step_start = [](const std::string&) {};
  std::function<void(const std::string& step, bool ok, std::uint64_t ms, const std::string& error)> step_end =
      [](const std::string&, bool, std::uint64_t, const std::string&) {};
  std::function<void(std::uint64_t ms, const std::optional<std::string>& net_mode, SigninReach reach)>
      setup_complete = [](std::uint64_t, const std::optional<std::string>&, SigninReach) {};
  std::function<void(const std::string& kind, const std::string& step)> wait_start = [](const std::string&,
                                                                                         const std::string&) {};
  std::function<void(const std::string& kind)> wait_end = [](const std::string&) {};
  // Without a button: a halt screen was shown; with one: a button pressed on it.
  std::function<void(const std::string& screen, const std::string& step, const std::optional<std::string>& button)>
      error_screen = [](const std::string&, const std::string&, const std::optional<std::string>&) {};
  std::function<void(const std::string& kind, const std::optional<std::string>& detail)> signin_screen =
      [](const std::string&, const std::optional<std::string>&) {};
  std::function<void()> signin = [] {};
};
base::Slot<CascadeRecorder>& cascade_recorder();

void step_start(const std::string& step);
void step_end(const std::string& step, bool ok, std::uint64_t ms, const std::string& error);
void setup_complete(std::uint64_t ms, const std::optional<std::string>& net_mode, SigninReach reach);
void wait_start(const std::string& kind, const std::string& step);
void wait_end(const std::string& kind);
void error_screen(const std::string& screen, const std::string& step, const std::optional<std::string>& button);
void signin_screen(const std::string& kind, const std::optional<std::string>& detail);

// The agents installed and signed in on the default workspace machine (provider keys, table
// order); each agent's first sign-in is reported once.
void set_ai_state(const std::vector<std::string>& installed, const std::vector<std::string>& signed_in);

}  // namespace td::telemetry
