/*
 * Turns a host tool's report of outdated processes into one recommended cure, and carries out the
 * two cures that end the session. check() parses the report, keeps this user's processes, splits
 * them into the application's own and the desktop's, and derives a kind, a message and a key from
 * them. reboot() and relogin() first save the editor and write a one-shot autostart entry, because
 * the session may be gone before their command returns. The key of a notice put off is kept in a
 * JSON file, changed under a file lock.
 */
#include "syscare/restart_needed.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "shell/app_config.h"
#include "syscare/host_paths.h"
#include "syscare/numbers.h"
#include "syscare/runner.h"
#include "webview/eval/editor_unload.h"

namespace td::syscare::restart_needed {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kOnceEntry = "velk-tessaren-once.desktop";

// Lines split at "\n", one "\r" before it dropped; a last line without a newline counts.
std::vector<std::string_view> report_lines(std::string_view text) {
  // The views point into text, so the report must stay alive while they are used.
  std::vector<std::string_view> lines;
  for (std::string_view line : base::split_lines(text)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

std::optional<uid_t> owner_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_uid;
}

fs::path state_path() { return base::dirs_path_pub("restart-needed.json"); }

std::mutex& pending_mutex() {
  // The restart-needed state is one file per process, so one lock on it.
  static std::mutex mutex;
  return mutex;
}
std::optional<json>& pending_slot() {
  // The restart-needed state is one file per process, so one value pending for it.
  static std::optional<json> value;
  return value;
}

// The process's name shown to the person: the base name of its program when the reported name
// (cut short by some tools) is its beginning.
std::string display_name(const std::string& entry) {
  const std::size_t eq = entry.find('=');
  const std::string name = entry.substr(0, eq);
  const std::string pid = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
  // The arguments in cmdline are separated by NUL bytes, so the text before the first one is the
  // program as it was started. A process that has ended has no such file and keeps its reported
  // name.
  auto cmdline = base::read_text_file(fmt::format("/proc/{}/cmdline", pid));
  if (pid.empty() || !cmdline) return name;
  std::string first = base::utf8_lossy(std::string_view(*cmdline).substr(0, cmdline->find('\0')));
  const std::size_t slash = first.rfind('/');
  const std::string base_name = slash == std::string::npos ? first : first.substr(slash + 1);
  std::string_view prefix = name;
  // Six bytes are enough to match a shortened name: "gnome-terminal-" gives the prefix "gnome-",
  // which "gnome-terminal-server" begins with, so the full name is returned. When byte 6 falls
  // inside a UTF-8 character, the whole name is compared instead.
  if (prefix.size() > 6) {
    prefix = base::is_utf8_boundary(name, 6) ? prefix.substr(0, 6) : std::string_view(name);
  }
  if (!base_name.empty() && base_name.starts_with(prefix)) return base_name;
  return name;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  return fmt::format("{}", fmt::join(items, separator));
}

// A program path inside the double quotes of `sh -c '...'` in an Exec line: escaped for the
// shell's double quotes, then for the surrounding single quotes. A plain path stays as it is.
std::string shell_quoted_path(std::string_view program) {
  std::string out;
  for (char c : program) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    // A single quote cannot be escaped inside single quotes, so this closes the string, adds an
    // escaped quote and opens the string again.
    if (c == '\'') {
      out += "'\\''";
      continue;
    }
    out += c;
  }
  return out;
}

// The Exec value as written in the file: field codes and the file's own escapes kept literal.
std::string exec_escaped(std::string_view value) {
  std::string out;
  for (char c : value) {
    // A lone % would start a field code, and a lone backslash an escape of the desktop file
    // format.
    if (c == '%') out += "%%";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

}  // namespace

// "NEEDRESTART-PID: app=12, 34,x" yields the name "app" with 12 and 34; the unreadable "x" is
// dropped. A line without "=" is skipped, while an entry with no readable pid stays with an empty
// list and adds nothing in check().
std::vector<StaleProcess> parse_needrestart(std::string_view text) {
  constexpr std::string_view kPrefix = "NEEDRESTART-PID:";
  std::vector<StaleProcess> entries;
  for (std::string_view line : report_lines(text)) {
    if (!line.starts_with(kPrefix)) continue;
    const std::string_view rest = base::trim(line.substr(kPrefix.size()));
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) continue;
    StaleProcess entry{std::string(base::trim(rest.substr(0, eq))), {}};
    std::string_view pids = rest.substr(eq + 1);
    for (;;) {
      const std::size_t comma = pids.find(',');
      if (auto pid = parse_unsigned<std::uint32_t>(base::trim(pids.substr(0, comma)))) entry.pids.push_back(*pid);
      if (comma == std::string_view::npos) break;
      pids.remove_prefix(comma + 1);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// "812 : /usr/libexec/gnome-terminal-server --x" yields pid 812 and the name "gnome-terminal-":
// the first word, without its folder, cut to 15 bytes. Lines whose left side is not a number are
// skipped. Each process gets an entry of its own, even when names repeat.
std::vector<StaleProcess> parse_dnf_needs_restarting(std::string_view text) {
  std::vector<StaleProcess> entries;
  for (std::string_view line : report_lines(text)) {
    const std::size_t sep = line.find(" : ");
    if (sep == std::string_view::npos) continue;
    auto pid = parse_unsigned<std::uint32_t>(base::trim(line.substr(0, sep)));
    if (!pid) continue;
    auto words = base::split_ascii_whitespace(line.substr(sep + 3));
    if (words.empty()) continue;
    std::string_view word = words.front();
    if (const std::size_t slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
    entries.push_back({std::string(base::utf8_prefix(word, 15)), {*pid}});
  }
  return entries;
}

bool ours_of(std::uint32_t pid, std::uint32_t me, const std::string& proc_root) {
  // Climbs from the process towards its ancestors: the first pass tests pid itself, the twelfth
  // its eleventh ancestor. The bound also ends the walk if the parents read along the way never
  // lead to me, 0 or 1.
  for (int step = 0; step < 12; ++step) {
    // Tested before the stop at 0 and 1, so the answer is right even when this process itself has
    // id 1, as in a container.
    if (pid == me) return true;
    if (pid == 0 || pid == 1) return false;
    auto stat = base::read_text_file(fmt::format("{}/{}/stat", proc_root, pid));
    if (!stat) return false;
    // The command name stands in parentheses and may hold spaces or ")" itself, so fields are
    // counted from the last one. In "42 (a) b) S 7", what follows is "S 7": the state, then the
    // parent 7.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return false;
    auto fields = base::split_ascii_whitespace(std::string_view(*stat).substr(close + 1));
    if (fields.size() < 2) return false;
    auto parent = parse_unsigned<std::uint32_t>(fields[1]);
    if (!parent) return false;
    pid = *parent;
  }
  return false;
}

bool ours(std::uint32_t pid) { return ours_of(pid, static_cast<std::uint32_t>(::getpid()), "/proc"); }

// The widest cure wins: a computer restart also renews the desktop and the application, and a log
// out also ends the application, so the narrower needs are not reported as the kind.
std::string decide(bool reboot, const std::vector<std::string>& desktop, const std::vector<std::string>& own) {
  if (reboot) return "reboot";
  if (!desktop.empty()) return "relogin";
  if (!own.empty()) return "tessaren";
  return "none";
}

json read_state() {
  const fs::path path = state_path();
  base::FileLock lock = base::lock_file(path);
  auto state = base::load_json_store(path, "restart-needed");
  return state && state->is_object() ? *state : json::object();
}

// Takes no lock itself; a caller that changes a loaded state must hold the file lock from the load
// to this write, as later() does. Invalid UTF-8 is replaced, since dump() would otherwise throw.
void write_state(const json& state) {
  (void)base::write_file_atomic(state_path(), state.dump(-1, ' ', false, json::error_handler_t::replace));
}

void later(const std::string& key) {
  {
    const fs::path path = state_path();
    base::FileLock lock = base::lock_file(path);
    auto loaded = base::load_json_store(path, "restart-needed");
    json state = loaded && loaded->is_object() ? *loaded : json::object();
    // Only this field is set, so whatever else the file held is written back unchanged.
    state["dismissed_key"] = key;
    write_state(state);
  }
  std::lock_guard lock(pending_mutex());
  pending_slot().reset();
}

std::optional<json> pending() {
  std::lock_guard lock(pending_mutex());
  return pending_slot();
}

// The command removes the entry before exec, because nothing after exec would run; the ";" lets
// the program open even if rm fails. The path in rm must match where come_back_at_signin() writes
// the file. Shell quoting comes first and Exec escaping last: "/a$b" becomes "/a\$b", then
// "/a\\$b" in the file.
std::string once_entry(std::string_view program) {
  const std::string command = fmt::format(R"(rm -f "$HOME/.config/autostart/{}"; exec "{}")", kOnceEntry,
                                          shell_quoted_path(program));
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=Velk Tessaren\n"
      "Comment=Reopens Tessaren once after a log out or restart it asked for\n"
      "Exec={}\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n",
      exec_escaped(fmt::format("sh -c '{}'", command)));
}

void come_back_at_signin(const CareHost& host) {
  const char* home = std::getenv("HOME");
  if (!home) return;
  const fs::path autostart = fs::path(home) / ".config/autostart";
  const std::string own_entry = std::string(shell::app_config().identifier) + ".desktop";
  std::error_code error;
  // A regular autostart entry already opens the application at sign-in, so a second one would
  // start it twice.
  if (fs::exists(autostart / own_entry, error) || fs::exists(autostart / "velk-tessaren.desktop", error)) return;
  std::string program = host.paths.installed_program;
  // APPIMAGE is set by the AppImage runtime to the image's own path, which then takes the place of
  // the installed program.
  const char* appimage = std::getenv("APPIMAGE");
  // A path with a line break cannot stand in one Exec line; the installed program then opens.
  if (appimage && *appimage && std::string_view(appimage).find_first_of("\r\n") == std::string_view::npos) {
    program = appimage;
  }
  fs::create_directories(autostart, error);
  (void)base::write_file_atomic(autostart / kOnceEntry, once_entry(program), 0644);
}

boost::asio::awaitable<json> check(const CareHost& host) {
  const HostPaths* const paths = &host.paths;
  std::string tool = "none";
  // The marker file counts even when neither tool is installed.
  bool reboot = have(paths->reboot_marker);
  std::vector<StaleProcess> stale;
  if (have(paths->needrestart)) {
    tool = "needrestart";
    std::vector<std::string> batch{"-b"};
    if (auto result = co_await run_restart_tool(paths->needrestart, std::move(batch))) stale = parse_needrestart(result->output);
  } else if (have(paths->dnf)) {
    tool = "dnf needs-restarting";
    std::vector<std::string> list{"-q", "needs-restarting"};
    if (auto result = co_await run_restart_tool(paths->dnf, std::move(list))) {
      stale = parse_dnf_needs_restarting(result->output);
    }
    std::vector<std::string> reboot_flag{"-q", "needs-restarting", "-r"};
    auto flag = co_await run_restart_tool(paths->dnf, std::move(reboot_flag));
    // With -r, dnf reports a needed reboot by exit status 1. Other codes, or no result at all,
    // leave the marker's answer standing.
    if (flag && flag->code == 1) reboot = true;
  }
  const std::optional<uid_t> me = owner_of("/proc/self");
  std::vector<std::string> desktop;
  std::vector<std::string> own;
  for (const StaleProcess& entry : stale) {
    for (std::uint32_t pid : entry.pids) {
      const auto owner = owner_of(fmt::format("/proc/{}", pid));
      // Drops other users' processes and those that ended since the report, whose /proc entry is
      // gone.
      if (!me || !owner || *owner != *me) continue;
      (ours(pid) ? own : desktop).push_back(fmt::format("{}={}", entry.name, pid));
    }
  }
  // Sorted so that the key depends on which processes are listed and not on the tool's order.
  std::stable_sort(desktop.begin(), desktop.end());
  std::stable_sort(own.begin(), own.end());
  const std::string kind = decide(reboot, desktop, own);
  std::string message;
  if (kind == "reboot") {
    message = "A system update needs a restart of this computer to finish.";
  } else if (kind == "relogin") {
    std::set<std::string> names;
    // The set names a program once however many of its processes are listed, in sorted order.
    for (const std::string& entry : desktop) names.insert(display_name(entry));
    message = fmt::format(
        "Your system updated some libraries, and parts of your desktop still run the old ones ({}). Logging out and "
        "back in fixes it.",
        fmt::join(names, ", "));
  } else if (kind == "tessaren") {
    message = "Your system updated some libraries Tessaren uses. Restarting Tessaren picks up the new ones.";
  }
  // Desktop entries "nautilus=210" and "gnome-shell=99" give
  // "relogin|gnome-shell=99,nautilus=210|". The application's own processes enter the key only
  // when they are the reason for the notice; otherwise its pids, new at each start, would change
  // the key of the same desktop notice.
  const std::string key =
      fmt::format("{}|{}|{}", kind, joined(desktop, ","), kind == "tessaren" ? joined(own, ",") : std::string());
  co_return json{{"desktop", desktop}, {"key", key},       {"kind", kind}, {"message", message},
                 {"ok", true},         {"reboot", reboot}, {"tessaren", own}, {"tool", tool}};
}

boost::asio::awaitable<void> save_editor(const CareHost& host) {
  // The editor's own page, its address "localhost:<port>/?folder=…", not one of its frames.
  const auto answered = co_await webview::unload_editor_page(host.frames, "/?");
  // Without an answer there is no page to wait for, so the cure goes ahead at once.
  if (answered) co_await host.clock.sleep_for(host.timing.editor_unload_wait);
}

boost::asio::awaitable<CareOutcome<json>> reboot(const CareHost& host) {
  co_await save_editor(host);
  come_back_at_signin(host);
  base::log("[restart-needed] restarting the computer at the person's request");
  const HostPaths* const paths = &host.paths;
  // With -n sudo fails instead of asking for a password nobody could type here; the plain
  // systemctl call then follows.
  std::vector<std::string> through_sudo_args{"-n", paths->systemctl, "reboot"};
  auto through_sudo = co_await run_restart_tool(paths->sudo, std::move(through_sudo_args));
  if (through_sudo && through_sudo->code == 0) co_return json{{"ok", true}, {"via", "sudo systemctl reboot"}};
  std::vector<std::string> plain_args{"reboot"};
  auto plain = co_await run_restart_tool(paths->systemctl, std::move(plain_args));
  // No result means the command did not start or finish in time, which is told apart from a
  // command that ran and said no.
  if (!plain) co_return std::unexpected(CareRefusal{CareRefusalCode::restart_tool_failed, "systemctl could not run"});
  if (plain->code != 0) {
    co_return std::unexpected(CareRefusal{CareRefusalCode::restart_refused,
                                          fmt::format("the restart was refused: {}", base::trim(plain->output))});
  }
  co_return json{{"ok", true}, {"via", "systemctl reboot"}};
}

boost::asio::awaitable<CareOutcome<json>> relogin(const CareHost& host) {
  co_await save_editor(host);
  come_back_at_signin(host);
  base::log("[restart-needed] logging out at the person's request");
  const HostPaths* const paths = &host.paths;
  const char* session = std::getenv("XDG_SESSION_ID");
  // Tried in order until one exits with 0; a missing or failing program passes the turn to the
  // next. Ending the session through loginctl comes last, after the desktops' own log-out
  // commands.
  const std::vector<std::pair<std::string, std::vector<std::string>>> candidates = {
      {paths->gnome_session_quit, {"--logout", "--no-prompt"}},
      {paths->cinnamon_session_quit, {"--logout", "--no-prompt"}},
      {paths->qdbus, {"org.kde.ksmserver", "/KSMServer", "logout", "0", "0", "0"}},
      {paths->loginctl, {"terminate-session", session ? session : ""}},
  };
  for (const auto& [program, args] : candidates) {
    if (!have(program)) continue;
    // loginctl needs a session id, and an unset XDG_SESSION_ID was turned into an empty argument
    // above.
    if (program.ends_with("loginctl") && args[1].empty()) continue;
    auto result = co_await run_restart_tool(program, args);
    if (result && result->code == 0) co_return json{{"ok", true}, {"via", program}};
  }
  co_return std::unexpected(
      CareRefusal{CareRefusalCode::logout_unavailable, "could not log out from here: use the desktop's own Log Out"});
}

}  // namespace td::syscare::restart_needed
