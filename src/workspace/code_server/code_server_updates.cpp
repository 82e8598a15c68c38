/*
 * Looks for newer code-server packages, installs them on disk and offers the reload that activates
 * them. poll_loop runs poll_round as blocking work; a round may install through
 * maybe_install_from_manifest and then asks read_pending whether the version on disk is ahead of
 * the snapshot file. apply restarts the editor and rewrites the snapshot, after which read_pending
 * finds nothing more to offer. Installing and activating thus meet through the disk version and
 * the snapshot, while a mutex-guarded value remembers the last version tried.
 */
#include "workspace/code_server/code_server_updates.h"

#include <atomic>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "base/dirs.h"
#include "base/editor_coordination.h"
#include "base/guarded.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "workspace/code_server/code_server_package.h"
#include "workspace/code_server/code_server_service.h"
#include "workspace/code_server/scripts.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/machine_queries.h"
#include "workspace/image/image_source.h"
#include "core/workspace/exec/runtime_exec.h"
#include "core/workspace/exec/service_timing.h"
#include "core/workspace/exec/workspace_script.h"

namespace td::workspace::wsl_updates {
namespace {

using namespace std::chrono_literals;

// The manifest version whose install was last attempted in this process.
using LastAttempt = base::Guarded<std::optional<std::string>>;
// The static's creation is thread-safe, but its value is not: hold `mutex` for every access, as
// both users below do.
LastAttempt& last_install_attempt() {
  // The program has one workspace machine, so one editor whose last tried install version is kept for this process.
  static LastAttempt value;
  return value;
}

std::filesystem::path snapshot_path() { return base::dirs_path_pub("code-server-activated.json"); }

// Gives one number per dot-separated part, so the result is never empty: "4.96.4" gives {4, 96,
// 4}, "4..1" gives {4, 0, 1} and an empty text gives {0}.
std::vector<std::uint64_t> version_numbers(std::string_view text) {
  std::vector<std::uint64_t> numbers;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::string digits;
    for (char c : part) {
      if (c >= '0' && c <= '9') digits += c;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A part without digits, or one too large for 64 bits, counts as 0 and keeps its place, so the
    // later parts still line up in version_less.
    numbers.push_back(digits.empty() || error != std::errc() ? 0 : value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return numbers;
}

}  // namespace

// With the default options, `elapsed` is 60 s after the first round and grows by 90 s each time.
// Round 13 sees 1140 s and still waits the fast time; round 14 sees 1230 s, past the 1200 s
// window, and waits the slow one. Exactly 1200 s would already be slow.
std::chrono::milliseconds next_poll_wait(std::chrono::milliseconds elapsed, const PollerOptions& options) {
  return elapsed < options.fast_window ? options.fast : options.slow;
}

// Shared by the loop and its owner, with atomics because they may run on different threads.
// `boundaries` holds its clock by reference, so the clock must outlive the loop, not just the
// owner.
struct UpdatePollerLoop::State {
  Boundaries boundaries;
  PollerOptions options;
  std::atomic<bool> started{false};
  std::atomic<bool> let_go{false};
  std::atomic<std::uint64_t> rounds{0};
};

namespace {

// Both parameters are taken by value so that the coroutine frame owns them after the caller has
// gone. A reference here could dangle at the first suspension.
boost::asio::awaitable<void> poll_loop(std::shared_ptr<UpdatePollerLoop::State> state, shell::AppHandle app) {
  base::Clock& clock = state->boundaries.clock;
  co_await clock.sleep_for(state->options.first);
  std::chrono::milliseconds elapsed = state->options.first;
  bool banner_shown = false;
  while (!state->let_go.load()) {
    state->rounds.fetch_add(1);
    // Captures copies, as the round runs as blocking work outside this coroutine. Its answer
    // becomes the next `banner_shown`, so a round that finds nothing pending lets a later update
    // show its banner.
    auto round = [state, app, banner_shown] { return state->boundaries.round(app, banner_shown); };
    banner_shown = co_await base::post_blocking("wsl-updates", round);
    const std::chrono::milliseconds wait = next_poll_wait(elapsed, state->options);
    co_await clock.sleep_for(wait);
    // Adds up the sleeps alone; the time spent inside rounds does not count towards the fast
    // window.
    elapsed += wait;
  }
}

}  // namespace

UpdatePollerLoop::UpdatePollerLoop(Boundaries boundaries) : UpdatePollerLoop(std::move(boundaries), PollerOptions{}) {}

UpdatePollerLoop::UpdatePollerLoop(Boundaries boundaries, PollerOptions options)
    : state_(std::make_shared<State>(std::move(boundaries), options)) {}

// Sets the flag and returns without waiting. A round may still be running then, so whatever its
// callback refers to must outlive this object.
UpdatePollerLoop::~UpdatePollerLoop() { state_->let_go.store(true); }

void UpdatePollerLoop::start(const shell::AppHandle& app) {
  // `exchange` sets the flag and reads the old value in one step, so two simultaneous calls cannot
  // both spawn a loop.
  if (state_->started.exchange(true)) return;
  base::spawn_task("wsl-updates", poll_loop(state_, app));
}

std::uint64_t UpdatePollerLoop::rounds() const { return state_->rounds.load(); }

base::Slot<SetupStateProbe>& setup_state_probe() {
  // One install point for the whole process: entry/ installs the real set-up state probe here.
  static base::Slot<SetupStateProbe> slot(base::unavailable, SetupStateProbe{});
  return slot;
}
TD_LIST_SLOT(workspace, setup_state_probe);

bool setup_complete() {
  auto probe = setup_state_probe().get();
  // Calling an empty std::function would throw, so an uninstalled probe reads as not complete. A
  // probe that answers nothing also compares unequal to "complete".
  if (!probe->state) return false;
  return probe->state() == std::optional<std::string>("complete");
}

// The static is built by the first call, so that call's `waits` is kept by reference for the whole
// process; the `waits` of later calls is ignored.
void spawn(const ServiceWaits& waits, const shell::AppHandle& app) {
  // Never freed: the loop runs for the whole process.
  static UpdatePollerLoop& poller = *new UpdatePollerLoop(
      {.round = [&waits](const shell::AppHandle& app, bool shown) { return poll_round(waits, app, shown); },
       .clock = base::system_clock()});
  poller.start(app);
}

// The install comes before the pending check, so a package installed in this round can be offered
// in the same round. The check is outside the install condition, which lets an update already on
// disk be offered even after the user stopped the machine.
bool poll_round(const ServiceWaits& waits, const shell::AppHandle& app, bool banner_shown) {
  if (!user_stopped() && active() && setup_complete()) {
    if (auto manifest = fetch_cs_manifest()) maybe_install_from_manifest(waits, *manifest);
  }
  auto pending = read_pending();
  if (!pending) return false;
  if (!banner_shown) emit_banner(app, pending->message, pending->reasons);
  return true;
}

void run_check(const shell::AppHandle& app) {
  if (auto pending = read_pending()) emit_banner(app, pending->message, pending->reasons);
}

// Not a pure read: without a usable snapshot it records the installed version as the baseline.
// This happens before set-up is asked about, so the baseline is written even while set-up is still
// going on.
std::optional<Pending> read_pending() {
  if (!active()) return std::nullopt;
  auto installed = disk_version();
  if (!installed) return std::nullopt;
  auto activated = read_snapshot();
  if (!activated) {
    // The first look ever: what runs now counts as activated.
    write_snapshot(*installed);
    return std::nullopt;
  }
  if (!version_less(*activated, *installed) || !setup_complete()) return std::nullopt;
  return Pending{fmt::format("code-server has an update ({} → {}), click to reload", *activated, *installed),
                 {"code-server"}};
}

// The disk is read again after the restart instead of reusing the version from the banner, so a
// package installed in the meantime is recorded correctly.
void apply(ManagementRunner& runner, const ServiceWaits& waits, const shell::AppHandle& app) {
  auto restarted = restart_code_server(runner, waits);
  if (restarted) {
    base::log("[wsl-updates] code-server restarted to activate its update");
  } else {
    base::log("[wsl-updates] code-server restart failed: {}", restarted.error());
  }
  if (base::vscode_reload_permitted(45) && app) app->emit("reload-vscode-iframe", nlohmann::json::object());
  // A restart that failed leaves the old editor (or none) running: the update stays offered.
  if (!restarted) return;
  if (auto installed = disk_version()) write_snapshot(*installed);
  base::log("[wsl-updates] applied (snapshot refreshed)");
}

bool active() {
  // Checked first, so the registration is not queried during a boot. A registration query without
  // an answer counts as not usable.
  if (distro_boot_in_progress()) return false;
  auto registered = distro_registered();
  return registered && *registered;
}

std::optional<std::string> disk_version() {
  auto out = dexec("/usr/lib/code-server/bin/code-server --version 2>/dev/null | grep -oE '[0-9]+(\\.[0-9]+)+' | head -1");
  if (!out) return std::nullopt;
  std::string version(base::trim(*out));
  // The pipeline ends in `head`, so a missing binary can show up as empty output instead of a
  // failed call. Both mean that no version is known.
  if (version.empty()) return std::nullopt;
  return version;
}

// Missing parts count as 0, so 4.9 and 4.9.0 are equal and neither is less. 4.9.1 is less than
// 4.10 because 9 < 10 is compared as numbers, where a text comparison would say the opposite.
bool version_less(std::string_view a, std::string_view b) {
  const auto x = version_numbers(a), y = version_numbers(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const std::uint64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q;
  }
  return false;
}

// A missing file, a damaged one and a `version` that is not a string all read as no snapshot,
// which read_pending answers by writing a new one.
std::optional<std::string> read_snapshot() {
  auto doc = base::read_json_file(snapshot_path());
  if (doc.state != base::JsonFile::State::ok || !doc.value.is_object()) return std::nullopt;
  auto it = doc.value.find("version");
  if (it == doc.value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The write's result is dropped. If it fails after an update was applied, the older recorded
// version stays and the update is offered again.
void write_snapshot(const std::string& version) {
  (void)base::write_file_atomic(snapshot_path(), nlohmann::json{{"version", version}}.dump());
}

void emit_banner(const shell::AppHandle& app, const std::string& message, const std::vector<std::string>& reasons) {
  base::log("[wsl-updates] {}", message);
  if (app) app->emit("workspace-update-available", nlohmann::json{{"message", message}, {"reasons", reasons}});
}

void maybe_install_from_manifest(const ServiceWaits& waits, const nlohmann::json& manifest) {
  auto package = package_from_manifest(manifest, host_is_arm64());
  if (!package) return;
  auto installed = disk_version();
  // An unknown installed version ends here, so this path upgrades an existing editor and does not
  // do a first install.
  if (!installed || !version_less(*installed, package->version)) return;
  {
    // Each version is tried once per process, whether the attempt worked or not.
    std::lock_guard lock(last_install_attempt().mutex);
    if (last_install_attempt().value == package->version) return;
    // Marked before the install runs, and the lock is released right after. A second caller then
    // sees the version as taken without waiting for the download.
    last_install_attempt().value = package->version;
  }
  base::log(
      "[wsl-updates] code-server update available ({} → {}), downloading + installing (staged; activation via the "
      "reload banner)",
      *installed, package->version);
  const std::string script = script_with_values(scripts::update_code_server(),
                                                {{"TD_URL", package->url}, {"TD_SHA256", package->sha256}});
  // The long call takes whole seconds, and the cast cuts off any fraction: 1500 ms would become 1.
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(waits.options().install_limit);
  auto ran = dexec_root_long(expansion_proof(script), static_cast<std::uint64_t>(limit.count()));
  // A call that succeeds is not enough: the script's output must contain INSTALLED to count as
  // done. Failure texts are cut to 300 for the log.
  if (!ran) {
    base::log("[wsl-updates] code-server install failed (old binary still active): {}",
              base::utf8_prefix(ran.error(), 300));
  } else if (ran->find("INSTALLED") != std::string::npos) {
    base::log("[wsl-updates] code-server {} installed on disk, banner will offer the reload", package->version);
  } else {
    base::log("[wsl-updates] code-server install did not confirm (old binary still active): {}",
              base::utf8_prefix(*ran, 300));
  }
}

// Afterwards maybe_install_from_manifest may try the same version again within this process.
void reset_install_attempt() {
  std::lock_guard lock(last_install_attempt().mutex);
  last_install_attempt().value.reset();
}


}  // namespace td::workspace::wsl_updates
