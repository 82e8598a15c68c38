/*
 * Finds out what on this computer needs the person's care and describes each finding as a
 * condition with a key, a text and the actions that cure it. Each check runs a host tool or reads
 * a file, passes the text to a parser and builds its condition with cond(). An empty result means
 * nothing to report, which includes a tool that is absent or gave no result. check_all() runs the
 * six checks side by side and replaces the current conditions with what they found. The action ids
 * given here are the names act() accepts.
 */
#include "syscare/checks.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/json_file.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "shell/app_config.h"
#include "syscare/conditions.h"
#include "syscare/host_paths.h"
#include "syscare/numbers.h"
#include "syscare/restart_needed.h"
#include "syscare/runner.h"

namespace td::syscare {
namespace {

using nlohmann::json;
// 5 GiB in bytes (5 × 1024³): less free space than this counts as low whatever the size of the
// disk.
constexpr std::uint64_t kLowFloor = 5'368'709'120ULL;

// "primary" is written only when true, so readers have to treat a missing member as false.
json action(std::string_view id, std::string_view label, bool primary = false) {
  json entry{{"id", id}, {"label", label}};
  if (primary) entry["primary"] = true;
  return entry;
}

// With follow false a symbolic link gives its own time, not its target's. A path that cannot be
// read gives nullopt, so callers can pass files that exist only on some distributions.
std::optional<std::int64_t> mtime_secs(const std::string& path, bool follow) {
  struct stat info {};
  if ((follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) return std::nullopt;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

// Decimal gigabytes, unlike the binary limit in kLowFloor: exactly 5 GiB free reads "5.4 GB".
std::string one_decimal_gb(std::uint64_t bytes) { return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9); }

}  // namespace

// Reads the layout of df -P -B1: device, size, used, available, percentage, mount point, after one
// header line. "/dev/sda2 100000000000 96000000000 4000000000 96% /" gives mount "/", available
// 4000000000 and size 100000000000. Short rows and rows without numbers are dropped.
std::vector<DiskRow> parse_df(std::string_view report) {
  std::vector<DiskRow> rows;
  auto lines = base::split_lines(report);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto fields = base::split_ascii_whitespace(lines[i]);
    if (fields.size() < 6) continue;
    auto available = parse_unsigned<std::uint64_t>(fields[3]);
    auto size = parse_unsigned<std::uint64_t>(fields[1]);
    if (!available || !size) continue;
    rows.push_back({std::string(fields[5]), *available, *size});
  }
  return rows;
}

// Low means under the fixed floor or under 5% of the disk. 40 GB free of 1 TB is low (4 × 10¹² < 5
// × 10¹²), while 6 GB free of 100 GB is not (6 × 10¹¹ against 5 × 10¹¹). Exactly 5% is not low.
bool disk_low(std::uint64_t available, std::uint64_t size) {
  if (available < kLowFloor) return true;
  if (size == 0) return false;
  return available * 100 < size * 5;
}

// The key includes its colon, as in "MemTotal:", because only the start of the line is compared.
// "MemTotal: 8010000 kB" gives 8010000. A missing line or unreadable number gives 0, which
// swap_wanted() takes as unknown memory, or as no swap.
std::uint64_t meminfo_kb(std::string_view text, std::string_view key) {
  for (std::string_view line : base::split_lines(text)) {
    if (!line.starts_with(key)) continue;
    auto words = base::split_ascii_whitespace(line);
    if (words.size() < 2) return 0;
    return parse_unsigned<std::uint64_t>(words[1]).value_or(0);
  }
  return 0;
}

// The upper bound is one KiB short of 8 GiB (8 × 1024 × 1024 = 8388608). Linux reports somewhat
// less than the installed memory, so a computer with 8 GB fitted still falls inside. The lower
// bound keeps out the 0 of an unreadable total.
bool swap_wanted(std::uint64_t mem_kb, std::uint64_t swap_kb) { return swap_kb == 0 && mem_kb >= 1 && mem_kb <= 8'388'607; }

MaybeCondition swap_condition(std::string_view meminfo) {
  const std::uint64_t mem = meminfo_kb(meminfo, "MemTotal:");
  if (!swap_wanted(mem, meminfo_kb(meminfo, "SwapTotal:"))) return std::nullopt;
  // Rounds KiB to whole GiB for the text, at least 1, then halves rounding up. 8010000 KiB is
  // 7.64, shown as 8 GB with about 4 GB more room; 400000 KiB would round to 0 and is shown as 1
  // and 1.
  const std::uint64_t size = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::round(mem / 1048576.0)));
  const std::uint64_t half = (size + 1) / 2;
  return cond("swap", "swap|none", "Give this computer more room in memory",
              fmt::format("This computer has {} GB of memory and no swap, so when memory runs out the system starts "
                          "closing programs. Tessaren can add compressed swap in memory (zram): about {} GB more room, "
                          "no disk space used, and it stays on after a restart.",
                          size, half),
              json::array({action("add-swap", "Add swap (zram)", true)}));
}

// Accepts t only when it is positive, at most seven days old (604800 seconds), no more than 60
// seconds ahead of now, and newer than the current stamp, so the stamp is not moved back. With now
// 1000000 and t 900000, a current stamp of 800000 gives 900000 and one of 950000 gives nullopt.
std::optional<std::int64_t> gs_stamp_to_set(std::int64_t current, std::int64_t t, std::int64_t now) {
  if (t > 0 && now - t < 604'801 && t <= now + 60 && current < t) return t;
  return std::nullopt;
}

// The age is that of the newest entry in the apt lists directory. An unreadable or empty directory
// gives nullopt, which check_updates() treats as a reason to refresh.
std::optional<std::uint64_t> apt_lists_age_secs(const CareHost& host) {
  std::error_code error;
  std::filesystem::directory_iterator entries(host.paths.apt_lists, error);
  if (error) return std::nullopt;
  std::optional<std::int64_t> newest;
  // Stepped with an error code: a listing error ends the scan instead of throwing out of the check.
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const auto& entry = *entries;
    // An entry that vanished since it was listed has no time and is passed over.
    if (auto when = mtime_secs(entry.path().string(), false); when && (!newest || *when > *newest)) newest = when;
  }
  if (!newest) return std::nullopt;
  const auto now = static_cast<std::int64_t>(now_secs(host.clock));
  // A time in the future would make the difference negative, and the unsigned cast below would
  // turn that into an enormous age.
  if (*newest > now) return std::nullopt;
  return static_cast<std::uint64_t>(now - *newest);
}

// In apt's simulation each package to install or upgrade has a line such as "Inst libc6 [2.39-1]
// (2.39-2 ...)", which gives "libc6". The "Conf" lines repeat the same packages and would count
// them twice.
std::vector<std::string> parse_apt_simulation(std::string_view report) {
  std::vector<std::string> names;
  for (std::string_view line : base::split_lines(report)) {
    if (!line.starts_with("Inst ")) continue;
    auto words = base::split_ascii_whitespace(line);
    names.emplace_back(words.size() > 1 ? words[1] : std::string_view());
  }
  return names;
}

// An update is an unindented line of three columns: name with architecture, version, repository.
// Headings and notices with another number of words fall out.
std::vector<std::string> parse_dnf_updates(std::string_view report) {
  std::vector<std::string> lines;
  for (std::string_view line : base::split_lines(report)) {
    if (!line.empty() && line.front() != ' ' && base::split_ascii_whitespace(line).size() == 3) lines.emplace_back(line);
  }
  return lines;
}

std::vector<std::string> parse_pkcon_updates(std::string_view report) {
  std::vector<std::string> entries;
  // pkcon prints the progress of its transaction first, so nothing counts until the "Results:"
  // line has been seen.
  bool results = false;
  for (std::string_view line : base::split_lines(report)) {
    const std::string_view lead = base::trim_start(line);
    if (!results) {
      results = lead.starts_with("Results:");
      continue;
    }
    if (lead.starts_with("Results:") || base::trim(line).empty()) continue;
    // The sentence saying that there are no updates also follows "Results:" and would otherwise
    // count as one.
    if (line.size() >= 12 && line.starts_with("There are no")) continue;
    entries.emplace_back(base::trim(line));
  }
  return entries;
}

// Turns the installation column into the option for later flatpak calls: the app id followed by
// "system" gives "--system", and another installation gives "--user". nullopt means the app is not
// listed.
std::optional<std::string> flatpak_scope(std::string_view listing, std::string_view app_id) {
  for (std::string_view line : base::split_lines(listing)) {
    if (line.starts_with(app_id)) return line.find("system") != std::string_view::npos ? "--system" : "--user";
  }
  return std::nullopt;
}

// Takes the newest time among the traces of apt, dpkg, dnf and rpm and the restart marker. Files
// that do not exist are skipped, and 0 means none could be read.
std::uint64_t packages_changed_at(const CareHost& host) {
  const HostPaths* const paths = &host.paths;
  std::int64_t latest = 0;
  for (const std::string* path :
       {&paths->apt_history, &paths->dpkg_status, &paths->dnf_log, &paths->rpm_db, &paths->reboot_marker}) {
    if (auto when = mtime_secs(*path, true); when && *when >= 0) latest = std::max(latest, *when);
  }
  return static_cast<std::uint64_t>(latest);
}

// Tries a harmless command with -n, so the answer is whether sudo works without a password and no
// prompt can appear.
boost::asio::awaitable<bool> sudo_ok(const CareHost& host) {
  std::vector<std::string> probe{"-n", "true"};
  auto result = co_await run(host.paths.sudo, std::move(probe), 10);
  co_return result && result->code == 0;
}

boost::asio::awaitable<MaybeCondition> check_restart(const CareHost& host) {
  const json report = co_await restart_needed::check(host);
  // The type is tested through value() first because operator[] on a const object needs the key to
  // exist. A missing kind becomes "none" and ends in no condition.
  const std::string kind = report.value("kind", json()).is_string() ? report["kind"].get<std::string>() : "none";
  const std::string message = report.value("message", "");
  const std::string key = "restart|" + report.value("key", std::string());
  // Logging in again is enough here, so it is the primary action; a restart is offered as well.
  if (kind == "relogin") {
    co_return cond("restart", key, "Log out to finish a system update", message,
                   json::array({action("relogin", "Log out and back in", true), action("reboot", "Restart computer")}));
  }
  if (kind == "tessaren") {
    co_return cond("restart", key, "Restart Tessaren to finish a system update", message,
                   json::array({action("restart-tessaren", "Restart Tessaren", true)}));
  }
  if (kind == "reboot") {
    co_return cond("restart", key, "Restart to finish a system update", message,
                   json::array({action("reboot", "Restart computer", true)}));
  }
  co_return std::nullopt;
}

// Tells GNOME Software when the package lists were last refreshed, so that it does not nag about a
// check that has already been made. Each step that gives no usable value leaves the setting alone.
boost::asio::awaitable<void> sync_gnome_software_check(const CareHost& host) {
  const HostPaths* const paths = &host.paths;
  if (!have(paths->gsettings)) co_return;
  std::vector<std::string> read_stamp{"get", "org.gnome.software", "check-timestamp"};
  auto read = co_await run(paths->gsettings, std::move(read_stamp), 10);
  if (!read || read->code != 0) co_return;
  // gsettings prints the type before a 64-bit number, as in "int64 1700000000", so the prefix has
  // to go before the digits are parsed.
  std::string_view text = base::trim(read->output);
  while (text.starts_with("int64 ")) text.remove_prefix(6);
  text = base::trim(text);
  std::int64_t current = 0;
  if (!text.empty()) {
    // std::from_chars accepts a minus but no plus sign. The whole text has to be a number;
    // otherwise current stays 0 and a recent stamp may replace it.
    std::string_view digits = text.front() == '+' ? text.substr(1) : text;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc{} && end == digits.data() + digits.size() && !digits.empty()) current = value;
  }
  auto age = apt_lists_age_secs(host);
  if (!age) co_return;
  const auto now = static_cast<std::int64_t>(now_secs(host.clock));
  // Now less the age is the time of the newest apt list again, which is the stamp offered.
  auto stamp = gs_stamp_to_set(current, now - static_cast<std::int64_t>(*age), now);
  if (!stamp) co_return;
  std::vector<std::string> write_stamp{"set", "org.gnome.software", "check-timestamp", std::to_string(*stamp)};
  auto written = co_await run(paths->gsettings, std::move(write_stamp), 10);
  base::log(
      "[system-care] GNOME Software check-timestamp {} -> {} (Tessaren checked for updates; stops its 'Updates Are Out "
      "of Date' nag): {}",
      current, *stamp, written && written->code == 0 ? "set" : "not set");
}

// Uses the first package tool present, in the order apt-get, pkcon, dnf, and does not ask the
// others even when it finds nothing.
boost::asio::awaitable<MaybeCondition> check_updates(const CareHost& host) {
  const HostPaths* const paths = &host.paths;
  std::vector<std::string> updates;
  if (have(paths->apt_get)) {
    auto age = apt_lists_age_secs(host);
    bool refresh = false;
    // Lists more than a day old (86400 seconds) or of unknown age are refreshed, but only if sudo
    // needs no password. Otherwise the simulation works with the lists as they are.
    if (!age || *age >= 86'401) refresh = co_await sudo_ok(host);
    if (refresh) {
      // The variable is set through env behind sudo because sudo normally resets the environment
      // it is given.
      std::vector<std::string> refresh_lists{"-n", paths->env, "DEBIAN_FRONTEND=noninteractive", paths->apt_get, "update", "-qq"};
      (void)co_await run(paths->sudo,
                         std::move(refresh_lists), 300);
    }
    // A simulation changes nothing and needs no root; without locking it can also run while
    // another package tool holds the lock.
    std::vector<std::string> simulate{"-s", "-o", "Debug::NoLocking=1", "full-upgrade"};
    auto simulated = co_await run(paths->apt_get, std::move(simulate), 120);
    if (!simulated) co_return std::nullopt;
    if (simulated->code == 0) co_await sync_gnome_software_check(host);
    updates = parse_apt_simulation(simulated->output);
  } else if (have(paths->pkcon)) {
    std::vector<std::string> list{"get-updates", "--plain"};
    auto listed = co_await run(paths->pkcon, std::move(list), 180);
    if (!listed) co_return std::nullopt;
    updates = parse_pkcon_updates(listed->output);
  } else if (have(paths->dnf)) {
    std::vector<std::string> list{"-q", "check-update"};
    auto listed = co_await run(paths->dnf, std::move(list), 180);
    if (!listed) co_return std::nullopt;
    // dnf check-update exits with 100 when updates are available and 0 when there are none, so
    // other codes leave the list empty.
    if (listed->code == 100) updates = parse_dnf_updates(listed->output);
  }
  if (updates.empty()) co_return std::nullopt;
  const std::size_t n = updates.size();
  const bool one = n == 1;
  // The key is the same whatever the count, so one more pending update does not make this a
  // different condition.
  co_return cond("updates", "updates", one ? "1 system update is ready" : "System updates are ready",
                 fmt::format("{} system update{} {} ready to install. Tessaren installs {} through your desktop's "
                             "software service and asks for your password if the system needs it.",
                             n, one ? "" : "s", one ? "is" : "are", one ? "it" : "them"),
                 json::array({action("install-updates", "Install now", true)}));
}

boost::asio::awaitable<MaybeCondition> check_disk(const CareHost& host) {
  const HostPaths* const paths = &host.paths;
  // -P keeps each file system on one line and -B1 gives bytes, as parse_df() and disk_low()
  // expect.
  std::vector<std::string> args{"-P", "-B1", "/"};
  const char* home = std::getenv("HOME");
  args.push_back(home && base::is_valid_utf8(home) ? home : "/");
  if (have(paths->machines_dir)) args.push_back(paths->machines_dir);
  auto report = co_await run(paths->df, std::move(args), 20);
  if (!report) co_return std::nullopt;
  std::set<std::string> seen;
  std::vector<std::string> details;
  std::vector<std::string> bands;
  for (const DiskRow& row : parse_df(report->output)) {
    // Paths on the same file system give the same mount point once per path, so only its first row
    // is looked at.
    if (!seen.insert(row.mount).second || !disk_low(row.available, row.size)) continue;
    details.push_back(fmt::format("{} has {} free of {}", row.mount == "/" ? "your system disk" : row.mount,
                                  one_decimal_gb(row.available), one_decimal_gb(row.size)));
    // The key holds free space in whole steps of 5 GB, so it stays the same through small changes:
    // 12 GB and 14 GB free both give "/:2", and 9 GB gives "/:1".
    bands.push_back(fmt::format("{}:{}", row.mount, row.available / 5'000'000'000ULL));
  }
  if (details.empty()) co_return std::nullopt;
  json actions = json::array({action("free-space", "Free up space", true)});
  // Offered only when the viewer is installed, since open_disk_usage() refuses without it.
  if (have(paths->baobab)) actions.push_back(action("open-disk-usage", "See what uses space"));
  co_return cond("disk", fmt::format("disk|{}", fmt::join(bands, ",")), "Low disk space",
                 fmt::format("Space is running low: {}. Tessaren and its workspace need room to keep working. Free up "
                             "space removes Flatpak runtimes nothing uses any more.",
                             fmt::join(details, "; ")),
                 std::move(actions));
}

boost::asio::awaitable<MaybeCondition> check_screenshots(const CareHost& host) {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  // The variable can name several desktops, as in "ubuntu:GNOME", hence the search in lower case
  // instead of a comparison.
  if (!desktop || !base::is_valid_utf8(desktop) || base::to_lower(desktop).find("gnome") == std::string::npos) {
    co_return std::nullopt;
  }
  const HostPaths* const paths = &host.paths;
  if (!have(paths->flatpak)) co_return std::nullopt;
  std::vector<std::string> query{"permissions", "screenshot"};
  auto table = co_await run(paths->flatpak, std::move(query), 20);
  if (!table) co_return std::nullopt;
  const std::string_view app_id = shell::app_config().identifier;
  for (std::string_view line : base::split_lines(table->output)) {
    std::vector<std::string_view> fields;
    // Split by hand at each tab so that empty columns keep their place; splitting at whitespace
    // would shift the app id and permission out of fields 2 and 3.
    for (std::size_t from = 0;;) {
      const std::size_t tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
      if (tab == std::string_view::npos) break;
      from = tab + 1;
    }
    if (fields.size() >= 4 && base::trim(fields[2]) == app_id && base::trim(fields[3]) == "yes") co_return std::nullopt;
  }
  // Reached when no row grants "yes" to this app, whether GNOME has not asked yet or the person
  // declined.
  co_return cond("screenshots", "screenshots|missing", "Let Tessaren take screenshots",
                 "GNOME asks \"Allow Tessaren to take screenshots?\" the first time Tessaren or an AI captures the "
                 "screen (annotate, screenshots for your AI). Allow it once here and GNOME stops asking.",
                 json::array({action("allow-screenshots", "Allow", true)}));
}

boost::asio::awaitable<MaybeCondition> check_kicad(const CareHost& host) {
  const HostPaths* const paths = &host.paths;
  if (!have(paths->flatpak)) co_return std::nullopt;
  std::vector<std::string> list{"list", "--app", "--columns=application,installation"};
  auto listing = co_await run(paths->flatpak, std::move(list), 20);
  if (!listing) co_return std::nullopt;
  auto scope = flatpak_scope(listing->output, kKicadAppId);
  if (!scope) co_return std::nullopt;
  // Asks for updates in the installation that holds KiCad, so an offer for the other one is not
  // reported.
  std::vector<std::string> offered_query{"remote-ls", "--updates", *scope, "--columns=application,version"};
  auto offered = co_await run(paths->flatpak, std::move(offered_query), 90);
  if (!offered) co_return std::nullopt;
  for (std::string_view line : base::split_lines(offered->output)) {
    if (!line.starts_with(kKicadAppId)) continue;
    auto words = base::split_ascii_whitespace(line);
    const std::string version(words.size() > 1 ? words[1] : std::string_view());
    // The version is part of the key, so a later release makes a new condition. Without a version
    // column the key ends after the bar and the text says "(newer)".
    co_return cond("kicad-update", "kicad|" + version, "A KiCad update is ready",
                   fmt::format("KiCad {} is available. Tessaren installs it while KiCad is closed, so nothing you have "
                               "open is interrupted.",
                               version.empty() ? "(newer)" : version),
                   json::array({action("update-kicad", "Update KiCad", true)}));
  }
  co_return std::nullopt;
}

boost::asio::awaitable<MaybeCondition> check_swap(const CareHost& host) {
  auto text = base::read_text_file(host.paths.meminfo);
  if (!text) co_return std::nullopt;
  co_return swap_condition(*text);
}

boost::asio::awaitable<std::vector<json>> check_all(const CareHost& host) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Asio's && runs the checks concurrently and resumes when all are done, so the wait is about
  // that of the slowest. The results come back in the order written here, which the names on the
  // left have to match.
  auto [restart, updates, disk, screenshots, kicad, swap] = co_await (
      check_restart(host) && check_updates(host) && check_disk(host) && check_screenshots(host) && check_kicad(host) && check_swap(host));
  std::vector<json> found;
  // A fixed order keeps the list the same whichever check finished first.
  for (MaybeCondition* one : {&restart, &updates, &disk, &screenshots, &kicad, &swap}) {
    if (*one) found.push_back(std::move(**one));
  }
  replace_conditions(found);
  co_return found;
}

}  // namespace td::syscare
