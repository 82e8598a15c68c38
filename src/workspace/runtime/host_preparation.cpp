#include "workspace/runtime/host_preparation.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/debug_form.h"
#include "base/host_shim.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "helper/root_helper_script.h"
#include "workspace/exec/command_forms.h"
#include "workspace/image/image_source.h"
#include "workspace/exec/output_decoding.h"
#include "workspace/scripts.h"

namespace td::workspace {

namespace fs = std::filesystem;

namespace {

std::atomic<bool>& said_ready() {
  static std::atomic<bool> v{false};
  return v;
}

using base::trim;

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

bool valid_user_name(std::string_view name) {
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string parent_of(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string base_name_of(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::expected<std::string, std::string> user_name() {
  if (const char* user = std::getenv("USER"); user && *user && base::utf8_lossy(user) == user) return std::string(user);
  base::ChildLaunch launch;
  launch.argv = {"id", "-un"};
  launch.stderr_mode = base::OutputMode::inherit;
  auto result = base::run(launch);
  if (!result) return std::unexpected(std::string("cannot tell which user is running Tessaren"));
  return std::string(trim(base::utf8_lossy(result->out)));
}

// A fresh private folder: made by mkdtemp, and checked to be ours and closed to others.
std::expected<fs::path, std::string> make_staging_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = fmt::format("{}/velk-tessaren-prep-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(base::system_error_text(errno));
  struct stat st {};
  if (::lstat(pattern.c_str(), &st) != 0) return std::unexpected(base::system_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700) {
    std::error_code ec;
    fs::remove_all(pattern, ec);
    return std::unexpected(fmt::format("{} is not a private folder of this user", pattern));
  }
  return fs::path(pattern);
}

std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(base::system_error_text(errno));
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(base::system_error_text(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(base::system_error_text(errno));
  return {};
}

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

std::optional<std::string> installed_helper_version() {
  base::ChildLaunch launch = base::host::wsl_std_command();
  launch.argv.push_back("--helper-version");
  auto result = base::run(launch);
  if (!result || result->exit_code != 0) return std::nullopt;
  return std::string(trim(base::utf8_lossy(result->out)));
}

bool have(std::string_view name) {
  base::ChildLaunch launch;
  launch.argv = {"sh", "-c", fmt::format("command -v {} >/dev/null 2>&1", base::shell_quote(name))};
  launch.stdout_mode = base::OutputMode::inherit;
  launch.stderr_mode = base::OutputMode::inherit;
  auto result = base::run(launch);
  return result && result->exit_code == 0;
}

std::string helper_path() { return base::host::linux_helper_path(); }

std::vector<std::string> host_prep_args(std::string_view user, std::string_view staged_helper, std::string_view helper,
                                        std::string_view helper_sha256, const fs::path& sudoers_path) {
  const std::string dir = parent_of(helper);
  const std::string legacy = (dir == "/" ? std::string("/") : dir + "/") + "tessaren-wsl";
  return {std::string(helper), std::string(staged_helper), std::string(user), legacy, dir,
          base_name_of(helper), sudoers_path.native(), std::string(helper_sha256)};
}

std::expected<void, std::string> ensure_host_ready(const HostPrepSink& sink, const HostPrepOptions& options,
                                                   std::stop_token stop) {
  const std::string want = expected_helper_version();
  const std::string path = helper_path();
  auto answer = installed_helper_version();
  if (answer == want && have("machinectl") && have("systemd-nspawn")) {
    if (!said_ready().exchange(true)) {
      sink("=== This computer: systemd-nspawn runs the workspace ===");
      sink(fmt::format("  ✓ workspace helper {} ready (sudo -n {})", want, path));
    }
    return {};
  }
  sink("=== This computer: systemd-nspawn runs the workspace ===");
  if (!answer) sink("  → workspace helper not installed (or not allowed for this user): installing it");
  else sink(fmt::format("  → workspace helper is version {}, this build needs {}: updating it", *answer, want));

  if (!have(options.privilege_runner)) {
    return std::unexpected(fmt::format(
        "Tessaren needs root once to set up its workspace container, and pkexec is not installed. Install the .deb or "
        ".rpm package (it sets this up), or run: sudo install -m 0755 <helper> {} and add a sudoers rule.",
        path));
  }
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
    ~RemoveStaging() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_staging{*staging};
  const fs::path staged = *staging / "tessaren-workspace";
  const std::string_view program = helper::root_helper_script();
  if (auto w = write_new_file(staged, program); !w) return std::unexpected(fmt::format("write helper: {}", w.error()));

  sink("  → asking for permission once (pkexec): install systemd-container if needed, the workspace helper, and a "
       "sudoers rule for it");
  base::ChildLaunch launch;
  launch.argv = {options.privilege_runner, "/bin/sh", "-s", "--"};
  for (auto& value : host_prep_args(*user, staged.native(), path, sha256_hex(program), options.sudoers_path)) {
    launch.argv.push_back(std::move(value));
  }
  launch.stdin_data = std::string(host_prep_script());
  auto child = base::Child::spawn(launch);
  if (!child) return std::unexpected(fmt::format("pkexec: {}", child.error()));
  std::expected<base::ChildResult, std::string> result;
  {
    std::stop_callback cancel(stop, [&child] { child->cancel(); });
    PromptTicker ticker(sink, options.prompt_tick);
    result = child->wait();
  }
  if (!result) return std::unexpected(fmt::format("pkexec: {}", result.error()));

  log_lines(sink, base::utf8_lossy(result->out));
  log_lines(sink, base::utf8_lossy(result->err));

  if (result->exit_code == 0 && result->out.find("HOST_PREP_OK") != std::string::npos) {
    auto now = installed_helper_version();
    if (now == want) {
      sink(fmt::format("  ✓ workspace helper {} installed", want));
      return {};
    }
    return std::unexpected(fmt::format("helper installed but `sudo -n {}` still fails ({})", path,
                                       base::debug_form(now)));
  }
  return std::unexpected(fmt::format("host setup through pkexec failed (exit {}); the workspace cannot start without it",
                                     base::debug_form(result->exit_code)));
}

void reset_host_ready_said() { said_ready().store(false); }

}  // namespace td::workspace
