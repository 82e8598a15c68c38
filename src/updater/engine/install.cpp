/*
 * Installs a downloaded Linux update and records its checksum. linux_install picks the way: an
 * AppImage is replaced in place, and any other kind goes to install_package, which runs a package
 * manager command through sudo -n and turns to pkexec when sudo cannot run or refuses. Other
 * package tools are waited for twice over, by scanning the process table before a sudo run and by
 * matching phrases in its output afterwards. Waits and the password prompt are announced to the
 * pages as update-install-progress events.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/json_file.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/utf8.h"
#include "updater/engine/engine.h"

namespace td::updater {

namespace fs = std::filesystem;

namespace {

using json = nlohmann::json;

constexpr int kLockTries = 30;

std::string exit_text(const base::ChildResult& result) {
  return result.exit_code ? fmt::format("Some({})", *result.exit_code) : std::string("None");
}

void emit_phase(const shell::AppHandle& app, json payload) { app->emit("update-install-progress", payload); }

// Replaces the file named by $APPIMAGE, which the AppImage runtime sets to the path it was started
// from. The installer is copied, not moved, because linux_install reads it again afterwards for
// the checksum.
std::expected<void, std::string> install_appimage(const fs::path& installer) {
  const char* target_env = std::getenv("APPIMAGE");
  if (target_env == nullptr || !base::is_valid_utf8(target_env)) return std::unexpected(std::string("this AppImage did not say where it lives ($APPIMAGE)"));
  const std::string target = target_env;
  const std::string source = base::utf8_lossy(installer.string());
  // The copy lands beside the target, so the rename stays on one file system and swaps the file in
  // one step; from a temp folder it could fail across devices. Target /opt/a.AppImage and process
  // 812 give /opt/a.AppImage.new-812.
  const std::string temporary = fmt::format("{}.new-{}", target, ::getpid());
  std::error_code error;
  fs::copy_file(installer, temporary, fs::copy_options::overwrite_existing, error);
  if (error) {
    fs::remove(temporary, error);
    return std::unexpected(fmt::format("The new AppImage could not be written next to {} ({}). Replace that file with {} yourself.",
                                       target, error.message(), source));
  }
  ::chmod(temporary.c_str(), 0755);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // errno is read before the cleanup, since fs::remove may overwrite it.
    const std::string why = base::system_error_text(errno);
    fs::remove(temporary, error);
    return std::unexpected(
        fmt::format("The new AppImage could not replace {} ({}). Replace that file with {} yourself.", target, why, source));
  }
  base::log("[updater] linux: AppImage replaced in place at {}", target);
  return {};
}

}  // namespace

// Blocks its caller through all waits and runs. The loop ends in a return or with to_pkexec set,
// so a package manager that fails under sudo never leads to a password prompt.
std::expected<void, std::string> Updater::install_package(const shell::AppHandle& app, const fs::path& installer) {
  const InstallHost* host = &boundaries_.host;
  const Options& timing = options_;
  const std::string path = base::utf8_lossy(installer.string());
  const auto argv = linux_pkg_install_argv(host->kind(), path, host->exists("/usr/bin/dnf"));
  if (!argv) return std::unexpected(std::string("This copy of Tessaren was not installed from a package, so it cannot update itself."));
  // Drops the four leading env words, so the user is shown a command such as sudo /usr/bin/dnf
  // install -y /tmp/a.rpm. The 4 must match the prefix that linux_pkg_install_argv builds.
  std::vector<std::string> tool(argv->begin() + 4, argv->end());
  const std::string manual = "sudo " + fmt::format("{}", fmt::join(tool, " "));
  base::log("[updater] linux: installing {} as root: sudo -n first", path);
  int lock_waits = 0;
  int attempt = 0;
  bool to_pkexec = false;
  while (!to_pkexec) {
    ++attempt;
    // Polls at most 30 times and then goes on regardless; a lock that is still held shows up in
    // the output and is handled after the run.
    for (int round = 0; round < kLockTries; ++round) {
      const auto others = other_pkg_tools(host->proc);
      if (others.empty()) break;
      if (round == 0) base::log("[updater] linux: waiting for {} to finish before installing", fmt::join(others, ", "));
      emit_phase(app, {{"phase", "waiting-lock"}});
      boundaries_.clock.block_for(timing.lock_wait);
    }
    // With -n sudo fails instead of prompting, so a missing password leads on to pkexec rather
    // than to a hang.
    std::vector<std::string> command{host->sudo, "-n"};
    command.insert(command.end(), argv->begin(), argv->end());
    auto ran = host->run(command, std::nullopt);
    if (!ran) {
      base::log("[updater] linux: sudo -n could not run ({}); asking through pkexec", ran.error());
      to_pkexec = true;
      break;
    }
    if (ran->success()) {
      base::log("[updater] linux: installed through sudo -n");
      return {};
    }
    if (sudo_refused(base::to_lower(base::utf8_lossy(ran->err)))) {
      base::log("[updater] linux: sudo -n needs a password (exit {}: {}); asking through pkexec", exit_text(*ran),
                install_output_summary(*ran));
      to_pkexec = true;
      break;
    }
    const std::string output = base::to_lower(base::utf8_lossy(ran->out) + base::utf8_lossy(ran->err));
    // Both reasons to wait share one counter. A held lock may use all 30 waits, while the vaguer
    // rpm failure stops counting as a lock at 6: after 6 waits on a held lock it is handled as an
    // ordinary failure.
    const bool wait = (pkg_lock_busy(output) && lock_waits < kLockTries) ||
                      (output.find("rpm transaction failed") != std::string::npos && lock_waits < 6);
    if (wait) {
      ++lock_waits;
      base::log("[updater] linux: another program is installing software (package lock held: {}); waiting 10 s ({}/{})",
                install_output_summary(*ran), lock_waits, kLockTries);
      emit_phase(app, {{"phase", "waiting-lock"}, {"try", lock_waits}, {"of", kLockTries}});
      boundaries_.clock.block_for(timing.lock_wait);
      // The loop head turns this into 1, so a failure after a lock wait still gets its one retry.
      attempt = 0;
      continue;
    }
    base::log("[updater] linux: sudo -n ran but the install failed (exit {}: {}){}", exit_text(*ran),
              install_output_summary(*ran), attempt == 1 ? "; trying once more in 5 s" : "");
    if (attempt == 1) {
      boundaries_.clock.block_for(timing.retry_pause);
      continue;
    }
    // Below 30 waits the failure is reported as the package manager's own. At 30 the other program
    // is blamed; 30 waits of the 10 s named in the log line make the 5 minutes.
    if (lock_waits < kLockTries) {
      return std::unexpected(fmt::format("The install failed ({}). Nothing was restarted. Click again in a minute, or run: {}",
                                         install_output_summary(*ran), manual));
    }
    return std::unexpected(fmt::format(
        "Another program kept installing software for 5 minutes (the system updater, most likely). Nothing was "
        "restarted. Click again when it is done, or run: {}",
        manual));
  }
  if (!host->exists(host->pkexec)) {
    return std::unexpected(fmt::format("Installing needs your password and pkexec is not installed. Run: {}", manual));
  }
  emit_phase(app, {{"phase", "authorize"}});
  // The env prefix goes along because pkexec starts commands with a minimal environment, so
  // variables set in this process would not reach the package manager.
  std::vector<std::string> command{host->pkexec};
  command.insert(command.end(), argv->begin(), argv->end());
  auto ran = host->run(command, timing.pkexec_limit);
  if (!ran) return std::unexpected(fmt::format("pkexec could not run ({}). Run: {}", ran.error(), manual));
  if (ran->timed_out) {
    return std::unexpected(fmt::format("No answer to the password prompt in 15 minutes, so nothing changed. Run: {}", manual));
  }
  if (ran->success()) {
    base::log("[updater] linux: installed through pkexec");
    return {};
  }
  // pkexec itself returns 126 when the dialog is dismissed and 127 when authorization fails. An
  // empty exit_code equals neither and takes the path below.
  if (ran->exit_code == 126 || ran->exit_code == 127) {
    base::log("[updater] linux: pkexec was cancelled or refused (exit {})", exit_text(*ran));
    return std::unexpected(fmt::format("The password prompt was cancelled, so nothing changed. Click again, or run: {}", manual));
  }
  base::log("[updater] linux: install failed (exit {}): {}", exit_text(*ran), install_output_summary(*ran));
  return std::unexpected(
      fmt::format("The install failed ({}). Nothing was restarted. Run: {}", install_output_summary(*ran), manual));
}

std::optional<std::vector<std::string>> linux_pkg_install_argv(LinuxKind kind, const std::string& path,
                                                                bool dnf_present) {
  std::vector<std::string> argv{"/usr/bin/env", "DEBIAN_FRONTEND=noninteractive", "NEEDRESTART_SUSPEND=1",
                                "NEEDRESTART_MODE=l"};
  switch (kind) {
    case LinuxKind::Deb: argv.insert(argv.end(), {"/usr/bin/apt-get", "install", "-y", "--allow-downgrades", path}); break;
    case LinuxKind::Rpm:
      if (dnf_present) {
        argv.insert(argv.end(), {"/usr/bin/dnf", "install", "-y", path});
      } else {
        // Plain -U refuses a package of the same or an older version; the two flags permit both.
        // rpm does not fetch missing dependencies, which dnf does.
        argv.insert(argv.end(), {"/usr/bin/rpm", "-U", "--replacepkgs", "--oldpackage", path});
      }
      break;
    case LinuxKind::AppImage:
    case LinuxKind::Unknown: return std::nullopt;
  }
  return argv;
}

bool pkg_lock_busy(std::string_view text) {
  const std::string lower = base::to_lower(text);
  for (std::string_view phrase : {"can't create transaction lock", "could not get lock",
                                  "unable to acquire the dpkg frontend lock", "rpm transaction lock",
                                  "another transaction is in progress", "system management is locked",
                                  "waiting for process with pid"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

bool sudo_refused(std::string_view text) {
  const std::string lower = base::to_lower(text);
  for (std::string_view phrase :
       {"password is required", "a terminal is required", "not allowed to execute", "may not run sudo", "not in the sudoers"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Returns entries such as "apt-get (812)". An unreadable folder gives an empty list, which
// install_package takes as nothing to wait for.
std::vector<std::string> other_pkg_tools(const fs::path& proc) {
  std::vector<std::string> found;
  std::error_code error;
  fs::directory_iterator it(proc, error);
  if (error) return found;
  const std::string own = std::to_string(::getpid());
  for (const auto& entry : it) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == own) continue;
    auto stat = base::read_text_file(entry.path() / "stat");
    if (!stat) continue;
    // A process name may itself hold spaces and parentheses, so it is cut from the first " (" to
    // the last ") ". In "812 (apt-get) S 1" open is 3 and close is 12, which gives the 7
    // characters from index 5, with the state letter at index 14.
    const auto open = stat->find(" (");
    const auto close = stat->rfind(") ");
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string name = stat->substr(open + 2, close - open - 2);
    const char state = close + 2 < stat->size() ? (*stat)[close + 2] : 'S';
    std::string cmdline = base::read_text_file(entry.path() / "cmdline").value_or("");
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    // This helper sits waiting for shutdown, yet its process name is cut to the same
    // unattended-upgr as the real upgrader, so only the command line tells them apart.
    if (base::utf8_lossy(cmdline).find("unattended-upgrade-shutdown") != std::string::npos) continue;
    // Linux keeps 15 characters of a process name, hence unattended-upgr here and dnf5daemon-serv
    // below.
    static const std::vector<std::string> always{"apt", "apt-get", "dpkg", "dnf", "dnf5", "rpm", "zypper",
                                                 "unattended-upgr"};
    // The two daemons stay resident while idle, so they count only when running (R) or in
    // uninterruptible sleep (D); counting state S would hold up the install for nothing.
    const bool counts = std::find(always.begin(), always.end(), name) != always.end() ||
                        ((name == "packagekitd" || name == "dnf5daemon-serv") && (state == 'R' || state == 'D'));
    if (counts) found.push_back(fmt::format("{} ({})", name, pid));
  }
  return found;
}

// Keeps the last three lines that are not blank, with stderr after stdout so that its lines win:
// a, b, c, d, e become "c | d | e". No output gives an empty string.
std::string install_output_summary(const base::ChildResult& result) {
  const std::string all = base::utf8_lossy(result.out) + base::utf8_lossy(result.err);
  std::vector<std::string_view> kept;
  for (auto line : base::split_lines(all)) {
    if (!base::trim(line).empty()) kept.push_back(line);
  }
  if (kept.size() > 3) kept.erase(kept.begin(), kept.end() - 3);
  return fmt::format("{}", fmt::join(kept, " | "));
}

std::expected<void, std::string> Updater::linux_install(const shell::AppHandle& app, const fs::path& installer) {
  const LinuxKind kind = this->kind();
  auto installed = kind == LinuxKind::AppImage ? install_appimage(installer) : install_package(app, installer);
  // From here on the package is in place, so a failure to read it back or to write the record does
  // not turn the result into an error.
  if (!installed) return installed;
  auto bytes = base::read_text_file(installer);
  if (!bytes) return {};
  const std::string sha = base::sha256_hex(*bytes);
  const std::string record = fmt::format(R"({{"installed_at":"{}","sha256":"{}"}})", rfc3339_now(boundaries_.clock), sha);
  std::error_code ignored;
  fs::create_directories(td_data_dir(), ignored);
  (void)base::write_file_atomic(td_data_dir() / "linux-installed-package.json", record, 0600);
  base::log("[updater] linux: installed package sha256 {} recorded", sha.substr(0, 12));
  return {};
}

// Only the three callables are set; sudo, pkexec and proc keep the defaults of the struct. A path
// that cannot be examined counts as absent.
InstallHost system_install_host() {
  return InstallHost{
      .kind = linux_install_kind,
      .run = [](const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> limit)
          -> std::expected<base::ChildResult, std::string> {
        return base::run(base::ChildLaunch{.argv = argv}, limit);
      },
      .exists = [](const fs::path& path) {
        std::error_code error;
        return fs::exists(path, error);
      },
  };
}

}  // namespace td::updater
