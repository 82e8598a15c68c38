/*
 * Watches whether the workspace machine answers and, after three failed probes in a row, tries to
 * bring it back. run calls tick at intervals; tick counts failures and hands over to recover,
 * which notes the open conversations, has unwedge free the machine, starts the code server and
 * lets reopen_missing restore the conversations through the local control API. Blocking work goes
 * through post_blocking and reaches the outside through the shared Boundaries. The failure count
 * and the time of the last recovery decide when recover may run again.
 */
#include "health/recovery/watchdog.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/ai/thread_cache.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/port_config.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/health/health.h"
#include "workspace/code_server/code_server_service.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/command_forms.h"
#include "core/workspace/exec/exec_gates.h"

namespace td::health {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Reports whether the command ended within its limit, not whether it succeeded: the exit code is
// not looked at, and a command that could not be run also gives true. False means that it hung.
bool run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) return true;
  base::ChildLaunch launch = workspace::silent_cmd(argv.front());
  launch.argv.insert(launch.argv.end(), argv.begin() + 1, argv.end());
  launch.stdout_mode = base::OutputMode::discard;
  launch.stderr_mode = base::OutputMode::discard;
  const auto ran = base::run(launch, limit);
  return !ran || !ran->timed_out;
}


// A clock set before 1970 gives 0, not a wrapped unsigned number.
std::uint64_t unix_seconds(const base::Clock& clock) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// The error_code overload does not throw on a file system error; such a failure counts as a
// missing file.
bool file_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// The test gate: the hang is simulated while the clock is before the file's Unix time.
bool simulated_hang(const base::Clock& clock) {
  const auto text = base::read_text_file(base::dirs_path_pub("simulate-wsl-hang.txt"));
  if (!text) return false;
  std::string_view until = base::trim(*text);
  if (!until.empty() && until.front() == '+') until.remove_prefix(1);
  // Text that is not a plain number, or one too large for 64 bits, means no simulation, so a
  // damaged file cannot trigger a recovery.
  if (until.empty() || until.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::uint64_t value = 0;
  for (char c : until) {
    if (value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The end is exclusive: with 1000 in the file, the hang is simulated at second 999 and is over
  // at 1000.
  return unix_seconds(clock) < value;
}

std::string first_chars(std::string_view text, std::size_t chars) { return std::string(base::utf8_prefix(text, chars)); }

}  // namespace

// The functions keep references to the clock, waits, runner and cache, so all four must outlive
// the watchdog. The control port is loaded at each call, not once at the start.
Watchdog::Boundaries Watchdog::host_boundaries(base::Clock& clock, const workspace::ServiceWaits& waits,
                                               workspace::ManagementRunner& runner, ai::ThreadCacheStores& cache) {
  return Boundaries{
      .clock = clock,
      .probe = wsl_plane_probe,
      .run = run_command,
      .start_code_server = [&waits, &runner] { return workspace::start_code_server_pub(runner, waits); },
      .census = [&clock, &cache](std::chrono::seconds max_age) { return ai::ai_threads_cache_get(cache, max_age, clock); },
      .control_port = [] { return base::PortConfig::load().control; },
      .fetch = [](const net::HttpRequest& request) { return net::fetch(request); },
  };
}

// Reads the census defensively, since it is plain JSON: entries of an unexpected shape are skipped
// without failing the rest. The result pairs each id with its type in census order.
std::vector<std::pair<std::string, std::string>> open_threads(const std::optional<json>& census) {
  std::vector<std::pair<std::string, std::string>> threads;
  if (!census || !census->is_object()) return threads;
  const auto groups = census->find("groups");
  if (groups == census->end() || !groups->is_array()) return threads;
  for (const json& group : *groups) {
    if (!group.is_object()) continue;
    const auto rows = group.find("threads");
    if (rows == group.end() || !rows->is_array()) continue;
    for (const json& thread : *rows) {
      if (!thread.is_object()) continue;
      // The default is a null JSON value, so a missing field reaches the type checks below as null
      // and is skipped there.
      const json sid = thread.value("sid", json());
      const json type = thread.value("type", json());
      if (!sid.is_string() || sid.get<std::string>().empty() || !type.is_string()) continue;
      if (type != "claude" && type != "codex") continue;
      const std::string id = sid.get<std::string>();
      // An id listed in two groups is kept once, with the type seen first; otherwise the
      // conversation would be resumed twice.
      if (std::ranges::any_of(threads, [&](const auto& known) { return known.first == id; })) continue;
      threads.emplace_back(id, type.get<std::string>());
    }
  }
  return threads;
}

// Without an app handle there is no one to show the message to, and recovery goes on silently.
void recovery_toast(const shell::AppHandle& app, const std::string& type, const std::string& message,
                    const std::string& detail, std::uint64_t duration_ms) {
  if (!app) return;
  app->emit("td-toast", json{{"detail", detail},
                             {"duration", duration_ms},
                             {"groupId", "wsl-recovery"},
                             {"message", message},
                             {"type", type}});
}

// The boundaries live in a shared pointer that each blocking call copies, so work still running on
// another thread keeps them alive whatever happens to the watchdog.
Watchdog::Watchdog(shell::AppHandle app, Boundaries boundaries, Options options)
    : app_(std::move(app)), boundaries_(std::make_shared<const Boundaries>(std::move(boundaries))), options_(options) {}

// Reduces the answer to yes or no for unwedge. tick asks the boundary directly because it logs the
// error text.
boost::asio::awaitable<bool> Watchdog::probe(std::uint64_t limit_secs) {
  auto query = [boundaries = boundaries_, limit_secs] { return boundaries->probe(limit_secs); };
  const auto answer = co_await base::post_blocking("wsl-watch probe", std::move(query));
  co_return answer.has_value();
}

// One round of the watch. An answer, or a setup that is not complete, resets the count, so only
// failures in a row add up.
boost::asio::awaitable<void> Watchdog::tick() {
  if (!file_exists(base::dirs_path_pub("telemetry-setup-complete.txt"))) {
    failures_ = 0;
    co_return;
  }
  std::string reason;
  if (simulated_hang(boundaries_->clock)) {
    reason = "simulated by simulate-wsl-hang.txt (gate test)";
  } else {
    auto query = [boundaries = boundaries_] { return boundaries->probe(10); };
    const auto answer = co_await base::post_blocking("wsl-watch probe", std::move(query));
    if (answer) {
      failures_ = 0;
      co_return;
    }
    reason = answer.error();
  }
  ++failures_;
  base::log("[wsl-watch] WSL service not answering ({}/3): {}", failures_, reason);
  const auto now = boundaries_->clock.now();
  // The first recovery needs no waiting time. Later, when three failures come before the spacing
  // has passed, the count keeps rising and recovery starts at the first failed tick after it.
  const bool spaced = !last_recovery_ || now - *last_recovery_ >= options_.recovery_spacing;
  if (failures_ >= 3 && spaced) co_await recover();
}

boost::asio::awaitable<void> Watchdog::run() {
  // Sleeps before the first check, and waits for each tick to end before sleeping again, so a long
  // recovery cannot overlap with another probe.
  for (;;) {
    co_await boundaries_->clock.sleep_for(options_.tick);
    co_await tick();
  }
}

// Returns false just when the command ran into its limit. During a disk reclaim nothing is run and
// the result is true.
boost::asio::awaitable<bool> Watchdog::stop_machine(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  // A disk reclaim holds the machine stopped: the watchdog does not start or stop it meanwhile.
  const std::string what = fmt::format("{}", fmt::join(argv, " "));
  if (workspace::disk_maintenance()) {
    // The hold refuses before the breaker's time is read, so the watchdog's own clock serves.
    const auto refusal = workspace::distro_exec_allowed_at(what, boundaries_->clock.unix_ms() / 1000);
    base::log("[wsl-watch] {}", refusal ? std::string("the disk-reclaim hold is set") : refusal.error());
    co_return true;
  }
  // The arguments are moved into the work here, which is why the text for the log is built above.
  auto command = [boundaries = boundaries_, argv = std::move(argv), limit] { return boundaries->run(argv, limit); };
  co_return co_await base::post_blocking("wsl-watch stop", std::move(command));
}

// Goes from the mildest step to the strongest: clear the clients, stop this one machine, then shut
// down all of WSL. The results of the first two commands are ignored, since the probe after them
// is what counts. The command limits alone add up to 15 + 20 + 45 = 80 seconds.
boost::asio::awaitable<bool> Watchdog::unwedge() {
  // The commands are named before they are awaited (g++ 12 mishandles braced temporaries inside a
  // co_await expression).
  const std::vector<std::string> clear_clients{"taskkill", "/F", "/IM", "wsl.exe"};
  const std::vector<std::string> terminate{"wsl", "--terminate", std::string(workspace::kMachineName)};
  const std::vector<std::string> shutdown{"wsl", "--shutdown"};
  auto clear = [boundaries = boundaries_, clear_clients] { return boundaries->run(clear_clients, 15s); };
  (void)co_await base::post_blocking("wsl-watch clear", std::move(clear));
  base::log("[wsl-watch] stuck wsl.exe clients cleared");
  (void)co_await stop_machine(terminate, 20s);
  if (co_await probe(10)) {
    base::log("[wsl-watch] WSL answers again after stopping the Velk workspace");
    co_return true;
  }
  base::log(
      "[wsl-watch] WSL still not answering: running wsl --shutdown (no admin needed; other WSL distros were already "
      "down)");
  const bool ended = co_await stop_machine(shutdown, 45s);
  // Pauses after the shutdown before asking again; the last probe also gets 15 seconds where the
  // first had 10.
  co_await boundaries_->clock.sleep_for(options_.shutdown_pause);
  if (co_await probe(15)) {
    base::log("[wsl-watch] WSL answers again after wsl --shutdown");
    co_return true;
  }
  base::log("[wsl-watch] {}", ended ? "wsl --shutdown returned but WSL still does not answer" : "wsl --shutdown hung");
  co_return false;
}

// The order matters: the open conversations are noted before the machine is touched, and they are
// reopened after the code server was asked to start.
boost::asio::awaitable<void> Watchdog::recover() {
  // Both are set before the work begins, so a failed recovery also has to wait out the spacing and
  // see three new failures.
  failures_ = 0;
  last_recovery_ = boundaries_->clock.now();
  base::log("[wsl-watch] WSL has not answered for about 3 minutes: recovering it (no admin rights needed)");
  recovery_toast(app_, "warning",
                 "Your workspace machine stopped responding, so your workspace is down. Tessaren is restarting it to "
                 "bring it back.",
                 "Your files are safe. It usually takes under a minute.", 90000);
  // Accepts a cached list up to 86400 seconds, one day, old, because a machine that does not
  // answer cannot be asked for a new one. Without a list there is nothing to reopen, and the
  // recovery ends after the start.
  const auto threads = open_threads(boundaries_->census(std::chrono::seconds(86400)));
  base::log("[wsl-watch] {} AI conversation(s) were open before the outage", threads.size());
  if (!co_await unwedge()) {
    base::log("[wsl-watch] could not recover WSL without admin rights");
    recovery_toast(app_, "error",
                   "Tessaren could not restart your workspace machine by itself, so your workspace is still down.",
                   "Run  sudo machinectl terminate Velk-Workspace  in a terminal, then reopen Tessaren.", 0);
    co_return;
  }
  auto start = [boundaries = boundaries_] { return boundaries->start_code_server(); };
  const auto started = co_await base::post_blocking("wsl-watch code-server", std::move(start));
  base::log("[wsl-watch] WSL recovered; workspace start: {}", started ? std::string("ok") : first_chars(started.error(), 120));
  recovery_toast(app_, "success", "Your workspace machine is back and your workspace is starting again.",
                 "The editor reconnects by itself in a few seconds; your AI conversations reopen after it.", 8000);
  if (threads.empty()) co_return;
  const std::uint32_t reopened = co_await reopen_missing(threads);
  if (reopened > 0) {
    recovery_toast(app_, "info",
                   reopened == 1 ? std::string("Reopened 1 AI conversation that the restart closed.")
                                 : fmt::format("Reopened {} AI conversations that the restart closed.", reopened),
                   "", 6000);
  }
}

namespace {

// One request to our own control API: its JSON (discarded when the body is not JSON), none when
// the request could not be made.
boost::asio::awaitable<std::optional<json>> control_call(std::shared_ptr<const Watchdog::Boundaries> boundaries,
                                                         std::string method, std::string url, std::string body) {
  // The caller gets the body whatever the HTTP status was, so success has to be read from the JSON
  // itself.
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = 120s;
  request.follow_redirects = false;
  if (!body.empty()) {
    request.headers.add("Content-Type", "application/json");
    request.body = std::move(body);
  }
  auto send = [boundaries, request = std::move(request)] { return boundaries->fetch(request); };
  const auto answer = co_await base::post_blocking("wsl-watch reopen", std::move(send));
  if (!answer) co_return std::nullopt;
  // With exceptions turned off, a bad body gives a discarded value. That is not an object, so the
  // is_object tests of the callers reject it.
  co_return json::parse(answer->body, nullptr, false);
}

// Collects the ids for a lookup, so unlike open_threads it keeps duplicates and does not filter by
// type. The contains tests come first because reading a missing key from a const JSON object is
// undefined.
std::vector<std::string> census_sids(const json& census) {
  std::vector<std::string> sids;
  if (!census.is_object() || !census.contains("groups") || !census["groups"].is_array()) return sids;
  for (const json& group : census["groups"]) {
    if (!group.is_object() || !group.contains("threads") || !group["threads"].is_array()) continue;
    for (const json& thread : group["threads"]) {
      if (thread.is_object() && thread.value("sid", json()).is_string()) sids.push_back(thread["sid"]);
    }
  }
  return sids;
}

}  // namespace

// Compares the conversations noted before the outage with those open now and resumes the
// difference. With A, B and C noted and B open, it asks for A and C; if just A reports ok, the
// result is 1.
boost::asio::awaitable<std::uint32_t> Watchdog::reopen_missing(
    std::vector<std::pair<std::string, std::string>> threads) {
  const std::string base_url = fmt::format("http://127.0.0.1:{}", boundaries_->control_port());
  // Waits for the editor for at most editor_polls rounds, then goes on even if it was not reported
  // ready.
  for (int attempt = 0; attempt < options_.editor_polls; ++attempt) {
    co_await boundaries_->clock.sleep_for(options_.editor_poll);
    const auto health = co_await control_call(boundaries_, "GET", base_url + "/workspace/health", "");
    // Compares with a JSON true, so a missing field, a null or the text "true" does not end the
    // wait.
    if (health && health->is_object() && health->value("editor_will_load", json()) == json(true)) break;
  }
  co_await boundaries_->clock.sleep_for(options_.editor_settle);
  const std::string activate = json{{"reason", "reopen conversations after WSL recovery"}}.dump();
  (void)co_await control_call(boundaries_, "POST", base_url + "/ai-threads/activate", activate);
  const auto census = co_await control_call(boundaries_, "GET", base_url + "/ai-threads?fresh=1", "");
  // Without an answer it is unknown what is open, so nothing is resumed and no duplicates can
  // arise.
  if (!census) co_return 0;
  const std::vector<std::string> open = census_sids(*census);
  std::uint32_t reopened = 0;
  for (const auto& [sid, type] : threads) {
    if (std::ranges::find(open, sid) != open.end()) continue;
    const std::string resume = json{{"id", sid}, {"type", type}}.dump();
    const auto answer = co_await control_call(boundaries_, "POST", base_url + "/ai-threads/resume", resume);
    if (!answer) continue;
    const bool ok = answer->is_object() && answer->value("ok", json()) == json(true);
    base::log("[wsl-watch] reopen {} {}: {}", type, sid, ok ? "ok" : "failed");
    if (ok) ++reopened;
    // Leaves a gap after each answered request, successful or not, so that the resumes do not
    // arrive all at once.
    co_await boundaries_->clock.sleep_for(options_.resume_gap);
  }
  co_return reopened;
}

void start_workspace_watchdog_task(const shell::AppHandle& app, base::Clock& clock,
                                   const workspace::ServiceWaits& waits, workspace::ManagementRunner& runner,
                                   ai::ThreadCacheStores& cache) {
  // The lambda captures nothing and takes what it needs as parameters, which are kept in the
  // coroutine frame. Captures would live in the closure, and that is gone once this function
  // returns. The clock, waits, runner and cache are still references and must outlive the task,
  // whose loop has no end of its own.
  auto watch = [](shell::AppHandle app, base::Clock& clock, const workspace::ServiceWaits& waits,
                  workspace::ManagementRunner& runner, ai::ThreadCacheStores& cache) -> boost::asio::awaitable<void> {
    Watchdog watchdog(std::move(app), Watchdog::host_boundaries(clock, waits, runner, cache));
    co_await watchdog.run();
  };
  base::spawn_task("wsl-watch", watch(app, clock, waits, runner, cache));
}

}  // namespace td::health
