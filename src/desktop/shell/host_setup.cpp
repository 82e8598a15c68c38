/*
 * Prepares the computer by running one embedded shell script in three ways: as a check that
 * reports JSON, as a root step and as a user step. The launch flow checks first, stops when
 * nothing known is missing, and otherwise leaves a marker for the version before it starts the
 * set-up, which checks again, runs the steps and judges the result by a last check. The script is
 * written anew into a vetted private folder before each check, while the root step gets its text
 * on standard input. Nothing is kept in memory between runs; the marker file is what carries over
 * from one launch to the next.
 */
#include "desktop/shell/host_setup.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/build_info.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/test_switches.h"
#include "base/text.h"
#include "base/utf8.h"
#include "desktop/shell/samples.h"
#include "desktop/shell/scripts.h"

namespace td::desktop::parts {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// An unset variable and an empty one look the same to the callers. The null test is needed because
// a std::string must not be built from a null pointer.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Reads the script from standard input, then runs it with the arguments given and standard input
// the null device, so no command in it can read the rest of the script.
constexpr std::string_view kRootRunner = "script=$(cat) && exec bash -c \"$script\" tessaren-host-setup \"$@\" </dev/null";

}  // namespace

std::string_view host_setup_root_runner() { return kRootRunner; }

namespace {

std::unexpected<HostSetupRefusal> failure(HostSetupRefusalCode code, std::string error) {
  return std::unexpected(HostSetupRefusal{code, std::move(error)});
}

// A finished run of one program: its result, or the system's text for why it could not start.
std::expected<base::ChildResult, std::string> run_program(std::vector<std::string> argv,
                                                         std::optional<std::string> input = std::nullopt) {
  base::ChildLaunch launch{.argv = std::move(argv)};
  launch.stdin_data = std::move(input);
  auto child = base::Child::spawn(launch);
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

std::string joined(const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) text += (text.empty() ? "" : ", ") + id;
  return text;
}

void toast(const shell::AppHandle& app, std::string message, int duration) {
  // Without a shell handle the message is dropped and the set-up goes on.
  if (!app) return;
  app->emit("td-toast", {{"type", "info"}, {"message", std::move(message)}, {"duration", duration}});
}

}  // namespace

HostPreparation::Options HostPreparation::from_environment() {
  return [] {
    Options t;
    t.version = base::build_info().version;
    if (const auto ms = base::test_switch(base::TestSwitch::host_setup_ms)) {
      std::uint64_t value = 0;
      const std::string_view text(*ms);
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The whole text has to be a number: "250" gives 250 ms, while "250ms" stops the parse
      // before the end and leaves the default of 20000 ms.
      if (!text.empty() && error == std::errc() && end == text.data() + text.size()) {
        t.launch_delay = std::chrono::milliseconds(value);
      }
    }
    t.check_only = base::test_switch_or_empty(base::TestSwitch::host_setup) == "check-only";
    return t;
  }();
}

// These ids are matched as text against the ids in the script's report, and a missing one here is
// what leads to the password question. An id the script reports that is in neither this list nor
// the user list is ignored.
const std::vector<std::string>& root_items() {
  static const std::vector<std::string> ids = {"h264",      "fuse2", "flatpak", "tray", "portal",  "audio",
                                               "clipboard", "notify", "xdg",    "oom",  "firewall"};
  return ids;
}

const std::vector<std::string>& user_items() {
  static const std::vector<std::string> ids = {"fonts"};
  return ids;
}

std::optional<std::string> password_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // ERANGE means the entry did not fit. The buffer then doubles and the call is repeated, from
  // 16384 bytes up to 1 MiB at the most, so a system that keeps answering ERANGE cannot hold the
  // loop forever.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  // The entry's strings lie inside the local buffer, so the path is copied out before the buffer
  // goes.
  return std::string(found->pw_dir);
}

std::expected<fs::path, std::string> HostPreparation::host_setup_dir() const {
  std::string home = env_or_empty("HOME");
  // Never a shared folder such as /tmp in its place: root runs the script kept here.
  if (home.empty()) home = boundaries_.account_home().value_or("");
  if (home.empty()) {
    return std::unexpected(std::string("no home folder for the host set-up: HOME is empty and the password database "
                                       "names none for this user"));
  }
  if (!fs::path(home).is_absolute()) {
    return std::unexpected(fmt::format("the home folder {} for the host set-up is not an absolute path", home));
  }
  // Normalizing takes "." and ".." out of the home path, so the walk over its parts in
  // private_host_setup_dir checks real folder names one by one.
  return fs::path(home).lexically_normal() / ".cache/velk-tessaren/host-setup";
}

// Walks the path from the root down, making what is absent and checking each part before going
// deeper. The first part that fails ends the walk, so nothing is made below a refused folder.
std::expected<fs::path, std::string> HostPreparation::private_host_setup_dir() const {
  auto dir = host_setup_dir();
  if (!dir) return dir;
  const auto refused = [&](const fs::path& at, std::string_view why) {
    return std::unexpected(
        fmt::format("the host set-up folder {} is no safe place for a script that runs as root: {} {}", dir->string(),
                    at.string(), why));
  };
  const uid_t me = ::geteuid();
  // The three folders of the set-up's own path under the home folder must be the user's; the
  // folders down to the home folder may be root's too.
  const std::size_t own_from = static_cast<std::size_t>(std::distance(dir->begin(), dir->end())) - 3;
  fs::path at;
  std::size_t index = 0;
  for (const fs::path& part : *dir) {
    at /= part;
    // For /home/ann/.cache/velk-tessaren/host-setup the parts number six, counting "/", so
    // own_from is 3: "/", "home" and "ann" may be root's, and the parts from ".cache" on must be
    // the user's.
    const bool own = index++ >= own_from;
    struct stat info {};
    // lstat describes a link itself; stat would follow it and the link test below would never
    // match.
    if (::lstat(at.c_str(), &info) != 0) {
      if (errno != ENOENT) return refused(at, base::system_error_text(errno));
      // EEXIST is let through because another process may have made the folder since the lstat.
      // The second lstat then reads what is really there, and it goes through the same tests as a
      // folder that existed before.
      if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return refused(at, base::system_error_text(errno));
      if (::lstat(at.c_str(), &info) != 0) return refused(at, base::system_error_text(errno));
    }
    if (S_ISLNK(info.st_mode)) return refused(at, "is a link");
    if (!S_ISDIR(info.st_mode)) return refused(at, "is not a folder");
    if (info.st_uid != me && (own || info.st_uid != 0)) return refused(at, "belongs to another user");
    // Mode 0755 passes; 0775 is refused for its group write bit, even when the user owns the
    // folder.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refused(at, "can be changed by other users");
  }
  return dir;
}

std::expected<fs::path, std::string> HostPreparation::host_setup_script_path() const {
  const auto folder = private_host_setup_dir();
  if (!folder) {
    base::log("[host-setup] {}", folder.error());
    return std::unexpected(folder.error());
  }
  const fs::path& dir = *folder;
  // Written to a new file and renamed into place: a check still running keeps its own copy.
  const fs::path script = dir / "tessaren-host-setup.sh";
  // The atomic write replaces whatever stood under this name, so a changed or outdated script does
  // not survive to the next check.
  if (auto written = base::write_file_atomic(script, host_setup_script(), 0755); !written) {
    return std::unexpected(written.error());
  }
  ::chmod(script.c_str(), 0755);
  // The video the script's h264 check decodes. Without it the check could only ask GStreamer
  // whether the decoder is listed, so a failed write is no reason to stop the other checks.
  (void)base::write_file_atomic(dir / "h264-high-sample.mp4", h264_high_sample(), 0644);
  return script;
}

std::string output_tail(const base::ChildResult& result, std::size_t n) {
  // Error output comes after standard output, so when lines have to be dropped the errors are the
  // last to go.
  const std::string text = base::utf8_lossy(result.out) + base::utf8_lossy(result.err);
  std::vector<std::string_view> kept;
  for (auto line : base::split_lines(text)) {
    if (!base::trim(line).empty()) kept.push_back(line);
  }
  // With 30 kept lines and n of 25 the tail starts at index 5; with 25 or fewer it starts at 0.
  const std::size_t from = kept.size() > n ? kept.size() - n : 0;
  std::string tail;
  for (std::size_t i = from; i < kept.size(); ++i) {
    if (i > from) tail += "\n";
    tail += kept[i];
  }
  return tail;
}

std::vector<std::string> missing_items(const json& report, const std::vector<std::string>& wanted) {
  std::vector<std::string> ids;
  // A report of another shape, such as a refusal's answer, gives an empty list. The contains test
  // has to come before the lookup, since operator[] on a const json requires the key to exist.
  if (!report.is_object() || !report.contains("items") || !report["items"].is_array()) return ids;
  for (const auto& item : report["items"]) {
    if (!item.is_object()) continue;
    const auto id = item.find("id");
    const auto state = item.find("state");
    // Entries without a text id or without a state are passed over, so one malformed item does not
    // hide the others.
    if (id == item.end() || state == item.end() || !id->is_string() || *state != "missing") continue;
    const auto name = id->get<std::string>();
    if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) ids.push_back(name);
  }
  return ids;
}

std::string human_items(const std::vector<std::string>& ids) {
  static const std::vector<std::pair<std::string_view, std::string_view>> phrases = {
      {"h264", "video playback"},       {"fuse2", "the AppImage runtime"},
      {"flatpak", "Flatpak for KiCad"}, {"tray", "the tray icon"},
      {"portal", "screen capture"},     {"audio", "Dictate audio"},
      {"clipboard", "clipboard tools"}, {"notify", "notifications"},
      {"xdg", "opening links"},         {"oom", "a memory guard"},
      {"firewall", "the Velk Bridge firewall rule"}, {"fonts", "the Velk fonts"},
  };
  std::vector<std::string> words;
  for (const auto& id : ids) {
    // An id with no phrase is shown as it is: h264, tray and an unknown "foo" give "video
    // playback, the tray icon, foo".
    std::string word = id;
    for (const auto& [key, phrase] : phrases) {
      if (key == id) word = phrase;
    }
    words.push_back(std::move(word));
  }
  return joined(words);
}

json answer_of(std::expected<json, HostSetupRefusal> outcome) {
  return outcome ? std::move(*outcome) : outcome.error().answer();
}

std::expected<json, HostSetupRefusal> HostPreparation::host_check() const {
  auto script = host_setup_script_path();
  if (!script) {
    return failure(HostSetupRefusalCode::script_unwritten, "could not write the check script: " + script.error());
  }
  auto ran = run_program({options_.bash, script->string(), "check", "--json"});
  if (!ran) return failure(HostSetupRefusalCode::check_unrun, ran.error());
  // Parsing without exceptions marks bad input as discarded. Only standard output is parsed, so
  // warnings on standard error do not spoil the report, and the script's exit code is not looked
  // at.
  json report = json::parse(ran->out, nullptr, false);
  if (report.is_discarded()) return failure(HostSetupRefusalCode::report_unreadable, output_tail(*ran, 3));
  return report;
}

// Takes the list of missing root items first, then runs the root step if that list is not empty,
// then the user step, and at the end a new check. The steps' own results go into the log and
// root_step; what is still missing comes from that last check.
std::expected<json, HostSetupRefusal> HostPreparation::host_apply(const shell::AppHandle& app) const {
  const Options& timing = options_;
  // Stands before the first check, so in this mode not even the script file is written here.
  if (timing.check_only) return failure(HostSetupRefusalCode::setup_off, std::string(kHostSetupOff));
  const auto first = host_check();
  // A check that did not run shows nothing missing: the root step is not asked for.
  const auto needed = first ? missing_items(*first, root_items()) : std::vector<std::string>();
  auto script = host_setup_script_path();
  if (!script) {
    return failure(HostSetupRefusalCode::script_unwritten, "could not write the setup script: " + script.error());
  }
  std::string log;
  // Stays null when no root item was missing, which tells "not needed" apart from "cancelled" and
  // from the text naming how the step ran.
  json root_step = nullptr;
  if (!needed.empty()) {
    // Root runs the program's own copy of the script, handed over on standard input and read
    // whole before it starts (its commands then read the null device), never the file in the
    // user's folder, which any program of the user's could change while the password is asked.
    std::vector<std::string> args = {"-c", std::string(kRootRunner), "tessaren-host-setup", "apply-system", "--user"};
    // Root's own USER would name root, so the user's login name travels as an argument, from
    // LOGNAME when USER is empty.
    args.push_back(env_or_empty("USER").empty() ? env_or_empty("LOGNAME") : env_or_empty("USER"));
    // sudo and pkexec normally start a program with a reduced environment, so the desktop and
    // session types are handed over as arguments too.
    args.insert(args.end(), {"--desktop", env_or_empty("XDG_CURRENT_DESKTOP"), "--session", env_or_empty("XDG_SESSION_TYPE")});
    base::log("[host-setup] root step for: {}", joined(needed));
    std::string outcome;
    // With -n sudo fails at once instead of asking for a password, which nobody could type here.
    std::vector<std::string> sudo = {timing.sudo, "-n", "bash"};
    sudo.insert(sudo.end(), args.begin(), args.end());
    auto by_sudo = run_program(sudo, std::string(host_setup_script()));
    // A process that ended without an exit code does not compare equal to 0, so it counts as
    // failed and the flow goes on to pkexec.
    if (by_sudo && by_sudo->exit_code == 0) {
      log = output_tail(*by_sudo, 25);
      outcome = "sudo -n";
    } else if (!fs::exists(timing.pkexec)) {
      outcome = "no sudo -n and no pkexec";
    } else {
      // Shown before the call, because run_program blocks until the password dialog is answered
      // and the script has ended.
      toast(app, "Tessaren needs your password once to finish setting up this computer.", 8000);
      std::vector<std::string> pkexec = {timing.pkexec, "bash"};
      pkexec.insert(pkexec.end(), args.begin(), args.end());
      auto by_pkexec = run_program(pkexec, std::string(host_setup_script()));
      if (!by_pkexec) {
        outcome = fmt::format("pkexec could not run: {}", by_pkexec.error());
      } else if (by_pkexec->exit_code == 0) {
        log = output_tail(*by_pkexec, 25);
        outcome = "pkexec";
      } else if (by_pkexec->exit_code == 126 || by_pkexec->exit_code == 127) {
        // pkexec exits with 126 when the dialog is dismissed and 127 when authorization is not
        // obtained. Both become the exact text "cancelled", which the launch flow compares against
        // to choose its message.
        root_step = "cancelled";
      } else {
        log = output_tail(*by_pkexec, 25);
        // An exit code of 2 reads "pkexec (exit Some(2))"; an end without a code reads "pkexec
        // (exit None)".
        outcome = by_pkexec->exit_code ? fmt::format("pkexec (exit Some({}))", *by_pkexec->exit_code)
                                       : std::string("pkexec (exit None)");
      }
    }
    if (root_step.is_null()) root_step = outcome;
    base::log("[host-setup] root step: {}", root_step.dump());
  }
  // Runs whatever became of the root step, since the user's items need no password. If bash cannot
  // be started the log just lacks this part.
  if (auto user = run_program({timing.bash, script->string(), "apply-user"})) {
    log += "\n" + output_tail(*user, 25);
  }
  json after = answer_of(host_check());
  auto still = missing_items(after, root_items());
  for (auto& id : missing_items(after, user_items())) still.push_back(std::move(id));
  const auto h264_after = missing_items(after, {"h264"});
  // A restart is asked for only when h264 was missing before and is no longer listed after; a
  // computer that had it from the start gets false.
  const bool video = std::find(needed.begin(), needed.end(), "h264") != needed.end() && h264_after.empty();
  return json{{"after", std::move(after)}, {"fixed_needed_root", needed}, {"log", log},
              {"ok", still.empty()},       {"restart_for_video", video},   {"root_step", root_step},
              {"still_missing", still}};
}

// Nothing is returned: results reach the user as toasts and the log. It may block for as long as
// the password dialog stays open, so it must not run on a thread that serves the interface.
void HostPreparation::host_setup_launch_flow(const shell::AppHandle& app) const {
  const Options& timing = options_;
  const auto checked = host_check();
  // A check that failed becomes an empty report, both lists come out empty, and the flow ends
  // below without writing the marker, so the next launch tries again.
  const json report = checked ? *checked : json::object();
  const auto root = missing_items(report, root_items());
  const auto user = missing_items(report, user_items());
  base::log("[host-setup] check: needs root for [{}], user step for [{}]", joined(root), joined(user));
  if (root.empty() && user.empty()) return;
  if (timing.check_only) return;
  const auto dir = private_host_setup_dir();
  if (!dir) return;  // the check could not have run either
  // The version is part of the name, so a new version finds no marker and may ask once more.
  const fs::path marker = *dir / ("asked-" + timing.version);
  std::error_code error;
  // The overload with an error code does not throw; if the marker cannot be looked up it counts as
  // absent.
  if (!root.empty() && fs::exists(marker, error)) {
    // The marker holds back only the password question. Missing user items are still put right at
    // each launch, without a toast.
    if (!user.empty()) {
      if (auto script = host_setup_script_path()) (void)run_program({timing.bash, script->string(), "apply-user"});
    }
    return;
  }
  (void)base::write_file_atomic(marker, "1", 0644);
  // The marker is already written at this point, so a dismissed dialog or a failed set-up does not
  // bring the question back at the next launch of the same version.
  if (!root.empty()) {
    toast(app,
          fmt::format("Tessaren is finishing setting up this computer ({}). It asks for your password once.",
                      human_items(root)),
          9000);
  }
  const auto applied = host_apply(app);
  // A set-up that did not run reports nothing fixed and nothing named as missing.
  const json result = applied ? *applied : json::object();
  std::string message;
  // The case with the restart has to be tested before the plain success, which would match it too.
  if (result.value("ok", false) && result.value("restart_for_video", false)) {
    message = "This computer is set up for Tessaren. Videos play after Tessaren restarts.";
  } else if (result.value("ok", false)) {
    message = "This computer is set up for Tessaren.";
  } else if (result.contains("root_step") && result["root_step"] == "cancelled") {
    message = "Setup was skipped. Tessaren Doctor can finish it any time.";
  } else {
    std::vector<std::string> still;
    if (result.contains("still_missing") && result["still_missing"].is_array()) {
      for (const auto& id : result["still_missing"]) {
        // Copied out as plain text ids, because human_items takes strings and not JSON values.
        if (id.is_string()) still.push_back(id.get<std::string>());
      }
    }
    message = fmt::format("Some setup did not finish ({}). Tessaren Doctor shows what and can retry.", human_items(still));
  }
  toast(app, message, 8000);
}

// Returns at once. The task captures this object by pointer and the shell handle by value, so the
// object has to outlive both the delay and the flow.
void HostPreparation::start_host_setup(const shell::AppHandle& app) const {
  base::spawn_task("host-setup", [this, app]() -> boost::asio::awaitable<void> {
    const auto delay = options_.launch_delay;
    // Sleeping on the injected clock lets a test pass the delay without real waiting.
    co_await boundaries_.clock.sleep_for(delay);
    // The check and the root step run programs that take their time (pkexec waits for the user).
    auto flow = base::post_blocking("host-setup", [this, app] { host_setup_launch_flow(app); });
    // Awaiting keeps the task alive until the flow has ended.
    co_await std::move(flow);
  });
}

}  // namespace td::desktop::parts
