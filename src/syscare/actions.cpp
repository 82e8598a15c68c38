/*
 * Carries out a system-care action asked for by name and answers with JSON or a CareRefusal. act()
 * compares the name with the known actions and hands the cures to the helpers above it. The cures
 * for KiCad, screenshots and swap run their tool and then take "ok" from a fresh run of the checks
 * through cleared(), not from the tool's exit code. The restart of Tessaren and the install of
 * updates are spawned as tasks, so act() can answer before they end. Tasks and coroutines hold the
 * CareHost by reference, so it has to outlive them.
 */
#include "syscare/system_care.h"

#include <fmt/format.h>

#include "base/host_shim.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "shell/app_config.h"
#include "syscare/checks.h"
#include "syscare/conditions.h"
#include "syscare/host_paths.h"
#include "syscare/restart_needed.h"
#include "syscare/runner.h"

namespace td::syscare {
namespace {

using nlohmann::json;

// Sent along with an unknown_action refusal. act() does not dispatch from this list, so a new
// action needs both an entry here and a branch there.
const json& action_names() {
  static const json names = {"check",          "later",        "relogin",         "reboot",
                             "restart-tessaren", "install-updates", "allow-screenshots", "update-kicad",
                             "free-space",     "open-disk-usage", "add-swap"};
  return names;
}

// Whether the joined check (which also refreshes the current conditions) no longer lists the id.
boost::asio::awaitable<bool> cleared(const CareHost& host, std::string_view id) {
  for (const json& condition : co_await check_all(host)) {
    // An entry without an id yields null here, which equals no string and so cannot match.
    if (condition.value("id", json()) == json(id)) co_return false;
  }
  co_return true;
}

// JSON null stands for "no condition", so free_space() can put before and after side by side even
// when one is absent.
json message_of(const MaybeCondition& condition) {
  return condition && condition->contains("message") ? (*condition)["message"] : json(nullptr);
}

// A session-ending cure that failed leaves the person on a blank editor unless it reloads.
boost::asio::awaitable<CareOutcome<json>> session_cure(const CareHost& host, const shell::AppHandle& app, bool reboot) {
  const auto cure = reboot ? &restart_needed::reboot : &restart_needed::relogin;
  CareOutcome<json> outcome = co_await cure(host);
  if (app && !outcome) app->emit("reload-vscode-iframe", json::object());
  co_return outcome;
}

// Checks the disk before and after the clean-up and takes "ok" from the second check. A clean-up
// that succeeds but leaves the disk under the limits of disk_low() therefore answers ok false,
// with the removal still listed.
boost::asio::awaitable<json> free_space(const CareHost& host) {
  const MaybeCondition before = co_await check_disk(host);
  json removed = json::array();
  const HostPaths* const paths = &host.paths;
  if (have(paths->flatpak)) {
    // --user keeps the removal to the person's own Flatpak installation; -y and --noninteractive
    // keep it from waiting for an answer nobody is there to give.
    std::vector<std::string> uninstall{"uninstall", "--unused", "-y", "--noninteractive", "--user"};
    auto result = co_await run(paths->flatpak, std::move(uninstall), 600);
    if (result && result->code == 0) removed.push_back("unused Flatpak runtimes");
  }
  const MaybeCondition after = co_await check_disk(host);
  co_return json{{"after", message_of(after)},
                 {"before", message_of(before)},
                 {"ok", !after.has_value()},
                 {"removed", removed},
                 {"result", after ? "Space is still low. See what uses space to choose what to remove."
                                  : "There is enough free space now."}};
}

// Refuses while KiCad runs, updates it in the installation that holds it, then asks the checks
// whether the update is still offered.
boost::asio::awaitable<CareOutcome<json>> update_kicad(const CareHost& host) {
  const HostPaths* const paths = &host.paths;
  std::vector<std::string> list_running{"ps", "--columns=application"};
  auto running_apps = co_await run(paths->flatpak, std::move(list_running), 10);
  if (running_apps) {
    for (std::string_view line : base::split_lines(running_apps->output)) {
      // The whole trimmed line has to equal the id, so a running app whose id only begins the same
      // way does not block the update.
      if (base::trim(line) == kKicadAppId) {
        co_return std::unexpected(CareRefusal{
            CareRefusalCode::kicad_open,
            "KiCad is open. Close it, then click Update KiCad again (nothing you have open is touched)."});
      }
    }
  }
  std::vector<std::string> list_installed{"list", "--app", "--columns=application,installation"};
  auto listing = co_await run(paths->flatpak, std::move(list_installed), 20);
  // Flatpak keeps system and user installations apart, so the update has to name the one KiCad is
  // in. Without a usable listing it falls back to --user.
  const std::string scope = flatpak_scope(listing ? listing->output : std::string(), kKicadAppId).value_or("--user");
  std::vector<std::string> update_args{"update", "-y", "--noninteractive", scope, std::string(kKicadAppId)};
  auto update = co_await run(paths->flatpak, std::move(update_args), 1800);
  const bool done = co_await cleared(host, "kicad-update");
  std::vector<std::string_view> last;
  if (update) {
    auto lines = base::split_lines(update->output);
    // Walks back from the end, so the newest line comes first: output A, B, C, D gives "D | C |
    // B". The views point into update->output, which has to stay alive until the answer is built.
    for (std::size_t i = lines.size(); i > 0 && last.size() < 3; --i) last.push_back(lines[i - 1]);
  }
  co_return json{{"detail", fmt::format("{}", fmt::join(last, " | "))},
                 {"ok", done},
                 {"result", done ? "KiCad is up to date." : "KiCad was not updated."}};
}

boost::asio::awaitable<json> allow_screenshots(const CareHost& host) {
  // Writes "yes" for this app under object "screenshot" of the permission table "screenshot", the
  // row check_screenshots() looks for when cleared() runs below.
  std::vector<std::string> permit{"permission-set", "screenshot", "screenshot", std::string(shell::app_config().identifier),
                              "yes"};
  auto result = co_await run(host.paths.flatpak,
                             std::move(permit),
                             20);
  const bool done = co_await cleared(host, "screenshots");
  co_return json{{"detail", result ? result->output : std::string()},
                 {"ok", done},
                 {"result", done ? "GNOME will not ask again: Tessaren may take screenshots." : "The permission did not stick."}};
}

boost::asio::awaitable<json> add_swap(const CareHost& host) {
  // -n makes sudo fail at once instead of asking for a password, since there is no terminal to
  // type it in.
  std::vector<std::string> helper{"-n", base::host::linux_helper_path(), "--add-swap"};
  auto result = co_await run(host.paths.sudo, std::move(helper), 60);
  const bool done = co_await cleared(host, "swap");
  const std::string text(result ? base::trim(result->output) : std::string_view());
  base::log("[system-care] add swap (zram): {} ({})", done ? "on" : "not added", text);
  // The recheck decides first, so swap that is on counts as success whatever the helper said. No
  // result, or exit code 1 with "password" or "sudo" in the output, is taken as missing rights:
  // "sudo: a password is required" gives the administrator text. Another failure shows the
  // helper's own words.
  std::string outcome;
  if (done) {
    outcome = "Compressed swap is on. This computer has more room in memory now, and after every restart.";
  } else if (!result || (result->code == 1 && (result->output.find("password") != std::string::npos ||
                                               result->output.find("sudo") != std::string::npos))) {
    outcome =
        "Swap was not added: this needs an administrator account (Tessaren's helper runs for users in the sudo, wheel "
        "or admin group).";
  } else {
    outcome = fmt::format("Swap was not added ({}).", text.empty() ? "the helper did not answer" : text);
  }
  co_return json{
      {"_hints", {{"note", "Undo with: sudo /usr/libexec/velk-tessaren/tessaren-workspace --remove-swap"}}},
      {"detail", text},
      {"ok", done},
      {"result", outcome}};
}

boost::asio::awaitable<CareOutcome<json>> open_disk_usage(const CareHost& host) {
  const HostPaths* const paths = &host.paths;
  if (!have(paths->baobab)) co_return std::unexpected(CareRefusal{CareRefusalCode::no_disk_viewer, std::nullopt});
  // Through "setsid -f": the viewer outlives the request and never lingers as our unreaped child.
  std::vector<std::string> viewer{"-f", paths->baobab};
  auto started = co_await run(paths->setsid, std::move(viewer), 10);
  // setsid -f returns as soon as it has forked, so "ok" means the launch was handed over, not that
  // the viewer's window appeared.
  co_return json{{"ok", started && started->code == 0}};
}

}  // namespace

// Waits for restart_delay before restarting, which leaves time for the answer to reach the page.
// The task copies the app handle but refers to the host.
void restart_after_answer(const CareHost& host, const shell::AppHandle& app) {
  base::spawn_task("system-care-restart", [&host, app]() -> boost::asio::awaitable<void> {
    co_await host.clock.sleep_for(host.timing.restart_delay);
    if (app) app->restart();
  });
}

// The handle, name and body are taken by value so that they live in the coroutine's frame across
// its suspensions.
boost::asio::awaitable<CareOutcome<json>> act(const CareHost& host, shell::AppHandle app, std::string action,
                                              json body) {
  if (action == "check") {
    std::vector<json> conditions = co_await check_and_notify(host, app);
    co_return json{{"conditions", std::move(conditions)}, {"ok", true}};
  }
  if (action == "later") {
    // The object test comes before the lookup because operator[] with a key throws on a JSON
    // string or number. A missing or non-string id becomes an empty string.
    const std::string id = body.is_object() && body.contains("id") && body["id"].is_string() ? body["id"].get<std::string>()
                                                                                             : std::string();
    later(id, host.clock);
    co_return json{{"id", id}, {"ok", true}};
  }
  if (action == "reboot") co_return co_await session_cure(host, app, true);
  if (action == "relogin") co_return co_await session_cure(host, app, false);
  if (action == "restart-tessaren") {
    restart_after_answer(host, app);
    co_return json{{"ok", true}, {"restarting", "tessaren"}};
  }
  if (action == "open-disk-usage") co_return co_await open_disk_usage(host);
  if (action == "free-space") co_return co_await free_space(host);
  if (action == "update-kicad") co_return co_await update_kicad(host);
  if (action == "allow-screenshots") co_return co_await allow_screenshots(host);
  if (action == "add-swap") co_return co_await add_swap(host);
  if (action == "install-updates") {
    // Marks the install as running before the task is spawned, so a second request arriving in
    // between gets the refusal instead of starting another install.
    if (!start_running(json{{"action", "install-updates"}, {"percent", 0}})) {
      co_return std::unexpected(CareRefusal{CareRefusalCode::install_running, "an install is already running"});
    }
    base::spawn_task("system-care-install", [&host, app]() -> boost::asio::awaitable<void> { co_await install_updates(host, app); });
    co_return json{{"_hints",
                    {{"note",
                      "Runs in the background; progress shows on Tessaren's taskbar icon. GET /system/care shows "
                      "`running` until it ends, then the conditions as they are."}}},
                   {"ok", true},
                   {"started", true}};
  }
  co_return std::unexpected(CareRefusal{CareRefusalCode::unknown_action, fmt::format("unknown action '{}'", action),
                                        json{{"actions", action_names()}}});
}

}  // namespace td::syscare
