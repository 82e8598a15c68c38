#pragma once

// Signing in to the cloud service through sign-in intents: a start asks the service for an
// intent whose approval page the caller opens in the browser, status polls pick up the session
// token once the user approved it, and one background poller per new intent keeps polling while
// no page watches. Blocking calls: run them on the blocking pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/ai/claude_auth_live.h"
#include "core/workspace/exec/management_command.h"
#include "core/telemetry/telemetry.h"
#include "shell/app_shell.h"

namespace td::cloud {

// The saved session as a start sees it.
enum class SessionNow { Missing, Valid, Unverified };
SessionNow session_now_from(std::string_view verdict);

struct PendingSummary {
  std::optional<std::int64_t> secs_left;
  std::uint64_t age_secs = 0;
  bool spent = false;
};

// 0 parked, 1 signed in, 2 offline, 3 reuse the pending intent, 4 new intent.
int gate_intent_start(bool force, bool signed_out, SessionNow session, const std::optional<PendingSummary>& pending);

// Seconds from the clock's wall time until the intent's expires_at (cut toward zero); none without
// a valid one.
std::optional<std::int64_t> intent_secs_left(const nlohmann::json& intent, const base::Clock& clock);

// The poller's budget for an intent lifetime: clamped to 300..7200, plus 30.
std::int64_t signin_poll_budget_secs(std::int64_t lifetime_secs);

// An RFC 3339 date-time as a point in time; none when it does not parse.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// The pauses of the poller and of the window raise after a sign-in: the program's own unless a
// test hands in short ones.
struct SignInPauses {
  std::chrono::milliseconds early_pause{2000};
  std::chrono::milliseconds late_pause{5000};
  std::chrono::seconds early_phase{120};
  std::chrono::milliseconds foreground_pause{350};
};

// Set-up's banner, which the sign-in puts up when the intent on screen expired and takes down once
// a sign-in finished: shown at a level with a text, and taken down. Set-up sits above the sign-in,
// so the entry hands it in.
struct SignInBanner {
  std::function<void(const shell::AppHandle&, const std::string& level, const std::string& text)> show;
  std::function<void(const shell::AppHandle&)> clear;
};

// One sign-in's state: its pending intent, whether this run saved a session, its pollers, the
// clock they wait and read the time on, the Claude sign-in whose consent window a finished sign-in
// forgets and set-up's banner. The program's is made once in entry/ and handed to its starts, polls
// and readers; a test makes its own.
class SignInState {
 public:
  struct Boundaries {
    // The clock, the Claude sign-in and the runner outlive this state and every task it starts.
    base::Clock& clock;
    ai::ClaudeAuthLive& claude;
    // The runner a fresh session's key reaches the running workspace's key files through.
    workspace::ManagementRunner& runner;
    SignInBanner banner;
    // The pauses of its pollers and of the window raise after a sign-in.
    SignInPauses pauses{};
  };
  explicit SignInState(Boundaries boundaries);
  // Retires the pollers still running; they hold on to what they share with this state.
  ~SignInState();
  SignInState(const SignInState&) = delete;
  SignInState& operator=(const SignInState&) = delete;

  // The pending intent's seconds left on the state's wall time; none without one.
  std::optional<std::int64_t> last_intent_secs_left() const;
  // The runner a signed-in session's key goes to the workspace through.
  workspace::ManagementRunner& runner() const;
  bool is_current_intent(std::string_view token) const;
  bool poller_live() const;
  // Poller tasks that have not ended yet, retired ones included.
  int pollers_running() const;
  // Every poller ends at its next turn, as at this state's end, before what it reports to goes.
  void retire_pollers();

  // What the pollers and the tasks after a sign-in share with this state (defined where used).
  struct Shared;

 private:
  friend std::expected<nlohmann::json, std::string> auth_intent_start(SignInState&,
                                                                      const telemetry::CascadeRecorder&,
                                                                      const shell::AppHandle&, bool,
                                                                      const std::optional<std::string>&);
  friend std::expected<nlohmann::json, std::string> auth_intent_poll(SignInState&, const shell::AppHandle&,
                                                                     const std::string&);
  std::shared_ptr<Shared> shared_;
};

// A start, and a status poll, of `state`'s sign-in; the poller a new intent arms and the window
// raise after a sign-in keep the state's pauses and wait and read the time on its clock, and the
// sign-in screens the start and its poller come to go to `events`.
std::expected<nlohmann::json, std::string> auth_intent_start(SignInState& state,
                                                             const telemetry::CascadeRecorder& events,
                                                             const shell::AppHandle& app, bool force,
                                                             const std::optional<std::string>& reason);
std::expected<nlohmann::json, std::string> auth_intent_poll(SignInState& state, const shell::AppHandle& app,
                                                            const std::string& token);

// The start and the pending intent's time left as set-up's owners are handed them; a test hands in
// its own answers.
struct SignInIntents {
  std::function<std::expected<nlohmann::json, std::string>(const shell::AppHandle& app, bool force,
                                                            const std::optional<std::string>& reason)>
      start;
  std::function<std::optional<std::int64_t>()> secs_left;
};
// The program's: `state`'s start, its sign-in screens sent by `sender`, and its intent's time left
// (both live for the process).
SignInIntents program_sign_in_intents(SignInState& state, telemetry::Sender& sender);

}  // namespace td::cloud
