#include "cloud/sign_in_intents.h"

#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/ai/claude_auth_live.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/process_stores.h"
#include "base/tasks.h"
#include "base/text.h"
#include "cloud/cloud_refusal.h"
#include "cloud/cloud_service.h"
#include "cloud/session_check.h"
#include "cloud/session_files.h"
#include "net/http_client.h"
#include "core/telemetry/telemetry.h"
#include "workspace/services/api_key_files.h"

namespace td::cloud {

struct SignInState::Shared {
  explicit Shared(Boundaries boundaries)
      : clock(boundaries.clock),
        pauses(boundaries.pauses),
        claude(boundaries.claude),
        runner(boundaries.runner),
        banner(std::move(boundaries.banner)) {}

  base::Clock& clock;
  const SignInPauses pauses;
  ai::ClaudeAuthLive& claude;
  workspace::ManagementRunner& runner;
  SignInBanner banner;
  // The pending intent and when it was made.
  base::Guarded<std::optional<std::pair<base::TimePoint, nlohmann::json>>> intents;
  std::atomic<bool> session_saved_this_run{false};
  std::atomic<std::uint64_t> poll_gen{0};
  std::atomic<int> pollers_running{0};
  std::atomic<std::uint64_t> poller_live{0};
  // Whole starts run one at a time; a start runs on the blocking pool, so it may wait here.
  std::mutex intent_lock;
};

namespace {

constexpr std::int64_t kMaxAge = 7776000;
constexpr std::string_view kExpiredCode = "AUTHENTICATION_INTENT_EXPIRED";
constexpr std::string_view kExpiryBanner =
    "Your Velk sign-in link expired while you were away. Clicking Approve on the old page won't work anymore, click "
    "\u201cTry again\u201d here and I'll open a fresh sign-in for you.";

using Shared = SignInState::Shared;

std::string text_member(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) return {};
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string http_protocols() { return cloud_settings().allow_loopback_http ? "http,https" : "https"; }

std::string_view variant_name(SessionNow s) {
  switch (s) {
    case SessionNow::Missing: return "Missing";
    case SessionNow::Valid: return "Valid";
    case SessionNow::Unverified: return "Unverified";
  }
  return "Missing";
}

void signin_screen(const telemetry::CascadeRecorder& events, const std::string& state,
                   std::optional<std::string> reason = std::nullopt) {
  events.signin_screen(state, reason);
}

// Removes the poller's claim on SIGNIN_POLLER_LIVE unless a newer poller holds it.
class LiveGuard {
 public:
  LiveGuard(Shared& shared, std::uint64_t gen) : shared_(shared), gen_(gen) {}
  ~LiveGuard() {
    std::uint64_t expected = gen_;
    shared_.poller_live.compare_exchange_strong(expected, 0);
    --shared_.pollers_running;
  }
  LiveGuard(const LiveGuard&) = delete;
  LiveGuard& operator=(const LiveGuard&) = delete;

 private:
  Shared& shared_;
  std::uint64_t gen_;
};

std::expected<nlohmann::json, std::string> poll_intent(const std::shared_ptr<Shared>& shared, base::Clock& clock,
                                                       const SignInPauses& pauses, const shell::AppHandle& app,
                                                       const std::string& token);

// One background poller's state; its turns run on the blocking pool, its pauses on the run time.
struct Poller {
  // What the poller shares with its sign-in's state, which it may outlive.
  std::shared_ptr<Shared> shared;
  shell::AppHandle app;
  std::string token;
  std::int64_t budget = 0;
  std::uint64_t gen = 0;
  base::Clock* clock = nullptr;
  SignInPauses pauses;
  // Where the sign-in screens this poller ends on are reported.
  telemetry::CascadeRecorder events;
  base::TimePoint started;
  std::uint32_t polls = 0;
  std::uint32_t errors = 0;
  std::optional<std::string> before = read_session_token();

  bool landed() const {
    const auto now = read_session_token();
    return now && (!before || *before != *now);
  }

  // One turn of the loop: nothing when the poller ends, else the pause before the next turn.
  std::optional<base::Duration> turn() {
    if (clock->now() >= started + std::chrono::seconds(budget)) {
      base::log("[auth] backend poll gave up after {}s / {} polls with no token: this intent is past its expiry (the "
                "sign-in card offers a fresh one)",
                budget, polls);
      const char* why = errors * 2 > polls ? "ferrin_unreachable" : "no_approval_before_expiry";
      signin_screen(events, "failed", std::string(why));
      if (!read_session_token() && shared->poll_gen.load() == gen) app->emit("velk-signin-expired", nullptr);
      return std::nullopt;
    }
    if (shared->poll_gen.load() != gen) {
      base::log("[auth] backend poll retired after {} polls: a newer sign-in link has its own", polls);
      return std::nullopt;
    }
    if (landed()) {
      signin_screen(events, "token_saved", std::string("frontend"));
      return std::nullopt;
    }
    ++polls;
    const auto answer = poll_intent(shared, *clock, pauses, app, token);
    if (!answer) {
      ++errors;
    } else {
      const std::string state = text_member(*answer, "state");
      if (state == "expired") {
        base::log("[auth] backend poll: intent expired before capture after {} polls, stopping (the auth wait "
                  "re-arms a fresh intent)",
                  polls);
        signin_screen(events, "failed", std::string("link_expired_unapproved"));
        if (!read_session_token()) app->emit("velk-signin-expired", nullptr);
        return std::nullopt;
      }
      if (state == "authenticated") {
        base::log("[auth] backend poll captured the Velk session token after {} polls (frontend was not on "
                  "/auth/login)",
                  polls);
        signin_screen(events, "approved");
        if (landed()) signin_screen(events, "token_saved", std::string("backend"));
        else signin_screen(events, "failed", std::string("token_not_written"));
        return std::nullopt;
      }
    }
    return clock->now() - started < pauses.early_phase ? base::Duration(pauses.early_pause)
                                                   : base::Duration(pauses.late_pause);
  }
};

boost::asio::awaitable<void> run_poller(std::shared_ptr<Poller> poller) {
  LiveGuard guard(*poller->shared, poller->gen);
  const std::string job = "auth-poller";
  for (;;) {
    auto step = [poller] { return poller->turn(); };
    const std::optional<base::Duration> pause = co_await base::post_blocking(job, step);
    if (!pause) break;
    co_await poller->clock->sleep_for(*pause);
  }
}

void arm_poller(const std::shared_ptr<Shared>& shared, base::Clock& clock, const SignInPauses& pauses,
                const telemetry::CascadeRecorder& events, const shell::AppHandle& app, const std::string& token, const std::string& expires_at) {
  std::int64_t ttl = 1200;
  if (auto when = parse_rfc3339(expires_at)) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*when - clock.wall_now()).count();
    if (secs > 0) ttl = secs;
  }
  const std::int64_t budget = signin_poll_budget_secs(ttl);
  base::log("[auth] backend poll armed for {}s (intent ttl {}s)", budget, ttl);
  const std::uint64_t gen = shared->poll_gen.fetch_add(1) + 1;
  shared->poller_live.store(gen);
  auto poller = std::make_shared<Poller>();
  poller->shared = shared;
  poller->app = app;
  poller->token = token;
  poller->budget = budget;
  poller->gen = gen;
  poller->clock = &clock;
  poller->pauses = pauses;
  poller->events = events;
  poller->started = clock.now();
  ++shared->pollers_running;  // the task's live guard counts it down
  base::spawn_task("auth-poller", run_poller(std::move(poller)));
}

std::expected<nlohmann::json, CloudRefusal> new_intent(const std::shared_ptr<Shared>& shared, base::Clock& clock,
                                                       const SignInPauses& pauses,
                                                       const telemetry::CascadeRecorder& events,
                                                       const shell::AppHandle& app, const std::string& reason,
                                                       SessionNow session) {
  const bool saved_this_run = shared->session_saved_this_run.load();
  if (saved_this_run) {
    base::log("[auth] opening a NEW Velk sign-in although this run already saved a session (reason={}, session={})",
              reason, variant_name(session));
  }
  const auto base = api_base();
  if (!base) return cloud_failure(base.error());
  const std::string install_id = telemetry::install_id();
  net::HttpRequest request;
  request.method = "POST";
  request.url = *base + "/auth/intents";
  request.user_agent = std::string(kUserAgent);
  request.protocols = http_protocols();
  request.timeout = std::chrono::seconds(60);
  request.headers.add("Content-Type", "application/json");
  request.body = nlohmann::json{{"install_id", install_id}, {"max_age", kMaxAge}}.dump();
  const auto answer = net::exchange(request);
  if (!answer) {
    const bool offline = is_network_error(answer.error());
    base::log("[auth] Auth intent start failed (offline={}): {}", offline, answer.error().text());
    return std::unexpected(CloudRefusal{CloudRefusalCode::intent_unreachable,
                                        offline ? std::string("No internet connection")
                                                : "Failed to create auth intent: " + answer.error().text(),
                                        nlohmann::json{{"offline", offline}}});
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(answer->body);
  } catch (const nlohmann::json::exception& e) {
    return cloud_failure(fmt::format("Invalid JSON from intent API: {}", e.what()));
  }
  if (answer->status < 200 || answer->status > 299) {
    return cloud_failure(fmt::format("Intent API returned {}: {}", answer->status, answer->body));
  }
  const std::string token = text_member(doc, "token");
  const std::string code = text_member(doc, "confirmation_code");
  const std::string expires_at = text_member(doc, "expires_at");
  std::string auth_url = doc.is_object() && doc.contains("auth_url") && doc["auth_url"].is_string()
                             ? doc["auth_url"].get<std::string>()
                             : cloud_settings().approval_base + "/auth/intent?token=" + token;
  const char* version = std::getenv("TD_APP_VERSION");
  const std::string url = fmt::format("{}{}install_id={}&app=linux&app_version={}", auth_url,
                                      auth_url.find('?') != std::string::npos ? "&" : "?", install_id,
                                      version ? version : "");
  const std::string telemetry_reason = saved_this_run ? reason + ";after_token_saved" : reason;
  signin_screen(events, "opened_browser", telemetry_reason);
  base::log("[auth] Auth intent created (reason={}), URL: {}", telemetry_reason, base::mask_url_secrets(url));
  if (expires_at.empty()) {
    base::log("[auth-ttl] velk intent created expires_at=<none returned by ferrin>");
  } else if (auto when = parse_rfc3339(expires_at)) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*when - clock.wall_now()).count();
    base::log("[auth-ttl] velk intent created claimed_ttl={}s expires_at={}", secs, expires_at);
  } else {
    base::log("[auth-ttl] velk intent created expires_at={} (unparseable: not an RFC 3339 date-time)", expires_at);
  }
  nlohmann::json intent{{"ok", true}, {"token", token}, {"auth_url", url}, {"confirmation_code", code},
                        {"expires_at", expires_at}};
  {
    std::lock_guard lock(shared->intents.mutex);
    shared->intents.value.emplace(clock.now(), intent);
  }
  if (!token.empty()) arm_poller(shared, clock, pauses, events, app, token, expires_at);
  return intent;
}

// Raises the window the program brings forward (read on the main thread, as every window
// operation is); false when there is none.
boost::asio::awaitable<bool> raise_front_window(shell::AppHandle app) {
  if (!app) co_return false;
  const std::vector<std::string> labels = co_await app->window_labels_async();
  const auto target = base::main_window_label(labels);
  if (!target) co_return false;
  const auto shown = co_await app->show_window_async(*target);
  const auto focused = co_await app->focus_window_async(*target);
  co_return shown.has_value() && focused.has_value();
}

// Brings the program forward a few times, so that the browser the approval came from does not
// keep the focus, then forgets the consent window and takes set-up's banner down.
boost::asio::awaitable<void> after_sign_in(std::shared_ptr<Shared> shared, shell::AppHandle app, base::Clock& clock,
                                          SignInPauses pauses) {
  const auto pause = pauses.foreground_pause;
  bool raised = false;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const bool up = co_await raise_front_window(app);
    if (up && attempt == 0) base::log("[auth] Bringing TD to the foreground after Velk auth completion\u2026");
    raised = raised || up;
    co_await clock.sleep_for(pause);
  }
  if (raised) base::log("[auth] TD foreground re-asserted after Velk auth completion");
  else base::log("[auth] WARN: no td/main webview window resolved to foreground after Velk auth");
  shared->claude.close_last_consent_window(clock);
  shared->banner.clear(app);
  // Said last: the key went to the workspace on its own task, the window and banner are settled.
  base::log("[auth] token injection: handled by the wsl-startup api-key path");
}

void save_session(const std::shared_ptr<Shared>& shared, base::Clock& clock, const SignInPauses& pauses,
                  const shell::AppHandle& app, const std::string& polled, const std::string& session_token) {
  write_token(session_file_path(), session_token);
  write_token(replay_copy_path(), session_token);
  remove_file(signed_out_flag_path());
  base::log("[auth] Intent authenticated, session token saved (+ replay copy)");
  {
    std::lock_guard lock(shared->intents.mutex);
    auto& last = shared->intents.value;
    if (last && text_member(last->second, "token") == polled) last->second["spent"] = true;
  }
  shared->session_saved_this_run.store(true);
  // A running workspace gets the fresh token as its API key at once; a stopped one at its start.
  base::spawn_blocking("auth-login-keys", [shared, session_token] {
    workspace::refresh_api_key_on_login(shared->runner, session_token);
  });
  base::spawn_task("auth-foreground", after_sign_in(shared, app, clock, pauses));
}

// Brings the program forward so that the retry is seen, and puts the retry banner up.
boost::asio::awaitable<void> show_retry(std::shared_ptr<Shared> shared, shell::AppHandle app) {
  // Each value is named apart: built as one expression after an awaited condition, g++ 12 made
  // this coroutine resume at a state it does not have.
  const bool raised = co_await raise_front_window(app);
  if (raised) base::log("[auth] Brought the front surface forward on intent-expiry so the retry is visible");
  shared->banner.show(app, "warn", std::string(kExpiryBanner));
}

bool current_intent(Shared& shared, std::string_view token) {
  std::lock_guard lock(shared.intents.mutex);
  if (!shared.intents.value) return true;
  const auto& intent = shared.intents.value->second;
  const auto it = intent.find("token");
  if (it == intent.end() || !it->is_string()) return true;
  return it->get<std::string>() == token;
}

void on_expired(const std::shared_ptr<Shared>& shared, const shell::AppHandle& app, const std::string& polled) {
  if (!current_intent(*shared, polled)) {
    base::log("[auth] a superseded intent expired; a newer sign-in is already on screen, so no retry drama and no "
              "foreground steal");
    return;
  }
  base::log("[auth] Intent expired (ferrin window), surfacing friendly retry");
  base::spawn_task("auth-retry", show_retry(shared, app));
}

}  // namespace

SessionNow session_now_from(std::string_view verdict) {
  if (verdict == "valid") return SessionNow::Valid;
  if (verdict == "unknown") return SessionNow::Unverified;
  return SessionNow::Missing;
}

int gate_intent_start(bool force, bool signed_out, SessionNow session, const std::optional<PendingSummary>& pending) {
  if (signed_out && !force) return 0;
  if (signed_out) return session == SessionNow::Valid ? 1 : 4;
  if (session == SessionNow::Valid) return 1;
  if (session == SessionNow::Unverified) return force ? 4 : 2;
  if (force) return 4;
  if (!pending || pending->spent) return 4;
  if (pending->secs_left) return *pending->secs_left >= 120 ? 3 : 4;
  return pending->age_secs < 90 ? 3 : 4;
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
             minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 || *day < 1 || *day > 31 ||
      *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t n = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (n < 9) nanos = nanos * 10 + (text[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0) return std::nullopt;
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) {
    offset = 0;
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    const auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 60 + *om) * 60 * (text[at] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  const std::time_t t = timegm(&tm);
  return std::chrono::system_clock::from_time_t(t - offset) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
}

std::optional<std::int64_t> intent_secs_left(const nlohmann::json& intent, const base::Clock& clock) {
  const auto when = parse_rfc3339(text_member(intent, "expires_at"));
  if (!when) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(*when - clock.wall_now()).count();
}

SignInState::SignInState(Boundaries boundaries) : shared_(std::make_shared<Shared>(std::move(boundaries))) {}

SignInState::~SignInState() { retire_pollers(); }

workspace::ManagementRunner& SignInState::runner() const { return shared_->runner; }

std::optional<std::int64_t> SignInState::last_intent_secs_left() const {
  std::optional<nlohmann::json> copy;
  {
    std::lock_guard lock(shared_->intents.mutex);
    if (shared_->intents.value) copy = shared_->intents.value->second;
  }
  return copy ? intent_secs_left(*copy, shared_->clock) : std::nullopt;
}

bool SignInState::is_current_intent(std::string_view token) const { return current_intent(*shared_, token); }

bool SignInState::poller_live() const { return shared_->poller_live.load() != 0; }

int SignInState::pollers_running() const { return shared_->pollers_running.load(); }

void SignInState::retire_pollers() {
  shared_->poll_gen.fetch_add(1);
  shared_->poller_live.store(0);
}

std::int64_t signin_poll_budget_secs(std::int64_t lifetime_secs) {
  return std::clamp<std::int64_t>(lifetime_secs, 300, 7200) + 30;
}

namespace {

// The start past its gate: a new or the pending intent, or why none is opened.
std::expected<nlohmann::json, CloudRefusal> start_intent(const std::shared_ptr<Shared>& shared, base::Clock& clock,
                                                         const SignInPauses& pauses,
                                                         const telemetry::CascadeRecorder& events,
                                                         const shell::AppHandle& app, bool force,
                                                         const std::optional<std::string>& given_reason) {
  std::lock_guard start_lock(shared->intent_lock);
  const std::string reason = given_reason && !base::trim_white_space(*given_reason).empty()
                                 ? *given_reason
                                 : std::string(force ? "force" : "auto");
  if (force && std::filesystem::exists(signed_out_flag_path())) {
    remove_file(signed_out_flag_path());
    base::log("[auth] user clicked Sign in after a sign-out: automatic sign-in un-parked");
  }
  const SessionNow session = session_now_from(velk_session_check());
  std::optional<std::pair<base::TimePoint, nlohmann::json>> pending;
  {
    std::lock_guard lock(shared->intents.mutex);
    pending = shared->intents.value;
  }
  std::optional<PendingSummary> summary;
  if (pending) {
    const auto age = clock.now() - pending->first;
    const auto spent = pending->second.find("spent");
    summary = PendingSummary{intent_secs_left(pending->second, clock),
                             static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count()),
                             spent != pending->second.end() && spent->is_boolean() && spent->get<bool>()};
  }
  const bool signed_out = std::filesystem::exists(signed_out_flag_path());
  switch (gate_intent_start(force, signed_out, session, summary)) {
    case 0:
      base::log("[auth] automatic sign-in skipped: the user signed out (reason={}), waiting for a Sign in click", reason);
      return std::unexpected(CloudRefusal{CloudRefusalCode::signed_out,
                                          "You signed out. Click Sign in to start a new session.",
                                          nlohmann::json{{"signed_out", true}}});
    case 1:
      base::log("[auth] sign-in not opened (reason={}): Ferrin accepts the saved Velk session, so there is nothing to "
                "sign in to",
                reason);
      signin_screen(events, "skipped", "session_valid");
      return std::unexpected(CloudRefusal{CloudRefusalCode::session_valid, std::nullopt, nlohmann::json{{"signed_in", true}}});
    case 2:
      base::log("[auth] sign-in not opened (reason={}): a session is saved but Ferrin could not be reached to check "
                "it; keeping it",
                reason);
      return std::unexpected(CloudRefusal{CloudRefusalCode::session_unchecked,
                                          "Could not reach Velk to check your saved sign-in.",
                                          nlohmann::json{{"offline", true}, {"has_session", true}}});
    case 3: {
      if (shared->poller_live.load() != 0) {
        const double age = std::chrono::duration<double>(clock.now() - pending->first).count();
        base::log("[auth] reusing the pending intent created {}s ago ({}s left, reason={}): no second token, the link "
                  "on screen stays the one we capture",
                  static_cast<std::int64_t>(std::nearbyint(age)),
                  summary->secs_left ? std::to_string(*summary->secs_left) : std::string("?"), reason);
        return pending->second;
      }
      base::log("[auth] the pending intent is still approvable but nothing waits for it any more (reason={}): minting "
                "a fresh one",
                reason);
      return new_intent(shared, clock, pauses, events, app, reason, session);
    }
    default: return new_intent(shared, clock, pauses, events, app, reason, session);
  }
}

}  // namespace

std::expected<nlohmann::json, std::string> auth_intent_start(SignInState& state,
                                                             const telemetry::CascadeRecorder& events,
                                                             const shell::AppHandle& app, bool force,
                                                             const std::optional<std::string>& given_reason) {
  Shared& shared = *state.shared_;
  return handed_out(start_intent(state.shared_, shared.clock, shared.pauses, events, app, force, given_reason));
}

SignInIntents program_sign_in_intents(SignInState& state, telemetry::Sender& sender) {
  return {.start =
              [&state, &sender](const shell::AppHandle& app, bool force, const std::optional<std::string>& reason) {
                return auth_intent_start(state, telemetry::program_cascade_recorder(sender), app, force, reason);
              },
          .secs_left = [&state] { return state.last_intent_secs_left(); }};
}

std::expected<nlohmann::json, std::string> auth_intent_poll(SignInState& state, const shell::AppHandle& app,
                                                            const std::string& token) {
  return poll_intent(state.shared_, state.shared_->clock, state.shared_->pauses, app, token);
}

namespace {

std::expected<nlohmann::json, std::string> poll_intent(const std::shared_ptr<Shared>& shared, base::Clock& clock,
                                                       const SignInPauses& pauses, const shell::AppHandle& app,
                                                       const std::string& token) {
  const auto base = api_base();
  if (!base) return std::unexpected(base.error());
  net::HttpRequest request;
  request.url = *base + "/auth/intents/" + token + "/status";
  request.user_agent = std::string(kUserAgent);
  request.protocols = http_protocols();
  request.timeout = std::chrono::seconds(60);
  const auto answer = net::exchange(request);
  if (!answer) {
    if (is_network_error(answer.error())) {
      base::log("[auth] Intent poll: network unreachable, will keep retrying");
      return nlohmann::json{{"state", "offline"}};
    }
    return std::unexpected("Failed to poll intent status: " + answer.error().text());
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(answer->body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("Invalid JSON from intent poll: {}", e.what()));
  }
  if (answer->status == 410 || answer->body.find(kExpiredCode) != std::string::npos) {
    on_expired(shared, app, token);
    return nlohmann::json{{"state", "expired"}};
  }
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(fmt::format("Intent poll returned {}: {}", answer->status, answer->body));
  }
  std::string state = doc.is_object() && doc.contains("state") && doc["state"].is_string()
                          ? doc["state"].get<std::string>()
                          : std::string("unknown");
  if (state == "authenticated" && doc.contains("session_token") && doc["session_token"].is_string()) {
    save_session(shared, clock, pauses, app, token, doc["session_token"].get<std::string>());
  }
  return nlohmann::json{{"ok", true}, {"state", state}};
}

}  // namespace

}  // namespace td::cloud
