/*
 * Keeps one coroutine running that silences the desktop's update notifier, then sleeps on the
 * host's clock and checks again when the package stamp moves or enough time has passed. Each check
 * filters the found conditions through the stored state, dropping those already told or dismissed,
 * and emits the rest with the pending list. The loop uses the care host's clock, paths and timing
 * throughout, so that host must outlive it.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/test_switches.h"
#include "syscare/checks.h"
#include "syscare/conditions.h"
#include "syscare/host_paths.h"
#include "syscare/runner.h"
#include "syscare/syscare.h"
#include "syscare/system_care.h"

// The system-care task of the whole process: the distribution's own update notifier quieted for
// this user, then the checks at launch, after package changes and every six hours, each new
// notice told to the pages once.

namespace td::syscare {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Hidden=true in a user entry of the same file name masks the system-wide one. The last line is
// the mark update_notifier_override() looks for; a file without it is taken for the person's own.
constexpr std::string_view kOverride =
    "[Desktop Entry]\n"
    "# Installed by Velk Tessaren: Tessaren's System Care shows system updates and restarts as one\n"
    "# notice with buttons, so update-notifier (Software Updater popping up by itself) is off for\n"
    "# this user. Delete this file to turn it back on.\n"
    "Type=Application\n"
    "Name=Update Notifier\n"
    "Exec=update-notifier\n"
    "Hidden=true\n"
    "X-Velk-Tessaren-Quiet=true\n";

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

boost::asio::awaitable<void> care_loop(const CareHost& host, shell::AppHandle app) {
  // The program's own tests hold the loop back: a test of the running program that lasts past the
  // first check would otherwise refresh this computer's package lists as root.
  if (const auto ms = base::test_switch_or_empty(base::TestSwitch::system_care_start_ms); !ms.empty()) {
    co_await host.clock.sleep_for(std::chrono::milliseconds(std::strtoll(ms.c_str(), nullptr, 10)));
  }
  co_await quiet_update_notifier(host);
  const CareTiming* const timing = &host.timing;
  co_await host.clock.sleep_for(timing->first_check);
  // Read before the check, so a package change made while it runs still differs from the stamp at
  // the next step.
  std::uint64_t stamp = packages_changed_at(host);
  (void)co_await check_and_notify(host, app);
  std::uint64_t waited = 0;
  // Whole seconds, at least 1: a step of 500 ms would truncate to 0 and waited would never reach
  // its limit. A 60 s step reaches 21'600 after 360 rounds.
  const auto step_secs = static_cast<std::uint64_t>(
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(timing->loop_step).count()));
  for (;;) {
    co_await host.clock.sleep_for(timing->loop_step);
    waited += step_secs;
    if (packages_changed_at(host) == stamp && waited < 21'600) continue;
    co_await host.clock.sleep_for(timing->settle);
    // Taken after the settling sleep, so changes made during it belong to this round and do not
    // start another.
    stamp = packages_changed_at(host);
    waited = 0;
    if (running()) continue;
    (void)co_await check_and_notify(host, app);
  }
}

}  // namespace

std::optional<std::string> update_notifier_override(std::optional<std::string_view> present) {
  if (!present) return std::string(kOverride);
  // Without the mark the file stays untouched; with it, a differing text is replaced by the
  // current one.
  if (present->find("X-Velk-Tessaren-Quiet=true") == std::string_view::npos) return std::nullopt;
  if (*present == kOverride) return std::nullopt;
  return std::string(kOverride);
}

boost::asio::awaitable<void> quiet_update_notifier(const CareHost& host) {
  const HostPaths* const paths = &host.paths;
  if (!have(paths->system_autostart + "/update-notifier.desktop")) co_return;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  fs::path folder;
  if (config && *config) folder = config;
  else if (home) folder = fs::path(home) / ".config";
  else co_return;
  const fs::path file = folder / "autostart" / "update-notifier.desktop";
  auto present = base::read_text_file(file);
  auto content = update_notifier_override(present ? std::optional<std::string_view>(*present) : std::nullopt);
  if (!content) co_return;
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  const bool written = !error && base::write_file_atomic(file, *content, 0644).has_value();
  bool stopped = false;
  // Only a first write stops the running notifier; a refreshed file leaves it alone. If stat
  // fails, the id becomes 2^32-1, which Linux gives to no user, so pkill matches nothing.
  if (written && !present) {
    struct stat self {};
    const unsigned long uid = ::stat("/proc/self", &self) == 0 ? self.st_uid : 4294967295UL;
    std::vector<std::string> stop{"-x", "-u", std::to_string(uid), "update-notifier"};
    auto result = co_await run(paths->pkill, std::move(stop), 10);
    stopped = result && result->code == 0;
  }
  base::log("[system-care] update-notifier autostart off for this user ({}): {}{}", file.string(),
            written ? "written" : "not written", stopped ? "; running copy stopped" : "");
}

boost::asio::awaitable<std::vector<json>> check_and_notify(const CareHost& host, shell::AppHandle app) {
  std::vector<json> found = co_await check_all(host);
  std::vector<json> fresh;
  change_state([&](json& state) {
    if (!state["shown"].is_object()) state["shown"] = json::object();
    const std::uint64_t now = now_secs(host.clock);
    forget_cleared(state, found, now);
    for (const json& condition : found) {
      const std::string id = text_of(condition.value("id", json()));
      const json key = condition.value("key", json());
      // If id "a" was shown with key "1", finding "1" again is silent, while "2" is emitted and
      // replaces it.
      if (state["shown"].contains(id) && state["shown"][id] == key) continue;
      // A dismissed condition is not marked as shown, so it can still count as fresh once the
      // dismissal no longer holds.
      if (is_dismissed(state, id, text_of(key), now)) continue;
      state["shown"][id] = key;
      fresh.push_back(condition);
      base::log("[system-care] {}: {}", id, text_of(condition.value("message", json())));
    }
  });
  if (app) app->emit("td-system-care", json{{"fresh", fresh}, {"pending", pending(host.clock)}});
  co_return found;
}

void start(const shell::AppHandle& app) {
  // The care host comes with the routes, which the entry installs before the launch starts this.
  const CareHost* const host = program_care_host();
  if (!host) {
    base::log("[system-care] not started: no care host was handed in");
    return;
  }
  base::spawn_task("system-care", [host, app]() -> boost::asio::awaitable<void> { co_await care_loop(*host, app); });
}

}  // namespace td::syscare
