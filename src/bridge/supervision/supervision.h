#pragma once

// Keeping the companion bridge app (Velk Bridge) installed, running, updated and attached to the
// workspace relay for as long as the application runs: the keeper, the update poll and the relay
// hand-off, their shared suspension window, and the start that spawns them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/bridge/bridge.h"
#include "shell/app_shell.h"
#include "workspace/services/workspace_relay.h"

namespace td::bridge {

// The waits of the supervision tasks.
struct SupervisionTiming {
  // The keeper.
  std::chrono::milliseconds keeper_period{5000};
  std::chrono::milliseconds first_install_after{20000};
  std::chrono::milliseconds install_spacing{1800 * 1000};
  std::chrono::milliseconds start_backoff_unit{30 * 1000};
  std::chrono::milliseconds start_backoff_cap{600 * 1000};
  // The update poll.
  std::chrono::milliseconds poll_first_wait{120 * 1000};
  std::chrono::milliseconds poll_period{1800 * 1000};
  std::chrono::milliseconds update_suspension{75 * 1000};
  std::chrono::milliseconds version_confirm_limit{90 * 1000};
  std::chrono::milliseconds version_query_pause{3000};
  // The relay hand-off.
  std::chrono::milliseconds handoff_period_before{10 * 1000};
  std::chrono::milliseconds handoff_period_after{20 * 1000};
  std::chrono::milliseconds relay_recheck{120 * 1000};
  // Showing the app's window at launch.
  std::chrono::milliseconds show_pause{2000};
  int show_tries = 60;
};

// ---- the suspension window and the shared readers ----

// Unix time in milliseconds on the clock; 0 when it reads before 1970. The window is kept in the
// clock's wall time: suspend and ask on the same clock.
std::int64_t now_ms(const base::Clock& clock);
void suspend_supervision(std::uint64_t seconds, const base::Clock& clock);
void suspend_supervision_for(std::chrono::milliseconds span, const base::Clock& clock);
void resume_supervision();
bool supervision_suspended(const base::Clock& clock);
// The trimmed content of tessaren-session.txt in APPDATA's tessaren-desktop; empty when APPDATA
// is unset or the file cannot be read.
std::string read_td_session_token();

// ---- the keeper ----

enum class LastAnswer { not_seen, yes, no };

struct KeeperState {
  std::uint32_t misses = 0;
  std::uint32_t starts = 0;
  base::TimePoint install_not_before{};
  std::string last_token;
  LastAnswer last_answer = LastAnswer::not_seen;
  std::chrono::milliseconds wait{0};
};
// The wait before a start once `starts` starts did not bring the app up; zero below two.
std::chrono::milliseconds start_backoff(std::uint32_t starts, const SupervisionTiming& timing);

// ---- the update poll ----

// update_mode of ~/.velk/config.json, trimmed and lower-cased; none when it cannot be read.
std::optional<std::string> vb_update_mode();

// ---- the relay hand-off ----

struct HandoffState {
  // (instance id, relay URL, token) the app last accepted.
  std::optional<std::tuple<std::string, std::string, std::string>> last_handed;
  // When the relay was last looked at; read only once something was handed.
  base::TimePoint last_check{};
  bool told_absent = false;
};
// Whether a reply to embedded/enter refuses: "ok" false, or any "error" member.
bool handoff_refused(const nlohmann::json& reply);

// ---- the owner ----

// The keeper, the update poll and the relay hand-off, with their waits and the clock they keep
// time by. The program makes one in entry/; a test makes its own with a scripted client.
class Supervision {
 public:
  using Options = SupervisionTiming;
  struct Boundaries {
    base::Clock& clock;
    // The client the keeper asks whether the app answers, runs, is installed, and how to install
    // and start it: the program's is the one entry/services.cpp installs.
    std::function<std::shared_ptr<const BridgeClient>()> client = [] { return bridge_client().get(); };
    // The workspace's relay whose ports the hand-off and the re-adoption after an update give the
    // app: the process's own unless a test hands one with scripted probes.
    const workspace::WorkspaceRelay& relay = workspace::workspace_relay();
  };

  explicit Supervision(Boundaries boundaries, Options options = {})
      : boundaries_(std::move(boundaries)), options_(options) {}
  Supervision(const Supervision&) = delete;
  Supervision& operator=(const Supervision&) = delete;

  const Options& options() const { return options_; }
  base::Clock& clock() const { return boundaries_.clock; }

  // The state a keeper starts with (its first install waits first_install_after).
  KeeperState keeper_start_state() const;
  // One pass after its period: checks the app and installs or starts it when it stays silent.
  boost::asio::awaitable<void> keeper_pass(KeeperState& state) const;

  // One poll cycle on the status the app answered: applies a staged update or tells the person
  // (once per version).
  boost::asio::awaitable<void> update_poll_cycle() const;
  // True once the app reports `target` (any version when empty) within `limit`.
  boost::asio::awaitable<bool> wait_for_vd_version(std::string target, std::chrono::milliseconds limit) const;

  // One hand-off pass after its period.
  boost::asio::awaitable<void> relay_handoff_pass(HandoffState& state) const;

  // Starts the beacon, then spawns the relay hand-off, the keeper and the update poll; all live
  // until the process ends.
  void start(const shell::AppHandle& app) const;
  // When the set-up flag vd_show_window_on_launch is on, shows the app's window once it answers.
  void show_window_on_launch(const shell::AppHandle& app) const;

 private:
  boost::asio::awaitable<void> keeper_task() const;
  boost::asio::awaitable<void> update_poll_task() const;
  boost::asio::awaitable<void> relay_attach_task() const;
  boost::asio::awaitable<void> keeper_start(KeeperState& state, std::shared_ptr<const BridgeClient> client) const;
  boost::asio::awaitable<void> apply_update_to(const std::string& current, const std::string& available) const;
  boost::asio::awaitable<void> show_when_alive() const;

  Boundaries boundaries_;
  Options options_;
  // The version the person was last told about, so that each is told once.
  mutable std::mutex told_mutex_;
  mutable std::string told_;
};

// The program's supervision, put in place once from entry/ before the application starts; the
// application's set-up callback starts it.
void install_supervision(const Supervision& supervision);
void start_supervision(const shell::AppHandle& app);
void show_window_on_launch(const shell::AppHandle& app);

// Release versions as the install run compares them: each dotted piece of digits (one leading
// "+" allowed) that fits 64 bits is its number, any other piece 0; missing pieces count as 0.
std::vector<std::uint64_t> numparts(std::string_view version);
bool version_less(std::string_view a, std::string_view b);

// The companion app's install-or-upgrade run (the process was started with
// --check-and-upgrade-vb or --check-and-upgrade-vd): the exit status the process ends with.
int run_installer_check(std::span<const std::string> args);

}  // namespace td::bridge
