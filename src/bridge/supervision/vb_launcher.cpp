// Starting the installed bridge app hidden, keeping its AppImage from unpacking into a RAM-backed
// /tmp, and finding its process in the process table.

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/json_file.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/workspace_cgroup.h"
#include "bridge/supervision/vb_linux.h"

namespace td::bridge::vb_linux {

namespace fs = std::filesystem;

namespace {

// The name the bridge app gives its own entry under ~/.config/autostart.
constexpr std::string_view kAutostartName = "dev.velk.bridge.desktop";
constexpr std::chrono::seconds kReapInterval{5};

// The lines without their line ends ("\r\n" too).
std::vector<std::string_view> lines_of(std::string_view text) {
  auto lines = base::split_lines(text);
  for (auto& line : lines) {
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return lines;
}

std::optional<std::string> read_whole(const fs::path& path) {
  auto text = base::read_text_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Waits for the started app on the run time, so it never lingers as a zombie; when this program
// ends first, the app runs on.
boost::asio::awaitable<void> reap_when_ended(std::shared_ptr<base::Child> child, base::Clock& clock) {
  struct LetRun {
    base::Child& child;
    bool ended = false;
    ~LetRun() {
      if (!ended) child.release();
    }
  } let_run{*child};
  while (!child->wait_exit(std::chrono::milliseconds(0))) co_await clock.sleep_for(kReapInterval);
  let_run.ended = true;
}

}  // namespace

bool tmp_is_tmpfs(std::string_view mounts) {
  for (const std::string_view line : lines_of(mounts)) {
    const auto fields = base::split_ascii_whitespace(line);
    if (fields.size() >= 3 && fields[1] == "/tmp" && fields[2] == "tmpfs") return true;
  }
  return false;
}

std::optional<fs::path> extract_tmpdir(const fs::path& mounts) {
  const auto table = read_whole(mounts);
  if (!table || !tmp_is_tmpfs(*table)) return std::nullopt;
  const fs::path folder = home() / ".cache" / "velk-bridge-app" / "tmp";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;
  fs::permissions(folder, fs::perms::owner_all, ec);
  return folder;
}

std::optional<std::string> autostart_with_tmpdir(std::string_view entry, std::string_view tmpdir) {
  std::vector<std::string> out;
  bool changed = false;
  for (const std::string_view line : lines_of(entry)) {
    if (line.starts_with("Exec=")) {
      const std::string_view rest = line.substr(5);
      if (rest.find("velk-bridge-app/run.sh") != std::string_view::npos &&
          rest.find("TMPDIR=") == std::string_view::npos) {
        out.push_back(fmt::format("Exec=env TMPDIR={} {}", tmpdir, rest));
        changed = true;
        continue;
      }
    }
    out.emplace_back(line);
  }
  if (!changed) return std::nullopt;
  std::string text = fmt::format("{}", fmt::join(out, "\n"));
  if (entry.ends_with('\n')) text += '\n';
  return text;
}

fs::path autostart_entry() { return home() / ".config" / "autostart" / std::string(kAutostartName); }

void keep_extract_off_ram_disk() {
  const auto tmpdir = extract_tmpdir();
  if (!tmpdir) return;
  const fs::path entry = autostart_entry();
  const auto text = read_whole(entry);
  if (!text) return;
  const auto rewritten = autostart_with_tmpdir(*text, tmpdir->string());
  if (!rewritten) return;
  struct stat st {};
  const mode_t mode = ::stat(entry.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  // A new file renamed into place: the app's own reader never sees half an entry.
  if (base::write_file_atomic(entry, *rewritten, mode)) {
    log(fmt::format("vb's autostart unpacks under {} (not the /tmp RAM disk) from its next start", tmpdir->string()));
  }
}

std::optional<std::string> launch_distrust(const fs::path& run_sh) {
  const uid_t me = ::geteuid();
  for (const fs::path& path : {run_sh.parent_path(), run_sh}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (st.st_uid != me || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return std::string("vb's install folder is writable by others; not starting it");
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> start_hidden(base::Clock& clock) {
  const fs::path run_sh = app_dir() / "run.sh";
  std::error_code ec;
  if (!fs::is_regular_file(run_sh, ec)) return std::unexpected(std::string("vb is not installed (no run.sh)"));
  // A run.sh that others can rewrite would run their code as this user.
  if (auto distrust = launch_distrust(run_sh)) return std::unexpected(*distrust);
  base::ChildLaunch launch;
  if (auto tmpdir = extract_tmpdir()) launch.env.emplace_back("TMPDIR", tmpdir->string());
  keep_extract_off_ram_disk();
  launch.argv = {run_sh.string(), "--embedded", "--start-hidden", "--panel-collapsed"};
  launch.stdout_mode = base::OutputMode::discard;
  launch.stderr_mode = base::OutputMode::discard;
  auto child = base::Child::spawn(launch);
  if (!child) return std::unexpected(child.error());
  base::spawn_task("vb-reap", reap_when_ended(std::make_shared<base::Child>(std::move(*child)), clock));
  log(fmt::format("started vb hidden through {}", run_sh.string()));
  return {};
}

bool is_vb_app_exe(std::string_view path) {
  if (path.size() < 20 || !path.ends_with("/usr/bin/velk-bridge")) return false;
  return path.find("appimage_extracted") != std::string_view::npos || path.starts_with("/tmp/.mount_");
}

bool process_running(const fs::path& proc) {
  std::error_code ec;
  fs::directory_iterator it(proc, ec);
  if (ec) return false;
  // Stepped with an error code: a listing error ends the scan instead of throwing out of the check.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", link_error);
    if (link_error || !is_vb_app_exe(exe.string())) continue;
    // A bridge inside the workspace machine is not the desktop's: its API is not on this loopback.
    const auto cgroup = read_whole(entry.path() / "cgroup");
    if (cgroup && base::linux_cgroup_is_workspace(*cgroup)) continue;
    return true;
  }
  return false;
}

}  // namespace td::bridge::vb_linux
