#pragma once

// Keeps code-server inside the workspace current without making the user wait: a background
// poller reads the version manifest from the maker's wiki service, installs a newer package
// beside the running editor ("staged"), and offers a banner; the new editor becomes active only
// when the user accepts it, which restarts code-server and reloads the editor view. The snapshot
// "code-server-activated.json" remembers the version the user last activated, so a staged update
// stays offered across launches. Everything but spawn blocks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/slot.h"
#include "shell/app_shell.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/service_timing.h"

namespace td::workspace::wsl_updates {

// The poller's sleeps: the first before its first round, then `fast` while less than
// `fast_window` has passed since it started, `slow` afterwards.
struct PollerOptions {
  std::chrono::milliseconds first{std::chrono::seconds(60)};
  std::chrono::milliseconds fast{std::chrono::seconds(90)};
  std::chrono::milliseconds slow{std::chrono::minutes(30)};
  std::chrono::milliseconds fast_window{std::chrono::minutes(20)};
};
// The sleep after a round, given the time slept so far.
std::chrono::milliseconds next_poll_wait(std::chrono::milliseconds elapsed, const PollerOptions& options);

// How far set-up has come ("never-run", "in-progress", "complete"); installed by the set-up model
// at start. No answer, or nothing installed, reads as "unknown".
struct SetupStateProbe {
  std::function<std::optional<std::string>()> state;
};
base::Slot<SetupStateProbe>& setup_state_probe();
bool setup_complete();

// A pending activation: the banner's message and its reasons (["code-server"]).
struct Pending {
  std::string message;
  std::vector<std::string> reasons;
};

// One round: the install when the workspace is usable and set-up complete, then the banner,
// emitted only while `banner_shown` is false. Answers the next value of `banner_shown`.
bool poll_round(const ServiceWaits& waits, const shell::AppHandle& app, bool banner_shown);

// The background poller: its rounds one after the other on the task pool, its sleeps on `clock`.
// It starts once; once let go it ends at its next wake, after the round in flight (the loop keeps
// what it needs, so it may outlive its owner until then).
class UpdatePollerLoop {
 public:
  struct Boundaries {
    std::function<bool(const shell::AppHandle& app, bool banner_shown)> round;
    base::Clock& clock;
  };
  explicit UpdatePollerLoop(Boundaries boundaries);
  UpdatePollerLoop(Boundaries boundaries, PollerOptions options);
  ~UpdatePollerLoop();
  UpdatePollerLoop(const UpdatePollerLoop&) = delete;
  UpdatePollerLoop& operator=(const UpdatePollerLoop&) = delete;

  // Later calls do nothing.
  void start(const shell::AppHandle& app);
  // Rounds begun so far.
  std::uint64_t rounds() const;

  // What the loop keeps.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Starts the process's poller (on the system clock) once; later calls do nothing.
void spawn(const ServiceWaits& waits, const shell::AppHandle& app);
// The start above as set-up's launch tasks are handed it: program_update_poller on the program's
// waits unless a test hands a stand-in.
struct UpdatePoller {
  std::function<void(const shell::AppHandle& app)> start;
};
// The program's poller start on `waits`, which live for the process.
inline UpdatePoller program_update_poller(const ServiceWaits& waits) {
  return {.start = [&waits](const shell::AppHandle& app) { spawn(waits, app); }};
}

// Emits the banner when an update is pending (every time it finds one).
void run_check(const shell::AppHandle& app);
// None while the machine is not usable, nothing is installed, the first snapshot was just
// written, the installed version is not newer, or set-up is not complete.
std::optional<Pending> read_pending();
// Restarts code-server, reloads the editor view (at most once per 45 s across the application)
// and, when the restart worked, records the installed version as activated. The restart goes
// through `runner`.
void apply(ManagementRunner& runner, const ServiceWaits& waits, const shell::AppHandle& app);

// The machine is usable for update work: not booting, and registered.
bool active();
// The version of the code-server installed in the workspace (first dotted number it prints).
std::optional<std::string> disk_version();
// Dotted versions compared part by part as numbers (each part's digits only; 3-rc1 reads 31).
bool version_less(std::string_view a, std::string_view b);
std::optional<std::string> read_snapshot();
void write_snapshot(const std::string& version);
void emit_banner(const shell::AppHandle& app, const std::string& message, const std::vector<std::string>& reasons);
// Validates the manifest, and installs its package when it is newer than the installed one and
// was not tried before in this process. Everything it does is logged; nothing is answered.
void maybe_install_from_manifest(const ServiceWaits& waits, const nlohmann::json& manifest);

// Forgets the version last tried (tests).
void reset_install_attempt();

}  // namespace td::workspace::wsl_updates
