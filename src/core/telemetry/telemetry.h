#pragma once

// What the rest of the program reports to telemetry: the application's life events, panics, the
// release tier, the set-up events, the AI usage marks, the updater's stages and check-in fields.
// Telemetry is fire-and-forget: nothing here fails towards its caller or waits on the network, and
// an event that cannot be delivered is logged and dropped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/slot.h"

namespace td::telemetry {

class Sender;

// The first-launch event, once per installation.
void first_launch(Sender& sender);
// Reports a crash of the previous run when its state shows one and starts the heartbeat.
void launch_checks(Sender& sender);
// The final quit event, sent directly before the process ends.
void quit(Sender& sender);
// The main window was closed to the tray (nothing once set-up is complete).
void window_closed(Sender& sender);
// A second start brought the window forward (nothing once set-up is complete).
void window_reopened(Sender& sender);
// A panic: where it happened, its message and the thread's name.
void record_panic(Sender& sender, const std::string& file, unsigned line, unsigned column, const std::string& message,
                  const std::string& thread);
// The release tier set in this run ("insiders" or another tier name); none when none was set.
std::optional<std::string> current_tier_if_known();

// Files a problem report the user asked for from a page (title, note, context, application name,
// this application's version and control port): the report service's answer, or why not. Blocks
// for the whole report (minutes at most): call it from a blocking-pool thread.
std::expected<nlohmann::json, std::string> file_problem_report(const std::string& title, const std::string& note,
                                                               const std::string& context, const std::string& app_name,
                                                               const std::string& version, std::uint16_t control_port);

// Who files problem reports: the report library above this one (it reads the cloud session, the
// wiki setting and the workspace helper), installed by the entry.
struct ProblemReporter {
  std::function<std::expected<nlohmann::json, std::string>(const std::string& title, const std::string& note,
                                                           const std::string& context, const std::string& app_name,
                                                           const std::string& version, std::uint16_t control_port)>
      file;
};
base::Slot<ProblemReporter>& problem_reporter();

// ---- the event sender ----------------------------------------------------------------------------

// The common members of every event: product, version, tier, machine, os, install_id and, when
// the signed-in user is cached, user_id and username.
nlohmann::json base_body();
// TD_TELEMETRY_TEST is exactly "1", or "telemetry-test.flag" exists.
bool test_mode();
// Keeps an https address (8 bytes or more) in "fleet-url.txt".
void cache_fleet_url(const std::string& url);
// The queue's bound: a record past it is dropped.
inline constexpr std::size_t kQueueBound = 1000;

// The sender's limits and the heartbeat's and first launch's pauses.
struct TelemetryOptions {
  std::chrono::milliseconds request_limit{5000};
  std::chrono::milliseconds quit_limit{500};
  std::chrono::milliseconds heartbeat_tick{10'000};
  std::chrono::milliseconds gpu_retry{500};
};

// The event sender: every event is stamped by its clock, its pauses wait on that clock and its
// requests keep to its limits. The program makes one (entry/) and hands it to what reports
// events; a test makes its own with its clock and shorter limits. It must outlive every job it
// queued (the program's is never destroyed).
class Sender {
 public:
  explicit Sender(base::Clock& clock, TelemetryOptions options = {}) : clock_(clock), options_(options) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  base::Clock& clock() const { return clock_; }
  const TelemetryOptions& options() const { return options_; }
  // Unix milliseconds by this sender's clock (0 before the epoch).
  std::uint64_t now_ms() const;

  // Builds the record (common members, event, the fields of an object, test), logs one line and
  // queues it. Never waits: past the queue's bound the record is dropped and logged.
  void send(const std::string& name, const nlohmann::json& fields);
  // The fleet base address: "fleet-url.txt" trimmed when https, else the public release
  // manifest's fleet_url (at most one lookup per 600 s while it fails). Blocking: the sending
  // job's thread only.
  std::optional<std::string> fleet_url();
  // Posts the record to "fleet-url.txt"'s address from a thread of its own and waits for it (the
  // quit limit bounds it); nothing without a usable file.
  void post_quit_record(const nlohmann::json& record) const;

 private:
  // Sends the queued records in order until none is left: one job of the blocking pool at a time.
  void send_queued();

  base::Clock& clock_;
  const TelemetryOptions options_;
  std::mutex mutex_;
  std::deque<nlohmann::json> records_;
  bool sending_ = false;
  // When the last manifest lookup failed (Unix ms; 0: none is held back).
  std::atomic<std::uint64_t> miss_ms_{0};
};

// Where the public release manifest is read: the maker's wiki service ("https://host[:port]"),
// a setting of the workspace module that the entry installs; empty: no lookup.
struct ReleaseManifestHost {
  std::function<std::string()> base = [] { return std::string(); };
};
base::Slot<ReleaseManifestHost>& release_manifest_host();

// ---- identity --------------------------------------------------------------------------------------

// A readable name of this computer (at most 64 characters from a host-name source), "unknown"
// when nothing is found.
std::string machine_name();
// {"cpu_threads": "<n>"}, or {} when the number is not known.
nlohmann::json machine_hardware();
// The release tier the updater follows: "public" while none is set.
std::string tier();
std::string current_tier();
// Stores the tier (an empty text clears it) and keeps a non-empty one in "telemetry-tier.txt".
void set_tier(const std::string& tier);

// ---- value cutting, scrubbing and error classes ------------------------------------------------------

// The value's text cut to its first 120 characters, as a JSON text.
nlohmann::json s120(std::string_view text);
nlohmann::json s120(std::uint64_t number);
// One meaningful line of an error output with paths, addresses and user names as "<redacted>",
// at most 120 characters; empty when no line qualifies.
std::string scrub_msg(std::string_view message);
// The failure category of a set-up step's failure text.
std::string classify_error(std::string_view step, std::string_view text);
// The platform error code in a failure text ("Wsl/..." or 0x and 8 hex digits).
std::optional<std::string> hresult_in(std::string_view text);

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

// The workspace's networking mode reported with telemetry: base's live mode (lower-cased, empty
// until set), which set_net_mode sets too.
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
// The real recorder: each set-up event as the set-up phase events of `sender`.
SetupRecorder program_setup_recorder(Sender& sender);

// The signed-in user changed (the usage event "signin"). A report, not an answer.
void signin(Sender& sender);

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
  // The user postponed a required restart.
  std::function<void()> restart_later = [] {};
};
// The program's recorder: the usage events themselves, sent by `sender`. What the set-up cascade
// and the sign-in are handed unless a test records them instead; the functions below are the same
// events.
CascadeRecorder program_cascade_recorder(Sender& sender);

void step_start(Sender& sender, const std::string& step);
void step_end(Sender& sender, const std::string& step, bool ok, std::uint64_t ms, const std::string& error);
void setup_complete(Sender& sender, std::uint64_t ms, const std::optional<std::string>& net_mode, SigninReach reach);
void wait_start(Sender& sender, const std::string& kind, const std::string& step);
void wait_end(Sender& sender, const std::string& kind);
void error_screen(Sender& sender, const std::string& screen, const std::string& step,
                  const std::optional<std::string>& button);
void signin_screen(Sender& sender, const std::string& kind, const std::optional<std::string>& detail);

// The agents installed and signed in on the default workspace machine (provider keys, table
// order); each agent's first sign-in is reported once.
void set_ai_state(Sender& sender, const std::vector<std::string>& installed, const std::vector<std::string>& signed_in);
// Adds ai_installed and ai_signed_in from "telemetry-ai.json".
void ai_state_fields(nlohmann::json& fields);
// One more AI prompt in "telemetry-prompt-count.txt".
void count_ai_prompt();
// The first use of a tracked action ("opened_project", "first_ai_prompt"), once per install.
void first_use(Sender& sender, const std::string& action);

// ---- set-up position, phases, waits, screens ------------------------------------------------------

void phase_start(Sender& sender, const std::string& step, const std::string& phase);
void phase_ok(Sender& sender, const std::string& step, const std::string& phase);
void phase_ok_with(Sender& sender, const std::string& step, const std::string& phase, const nlohmann::json& extra);
void phase_fail(Sender& sender, const std::string& step, const std::string& phase, const std::string& err,
                std::optional<std::int64_t> code, const std::string& detail);
void phase_fail_msg(Sender& sender, const std::string& step, const std::string& phase, const std::string& err,
                    std::optional<std::int64_t> code, const std::string& detail, const std::string& message);
// The position fields other events carry: step, phase, pct, screen, halt_s (by the sender's clock).
nlohmann::json cur_fields(const Sender& sender);
// Download progress: a progress event at each new tenth.
void progress(Sender& sender, const std::string& step, const std::string& phase, std::uint64_t bytes,
              std::uint64_t total);
// The wait document "telemetry-wait.json" and the waiting time inside a window.
nlohmann::json wait_doc();
std::uint64_t wait_ms_between(std::uint64_t from, std::uint64_t to);
// A step or phase past three times its expected active time, once per run.
void check_slow(Sender& sender);
// Set-up has been completed once on this installation.
bool setup_done();

// ---- life of the application ----------------------------------------------------------------------

// Marks the coming exit as planned (an update relaunch): no quit event, no crash at the next start.
void planned_exit();
// The user postponed a required restart.
void restart_later(Sender& sender);
// Between first_launch and launch_checks; nothing depends on it.
void resume_after_restart();

// ---- panics --------------------------------------------------------------------------------------

// Adds panics, panic_at and panic_os_code from "telemetry-panic.json"; clear deletes the record.
void panic_fields(nlohmann::json& fields, bool clear);
std::string panic_site(std::string_view file, unsigned line, unsigned column);
std::optional<std::uint32_t> panic_os_code(std::string_view message);

// ---- web view GPU, fleet check-in and self-update --------------------------------------------------

// Keeps the main web view's renderer (cut to 120 characters) and WebGPU support.
void set_webview_gpu(const std::string& renderer, bool webgpu);
// Adds webgl_renderer and webgpu when known; whether the file could be read as JSON.
bool webview_gpu_fields(nlohmann::json& fields);
// The hardware fields of the updater's fleet check-in when due (20 h, or the GPU facts' first send).
std::optional<nlohmann::json> hardware_for_update_check(const Sender& sender);
// The health fields of the check-in once set-up has completed; empty before.
boost::asio::awaitable<nlohmann::json> health_for_update_check();
// One stage of a self-update: each state once per target version, "failed" every time.
void update_event(Sender& sender, const std::string& state, const std::string& from_version,
                  const std::string& to_version, const std::optional<std::string>& error = std::nullopt);
// After a relaunch: whether the update recorded as applying took effect.
void update_after_launch(Sender& sender, const std::string& current_version);

}  // namespace td::telemetry
