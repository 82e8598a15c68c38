/*
 * Gets this computer ready to run the workspace by comparing the installed root helper with the
 * one the program carries and, where needed, installing it with a shell script run as root.
 * ensure_host_ready chooses the road: nothing to do, advice about the package, a direct run as
 * root, or a run through the administrator prompt. write_helper_files prepares the same work for a
 * user who runs the root step by hand, and both roads build the script's arguments with
 * host_prep_args. User name, helper path and scratch host are checked before they reach the
 * script.
 */
#include "workspace/runtime/host_preparation.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/build_info.h"
#include "base/debug_form.h"
#include "base/dirs.h"
#include "base/host_shim.h"
#include "base/sha256.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "helper/root_helper_script.h"
#include "core/workspace/exec/command_forms.h"
#include "workspace/image/image_source.h"
#include "core/workspace/exec/output_decoding.h"
#include "workspace/runtime/scripts.h"

namespace td::workspace {

namespace fs = std::filesystem;

namespace {

std::atomic<bool>& said_ready() {
  // This computer is prepared once per process, so its ready lines are said once.
  static std::atomic<bool> v{false};
  return v;
}

using base::trim;

using base::sha256_hex;

bool valid_user_name(std::string_view name) { return sudoers_user_name_ok(name); }

// Works on the text alone, without touching the disk: "/usr/lib/x" gives "/usr/lib", "/x" gives
// "/" and a bare "x" gives ".".
std::string parent_of(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The counterpart of parent_of: "/usr/lib/x" gives "x", and a path that ends in a slash gives an
// empty name.
std::string base_name_of(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The user the rule is for: the account of this process's real uid. Never the environment
// (USER, LOGNAME): whatever starts the program may set it, and the name goes into a sudoers rule.
std::expected<std::string, std::string> user_name() {
  const uid_t uid = ::getuid();
  // sysconf returns -1 when the system names no size; 16384 bytes are the start then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  struct passwd entry {};
  struct passwd* found = nullptr;
  int error = 0;
  // ERANGE means that the buffer was too small, so it doubles until it has reached 1 MiB: from
  // 16384 bytes that is six doublings at most. Other errors leave the loop at once.
  while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // A uid without an account gives error 0 and a null `found`, so the error code alone would not
  // catch it.
  if (error != 0 || found == nullptr || found->pw_name == nullptr) {
    return std::unexpected(std::string("cannot tell which user is running Tessaren"));
  }
  // pw_name points into `buffer`, so the name is copied out before the buffer goes.
  return std::string(found->pw_name);
}

// A fresh private folder: made by mkdtemp, and checked to be ours and closed to others.
std::expected<fs::path, std::string> make_staging_dir() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards. An empty
  // TMPDIR counts as unset.
  std::string pattern = fmt::format("{}/velk-tessaren-prep-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(base::system_error_text(errno));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link standing at this name fails the folder check
  // below.
  if (::lstat(pattern.c_str(), &st) != 0) return std::unexpected(base::system_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700) {
    std::error_code ec;
    fs::remove_all(pattern, ec);
    return std::unexpected(fmt::format("{} is not a private folder of this user", pattern));
  }
  return fs::path(pattern);
}

std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes the open fail when anything already stands at the name, even a dangling symbolic
  // link, so the bytes land in a file created here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(base::system_error_text(errno));
  // write may take only part of the bytes, so the loop goes on from `done`; an interrupted call is
  // simply repeated.
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(fd);
      return std::unexpected(base::system_error_text(err));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(base::system_error_text(errno));
  return {};
}

// Passes each non-blank line to the sink with an indent of four spaces, without a trailing
// carriage return. A last line without a newline is passed on as well.
void log_lines(const HostPrepSink& sink, std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!trim(line).empty()) sink(fmt::format("    {}", line));
    start = nl + 1;
  }
}

// Logs the waiting lines while the administrator prompt is open.
class PromptTicker {
 public:
  // The sink is captured by reference and must outlive the ticker. The count goes up before it is
  // used, so a tick of 5 s would announce 5s, 10s, 15s.
  PromptTicker(const HostPrepSink& sink, std::chrono::milliseconds tick)
      : ticker_(tick, [&sink, tick, n = std::uint64_t{0}]() mutable {
          auto shown = std::chrono::duration_cast<std::chrono::seconds>(tick * ++n).count();
          sink(fmt::format("  … waiting for you to approve the system prompt (your password), {}s", shown));
        }) {}

 private:
  base::Ticker ticker_;
};

}  // namespace

std::string expected_helper_version() { return std::to_string(helper::root_helper_version()); }

// A failed launch and a non-zero exit both give nullopt, so the result alone does not tell a
// missing helper from one this user may not run. ensure_host_ready looks for the file itself when
// it has to tell them apart.
std::optional<std::string> installed_helper_version() {
  base::ChildLaunch launch = base::host::wsl_std_command();
  launch.argv.push_back("--helper-version");
  auto result = base::run(launch);
  if (!result || result->exit_code != 0) return std::nullopt;
  return std::string(trim(base::utf8_lossy(result->out)));
}

// The name is quoted because it becomes part of a shell text. The streams can be inherited without
// noise, since the shell sends the lookup's output to /dev/null.
bool have(std::string_view name) {
  base::ChildLaunch launch;
  launch.argv = {"sh", "-c", fmt::format("command -v {} >/dev/null 2>&1", base::shell_quote(name))};
  launch.stdout_mode = base::OutputMode::inherit;
  launch.stderr_mode = base::OutputMode::inherit;
  auto result = base::run(launch);
  return result && result->exit_code == 0;
}

std::string helper_path() { return base::host::linux_helper_path(); }

// The order is a contract with the preparation script, which receives these eight values by
// position after `sh -s --`. Changing it here means changing the script as well.
std::vector<std::string> host_prep_args(std::string_view user, std::string_view staged_helper, std::string_view helper,
                                        std::string_view helper_sha256, const fs::path& sudoers_path) {
  const std::string dir = parent_of(helper);
  // A helper at "/usr/lib/x" gives "/usr/lib/tessaren-wsl"; the case for "/" avoids a doubled
  // slash.
  const std::string legacy = (dir == "/" ? std::string("/") : dir + "/") + "tessaren-wsl";
  return {std::string(helper), std::string(staged_helper), std::string(user), legacy, dir,
          base_name_of(helper), sudoers_path.native(), std::string(helper_sha256)};
}

namespace {

constexpr std::string_view kPrepWhat =
    "install systemd-container if needed, the workspace helper, and a sudoers rule for it";

// The presence of one of these variables is enough, even with an empty value. scratch_host uses
// this to refuse its variable when the program was started through either tool.
bool through_sudo_or_pkexec() {
  for (const char* name : {"SUDO_UID", "SUDO_USER", "SUDO_COMMAND", "PKEXEC_UID"}) {
    if (std::getenv(name) != nullptr) return true;
  }
  return false;
}

// Whether the path, with the symbolic links of its existing part followed, lies below the root.
bool inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const std::string p = resolved.native();
  const std::string r = root.native();
  // The slash test keeps out siblings that share a prefix: for the root /srv/a, /srv/ab/x is
  // refused and /srv/a/x accepted. The size test demands at least one character below the root,
  // and it comes first so that the index stays in range.
  return p.size() > r.size() + 1 && p.starts_with(r) && p[r.size()] == '/';
}

// Where a preparation run directly as root may write: the rule's path, after the helper path was
// checked. No prompt stands between the program and the host's folders then, so a helper path
// named by the environment is prepared only inside a scratch host.
std::expected<fs::path, std::string> direct_sudoers_path(const std::string& helper, const HostPrepOptions& options) {
  auto scratch = scratch_host();
  if (!scratch) return std::unexpected(scratch.error());
  if (*scratch) {
    if (!inside(helper, **scratch)) {
      return std::unexpected(
          fmt::format("the workspace helper path {} is outside the scratch host {}; nothing installed",
                      base::debug_form(helper), base::debug_form((*scratch)->native())));
    }
    // Only the rule's file name is kept, so the rule lands below the scratch host: for /srv/h,
    // /etc/sudoers.d/x becomes /srv/h/etc/sudoers.d/x.
    return **scratch / "etc" / "sudoers.d" / options.sudoers_path.filename();
  }
  if (helper != base::host::kHelperPath && helper != base::host::kLegacyHelperPath) {
    return std::unexpected(fmt::format(
        "Tessaren runs as root and installs its workspace helper without a prompt only at {}, not at {} "
        "(TESSAREN_WSL_HELPER); nothing installed",
        base::host::kHelperPath, base::debug_form(helper)));
  }
  return options.sudoers_path;
}

// Stages the carried helper in a private folder and runs the preparation script through the
// administrator prompt, or directly when already root, narrating as it goes.
std::expected<void, std::string> run_preparation(const HostPrepSink& sink, const HostPrepOptions& options,
                                                 std::stop_token stop, const std::string& path,
                                                 const fs::path& sudoers) {
  const std::string want = expected_helper_version();
  const bool prompt = !options.as_root;
  const std::string how = prompt ? "through pkexec" : "as root";
  auto user = user_name();
  if (!user) return std::unexpected(user.error());
  // An empty name would only fail later, in the rule's check, after the prompt.
  if (user->empty()) return std::unexpected(std::string("cannot tell which user is running Tessaren"));
  if (!valid_user_name(*user)) return std::unexpected(fmt::format("unexpected user name {}", base::debug_form(*user)));

  auto staging = make_staging_dir();
  if (!staging) return std::unexpected(fmt::format("temp dir: {}", staging.error()));
  // The private folder goes on every road out, failures included.
  struct RemoveStaging {
    fs::path dir;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    ~RemoveStaging() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_staging{*staging};
  const fs::path staged = *staging / "tessaren-workspace";
  const std::string_view program = helper::root_helper_script();
  if (auto w = write_new_file(staged, program); !w) return std::unexpected(fmt::format("write helper: {}", w.error()));

  if (prompt) sink(fmt::format("  → asking for permission once (pkexec): {}", kPrepWhat));
  else sink(fmt::format("  → running as root, so no permission prompt: {}", kPrepWhat));
  base::ChildLaunch launch;
  if (prompt) launch.argv.push_back(options.privilege_runner);
  // -s makes the shell read the script from standard input, and -- ends its options, so the values
  // that follow become the script's parameters even if one starts with a dash.
  for (const char* word : {"/bin/sh", "-s", "--"}) launch.argv.emplace_back(word);
  // The hash is taken from the carried bytes, not from the staged file, so it shows whether that
  // file was changed before root reads it.
  for (auto& value : host_prep_args(*user, staged.native(), path, sha256_hex(program), sudoers)) {
    launch.argv.push_back(std::move(value));
  }
  launch.stdin_data = std::string(host_prep_script());
  const std::string runner = prompt ? "pkexec" : "host setup";
  auto child = base::Child::spawn(launch);
  if (!child) return std::unexpected(fmt::format("{}: {}", runner, child.error()));
  std::expected<base::ChildResult, std::string> result;
  {
    // The inner scope ends the callback before the result is used, and its destructor waits for a
    // cancel still running on another thread, so `child` is not touched later. If the stop was
    // requested earlier, the callback runs right here and cancels the child before the wait.
    std::stop_callback cancel(stop, [&child] { child->cancel(); });
    std::optional<PromptTicker> ticker;
    if (prompt) ticker.emplace(sink, options.prompt_tick);
    result = child->wait();
  }
  if (!result) return std::unexpected(fmt::format("{}: {}", runner, result.error()));

  // Both streams are logged before the result is judged, so a failed run also shows what the
  // script said.
  log_lines(sink, base::utf8_lossy(result->out));
  log_lines(sink, base::utf8_lossy(result->err));

  // Exit code 0 is not enough: the script must have printed its marker, and the helper must then
  // answer with the wanted version. An empty answer does not equal `want`, so a helper that this
  // user cannot run still ends in an error.
  if (result->exit_code == 0 && result->out.find("HOST_PREP_OK") != std::string::npos) {
    auto now = installed_helper_version();
    if (now == want) {
      sink(fmt::format("  ✓ workspace helper {} installed", want));
      return {};
    }
    return std::unexpected(fmt::format("helper installed but `sudo -n {}` still fails ({})", path,
                                       base::debug_form(now)));
  }
  return std::unexpected(fmt::format("host setup {} failed (exit {}); the workspace cannot start without it", how,
                                     base::debug_form(result->exit_code)));
}

// When the link cannot be read, the bare program name stands in, which leaves the lookup to the
// shell's PATH in the printed command.
std::string self_path() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("velk-tessaren") : exe.native();
}

}  // namespace

// Both ids must be 0: a real uid of 1000 with an effective uid of 0 does not count as root.
bool process_is_root() { return ::getuid() == 0 && ::geteuid() == 0; }

// Admits only characters without a special meaning in a sudoers rule, which rules out spaces,
// commas, %, # and !. ALL is refused because sudoers reads it as everyone, and a leading dash
// because a command could take it for an option.
bool sudoers_user_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 32 || name.front() == '-' || name == "ALL") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// With version 1.2.3 and revision 1, an x86-64 build gives Velk.Tessaren_1.2.3-1_amd64.deb.
std::string package_file_name() {
#if defined(__x86_64__)
  constexpr std::string_view arch = "amd64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "arm64";
#else
#error "no Debian architecture name for this target"
#endif
  return fmt::format("Velk.Tessaren_{}-{}_{}.deb", base::build_info().version, TD_PACKAGE_REVISION, arch);
}

std::optional<std::string> packaged_helper_path() {
  std::string exe = self_path();
  // A package upgrade replaces the file under a running program.
  while (exe.ends_with(" (deleted)")) exe.resize(exe.size() - std::string_view(" (deleted)").size());
  // Only the program at the package's own path counts as packaged; a copy run from elsewhere gives
  // nullopt.
  if (exe != kPackagedProgram) return std::nullopt;
  return std::string(base::host::kHelperPath);
}

// An unset variable gives an empty optional, and an accepted one gives the folder. A variable that
// is set but unacceptable is an error and never treated as unset, since the caller would then go
// on to write to the real host.
std::expected<std::optional<fs::path>, std::string> scratch_host() {
  const char* value = std::getenv("TESSAREN_SCRATCH_HOST");
  if (value == nullptr) return std::optional<fs::path>{};
  const std::string p = value;
  if (through_sudo_or_pkexec()) return std::unexpected(std::string("TESSAREN_SCRATCH_HOST is refused through sudo or pkexec"));
  if (!process_is_root()) return std::unexpected(std::string("TESSAREN_SCRATCH_HOST is only for root"));
  const bool control = std::any_of(p.begin(), p.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  if (!p.starts_with('/') || control) {
    return std::unexpected(fmt::format("scratch host {} is not an absolute path", base::debug_form(p)));
  }
  std::error_code ec;
  // Comparing with the canonical form refuses symbolic links, dot segments and doubled slashes:
  // /srv/a/../b resolves to /srv/b, which differs from the text given.
  const fs::path canonical = fs::canonical(p, ec);
  if (ec || canonical.native() != p) {
    return std::unexpected(fmt::format("scratch host {} is not an existing canonical path", base::debug_form(p)));
  }
  // A folder directly below the root is refused: /srv has one slash, /srv/t has two and passes.
  if (std::count(p.begin(), p.end(), '/') < 2 || p.ends_with('/')) {
    return std::unexpected(fmt::format("scratch host {} is a host folder", base::debug_form(p)));
  }
  struct stat st {};
  // The mask 022 picks the write bits of group and others: mode 0755 passes, while 0775 leaves 020
  // and fails.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    return std::unexpected(
        fmt::format("scratch host {} is not a folder of root's that only root may write", base::debug_form(p)));
  }
  struct stat marker {};
  const std::string marker_path = p + "/.tessaren-scratch-host";
  // The marker must be a regular file owned by root; as lstat does not follow links, a symbolic
  // link does not count.
  if (::lstat(marker_path.c_str(), &marker) != 0 || !S_ISREG(marker.st_mode) || marker.st_uid != 0) {
    return std::unexpected(fmt::format("scratch host {} has no .tessaren-scratch-host marker", base::debug_form(p)));
  }
  return std::optional<fs::path>(canonical);
}

// Both paths are quoted because the user pastes this line into a shell.
std::string write_helper_command() {
  return fmt::format("{} --write-helper {}", base::shell_quote(self_path()),
                     base::shell_quote((base::config_dir() / "host-setup").native()));
}

// Does the unprivileged half of run_preparation and returns the text with the sudo command for the
// rest. Nothing here runs as root on the user's behalf.
std::expected<std::string, std::string> write_helper_files(const fs::path& dir_text) {
  auto user = user_name();
  if (!user || user->empty()) return std::unexpected(std::string("cannot tell which user is running Tessaren"));
  if (!valid_user_name(*user)) return std::unexpected(fmt::format("unexpected user name {}", base::debug_form(*user)));
  // A scratch host (tests, as root) takes the rule as the direct preparation does.
  auto scratch = scratch_host();
  if (!scratch) return std::unexpected(scratch.error());
  const fs::path rule_name = HostPrepOptions{}.sudoers_path;
  const fs::path sudoers = *scratch ? **scratch / "etc" / "sudoers.d" / rule_name.filename() : rule_name;

  std::error_code ec;
  // The path is made absolute because the printed command may be run from another folder.
  const fs::path dir = fs::absolute(dir_text, ec).lexically_normal();
  if (ec) return std::unexpected(fmt::format("{}: {}", base::debug_form(dir_text.native()), ec.message()));
  // mkdir makes only the last folder, so its parent must exist. An existing entry is let through
  // to the check below, and its mode is not changed.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(
        fmt::format("cannot make {}: {}", base::debug_form(dir.native()), base::system_error_text(errno)));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("{} is not a folder of this user's (nor a symbolic link to one)",
                                       base::debug_form(dir.native())));
  }
  const std::string_view program = helper::root_helper_script();
  const fs::path staged = dir / "tessaren-workspace";
  const fs::path script = dir / "host-preparation.sh";
  // Fresh files each time: an earlier copy (or whatever stands at its name) is replaced, never
  // written through.
  const std::array<std::tuple<fs::path, std::string_view, mode_t>, 2> files = {
      std::tuple{staged, program, mode_t{0755}}, std::tuple{script, host_prep_script(), mode_t{0644}}};
  for (const auto& [path, text, mode] : files) {
    // The result of the removal is ignored: if something still stands at the name, write_new_file
    // fails on it.
    fs::remove(path, ec);
    if (auto w = write_new_file(path, text); !w) {
      return std::unexpected(fmt::format("write {}: {}", base::debug_form(path.native()), w.error()));
    }
    ::chmod(path.c_str(), mode);
  }
  const std::string path = helper_path();
  std::string command = "sudo sh -s --";
  // The command names the staged helper by its path, so the folder has to stay until the user has
  // run it; unlike the staging folder of run_preparation, it is not removed here.
  for (const auto& value : host_prep_args(*user, staged.native(), path, sha256_hex(program), sudoers)) {
    command += " " + base::shell_quote(value);
  }
  command += " < " + base::shell_quote(script.native());
  return fmt::format(
      "Wrote the workspace helper {} and its preparation script to {}.\n"
      "This command installs systemd-container when it is missing, the helper at {} and a sudoers rule that lets {} "
      "run it without a password (it installs the helper only when its SHA-256 is the one in the command):\n\n"
      "  {}\n\n"
      "Then click Retry in Tessaren.\n",
      expected_helper_version(), dir.native(), path, *user, command);
}

// Blocks until the host is ready or a road has failed; each error text tells the user what stands
// in the way. The sequence of the checks matters: readiness first, then the package, then root,
// and the prompt last.
std::expected<void, std::string> ensure_host_ready(const HostPrepSink& sink, const HostPrepOptions& options,
                                                   std::stop_token stop) {
  const std::string want = expected_helper_version();
  const std::string path = helper_path();
  auto answer = installed_helper_version();
  // The version must match exactly, so a helper newer than this build is replaced as well. The two
  // tools are checked too, because a matching helper says nothing about whether they are
  // installed.
  if (answer == want && have("machinectl") && have("systemd-nspawn")) {
    // exchange tests and sets in one step, so of several concurrent callers only one says the
    // lines.
    if (!said_ready().exchange(true)) {
      sink("=== This computer: systemd-nspawn runs the workspace ===");
      sink(fmt::format("  ✓ workspace helper {} ready (sudo -n {})", want, path));
    }
    return {};
  }
  sink("=== This computer: systemd-nspawn runs the workspace ===");
  if (!answer) sink("  → workspace helper not installed (or not allowed for this user): installing it");
  else sink(fmt::format("  → workspace helper is version {}, this build needs {}: updating it", *answer, want));

  // A helper that belongs to the package is left to the package: this branch returns advice on
  // each path and never starts run_preparation.
  if (options.packaged_helper && path == *options.packaged_helper) {
    std::error_code ec;
    // A file that exists but gives no answer points to missing permission, hence the advice about
    // the group. A missing file, another version or a missing tool leads to the advice to
    // reinstall.
    if (!answer && fs::exists(path, ec)) {
      auto user = user_name();
      // The name goes into a command the user will copy, so one that fails the check is replaced
      // by a placeholder.
      const std::string who = user && !user->empty() && valid_user_name(*user) ? *user : std::string("<user>");
      return std::unexpected(fmt::format(
          "Tessaren's package is installed, but {} is not yet allowed to run its workspace helper. An administrator "
          "adds you to the group {} (sudo adduser {} {}); then log out and back in, and click Retry.",
          who, kPackageGroup, who, kPackageGroup));
    }
    return std::unexpected(fmt::format(
        "Tessaren's package is installed, but its workspace helper or systemd-container is not in order (helper "
        "version {}, this build needs {}). Reinstall the Tessaren package (sudo apt install --reinstall ./{}), then "
        "click Retry.",
        answer ? *answer : std::string("missing"), want, package_file_name()));
  }
  // Root is handled before the search for pkexec, since a direct run needs no prompt and must not
  // fail for want of one.
  if (options.as_root) {
    auto sudoers = direct_sudoers_path(path, options);
    if (!sudoers) return std::unexpected(sudoers.error());
    return run_preparation(sink, options, stop, path, *sudoers);
  }
  // Checked before anything is staged, so a computer without the prompt program gets instructions
  // instead of a failed launch.
  if (!have(options.privilege_runner)) {
    return std::unexpected(fmt::format(
        "Tessaren needs root once to set up its workspace container, and pkexec is not installed. Install the "
        "Tessaren package (sudo apt install ./{}; it sets this up), or in a terminal run  {}  and then the sudo "
        "command it prints.",
        package_file_name(), write_helper_command()));
  }
  // On this road the scratch host is not consulted; the rule goes to the path in the options.
  return run_preparation(sink, options, stop, path, options.sudoers_path);
}

// Lets the next successful readiness check say its lines again.
void reset_host_ready_said() { said_ready().store(false); }

}  // namespace td::workspace
