/*
 * Installs the waiting updates with the first usable tool of apt, dnf and pkcon, and reports how
 * far it has got. install_updates picks the tool and run_with_progress runs it on a blocking task,
 * where progress_of turns output lines into percentages for the launcher icon, the running record
 * and the pages. After the tool ends, the progress is cleared and the checks run again, because
 * the final message depends both on the tool's result and on whether updates are still waiting.
 */
#include <charconv>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "shell/launcher_entry.h"
#include "syscare/checks.h"
#include "syscare/conditions.h"
#include "syscare/host_paths.h"
#include "syscare/numbers.h"
#include "syscare/runner.h"
#include "syscare/system_care.h"

// Installing the waiting system updates in the background, with the progress on the launcher icon
// and in the pages.

namespace td::syscare {
namespace {

using nlohmann::json;

json progress_record(std::uint64_t percent) { return json{{"action", "install-updates"}, {"percent", percent}}; }

// The environment apt runs in: no questions from package scripts, and needrestart only lists.
std::vector<std::string> apt_command(const HostPaths& paths, std::vector<std::string> apt_args) {
  // With -n sudo fails instead of asking for a password, which nobody could type here. The
  // variables go through env after sudo, since sudo by default does not pass the caller's
  // environment on.
  std::vector<std::string> args{"-n", paths.env, "DEBIAN_FRONTEND=noninteractive", "NEEDRESTART_SUSPEND=1",
                                "NEEDRESTART_MODE=l", paths.apt_get};
  for (auto& arg : apt_args) args.push_back(std::move(arg));
  return args;
}

}  // namespace

// Tries three output forms in turn: apt's status lines, pkcon's "Percentage:" lines, and dnf's
// lines that end in a done/total count. Anything else gives none, which the caller treats as
// ordinary text.
std::optional<std::uint64_t> progress_of(std::string_view raw) {
  const std::string_view line = base::trim(raw);
  if (line.size() >= 9 && (line.starts_with("pmstatus:") || line.starts_with("dlstatus:"))) {
    const bool download = line.starts_with("dlstatus:");
    std::vector<std::string_view> pieces;
    std::string_view rest = line.substr(9);
    for (;;) {
      const std::size_t colon = rest.find(':');
      pieces.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (pieces.size() < 2 || pieces[1].empty()) return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(pieces[1].data(), pieces[1].data() + pieces[1].size(), value);
    if (error != std::errc{} || end != pieces[1].data() + pieces[1].size()) return std::nullopt;
    // The download fills the first fifth of the bar and the installation the rest:
    // "dlstatus:1:50:x" gives 50 * 0.2 = 10, and "pmstatus:x:50:y" gives 50 * 0.8 + 20 = 60.
    const double product = value * (download ? 0.2 : 0.8);
    // from_chars also accepts "nan" and "inf", and casting those or a negative value to an
    // unsigned integer is undefined, so the value is bounded before the cast.
    const std::uint64_t base_value = std::isnan(product) || product < 0 ? 0 : static_cast<std::uint64_t>(std::min(product, 1e6));
    return std::min<std::uint64_t>(base_value + (download ? 0 : 20), 100);
  }
  if (line.size() >= 11 && line.starts_with("Percentage:")) {
    auto value = parse_unsigned<std::uint64_t>(base::trim(line.substr(11)));
    if (value && *value <= 100) return value;
    return std::nullopt;
  }
  auto words = base::split_ascii_whitespace(line);
  if (words.empty()) return std::nullopt;
  const std::string_view last = words.back();
  const std::size_t slash = last.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto done = parse_unsigned<std::uint64_t>(last.substr(0, slash));
  auto total = parse_unsigned<std::uint64_t>(last.substr(slash + 1));
  if (!done || !total || *total == 0 || *done > *total) return std::nullopt;
  if (!line.starts_with("Upgrading") && !line.starts_with("Installing") && !line.starts_with("Cleanup") &&
      !line.starts_with("Verifying")) {
    return std::nullopt;
  }
  // A line starting with "Upgrading" and ending in "3/12" gives 300 / 12 = 25. The 128-bit product
  // cannot overflow, however large the parsed counts are.
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(*done) * 100 / *total);
}

void set_taskbar_progress(std::optional<std::uint64_t> percent) {
  shell::send_launcher_progress(percent ? std::optional<double>(static_cast<double>(std::min<std::uint64_t>(*percent, 100)) / 100.0)
                                        : std::nullopt);
}

boost::asio::awaitable<StepResult> run_with_progress(shell::AppHandle app, std::string program,
                                                     std::vector<std::string> args) {
  // The job owns its program, arguments and app handle, so it does not depend on the coroutine's
  // parameters while it runs on the other thread.
  auto job = [app, program = std::move(program), args = std::move(args)]() -> StepResult {
    base::ChildLaunch launch;
    launch.argv.push_back(program);
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    auto child = base::Child::spawn(launch);
    if (!child) return {false, fmt::format("{} could not start", program)};
    std::string last_out;
    std::string last_err;
    base::WaitOptions options;
    options.collect = false;
    options.on_line = [&](base::OutputStream stream, std::string_view line) {
      const std::string_view trimmed = base::trim(line);
      if (stream == base::OutputStream::err) {
        if (!trimmed.empty()) last_err = trimmed;
        return;
      }
      if (auto percent = progress_of(line)) {
        set_taskbar_progress(percent);
        set_running(progress_record(*percent));
        // Status lines that yield no percentage are kept out of last_out, so the closing message
        // does not quote one.
        if (app) app->emit("td-system-care-progress", progress_record(*percent));
      } else if (!trimmed.empty() && line.find("status:") == std::string_view::npos) {
        last_out = trimmed;
      }
    };
    auto ended = child->wait(options);
    const bool ok = ended && ended->exit_code == 0;
    // A failure is explained by the last non-empty error line, or by the last ordinary output line
    // when there was none.
    return {ok, ok ? last_out : (!last_err.empty() ? last_err : last_out)};
  };
  co_return co_await base::post_blocking("system-care-install", std::move(job));
}

// The host is held by reference across every co_await, so it must outlive the whole install.
// Nothing here tests for another install; start_running is the call that lets just one caller
// through.
boost::asio::awaitable<void> install_updates(const CareHost& host, shell::AppHandle app) {
  set_running(progress_record(0));
  if (app) app->emit("td-system-care-progress", progress_record(0));
  set_taskbar_progress(0);
  const HostPaths* const paths = &host.paths;
  std::string via = "none";
  StepResult outcome{false, "no package tool Tessaren can run here"};
  // The sudo test is asked again before dnf, as the person may have answered a prompt meanwhile.
  const bool sudo_first = co_await sudo_ok(host);
  const bool apt = sudo_first && have(paths->apt_get);
  bool dnf = false;
  if (!apt) dnf = co_await sudo_ok(host);
  dnf = dnf && have(paths->dnf);
  if (apt) {
    via = "apt";
    // Refreshes the package lists before the upgrade. Its result is dropped, so the upgrade is
    // tried even if the refresh fails.
    std::vector<std::string> refresh = apt_command(*paths, {"update", "-q"});
    // Status-Fd=1 sends apt's status lines to standard output, where progress_of reads them. The
    // two dpkg options settle configuration file conflicts without a question, keeping the
    // installed file where there is no default action.
    std::vector<std::string> upgrade =
        apt_command(*paths, {"-y", "-q", "-o", "APT::Status-Fd=1", "-o", "Dpkg::Options::=--force-confdef", "-o",
                             "Dpkg::Options::=--force-confold", "full-upgrade"});
    (void)co_await run_with_progress(app, paths->sudo, std::move(refresh));
    outcome = co_await run_with_progress(app, paths->sudo, std::move(upgrade));
  } else if (dnf) {
    via = "dnf";
    std::vector<std::string> upgrade{"-n", paths->dnf, "upgrade", "-y"};
    outcome = co_await run_with_progress(app, paths->sudo, std::move(upgrade));
  } else if (have(paths->pkcon)) {
    via = "PackageKit";
    // pkcon runs without sudo, so the system may demand authentication; the message for that case
    // below is tied to this tool.
    std::vector<std::string> update{"update", "-y", "--plain"};
    outcome = co_await run_with_progress(app, paths->pkcon, std::move(update));
  }
  set_taskbar_progress(std::nullopt);
  // Cleared before the checks run again, so a snapshot taken during them no longer shows this
  // install.
  set_running(std::nullopt);
  base::log("[system-care] install updates via {}: {} ({})", via, outcome.ok ? "done" : "failed", outcome.text);
  // A tool can succeed and still leave packages held back, so success is reported only if the
  // fresh check no longer lists "updates".
  bool still = false;
  for (const json& condition : co_await check_and_notify(host, app)) {
    if (condition.value("id", json()) == json("updates")) still = true;
  }
  std::string message;
  if (outcome.ok && !still) {
    message = "The system updates are installed.";
  } else if (outcome.ok) {
    message = "Some updates are installed; others are still waiting (the system holds them back).";
  } else if (via == "PackageKit" && outcome.text.find("authentication") != std::string::npos) {
    message =
        "The updates were not installed: your system wants a password for this, and Tessaren cannot ask for it here. "
        "Open Software Updater (or GNOME Software) to install them, or give your account passwordless sudo.";
  } else {
    // When no tool was found, the text is still the one outcome started with, so the message names
    // that as the reason.
    message = fmt::format("The updates were not installed ({}).", outcome.text.empty() ? "cancelled or refused" : outcome.text);
  }
  if (app) {
    app->emit("td-system-care-result",
              json{{"action", "install-updates"}, {"ok", outcome.ok && !still}, {"result", message}});
  }
}

}  // namespace td::syscare
