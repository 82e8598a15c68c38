#include "agents/harness/desktop_entry.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/json_file.h"
#include "base/text.h"
#include "base/utf8.h"

namespace td::agents::harness {
namespace {

namespace fs = std::filesystem;
using Outcome = std::expected<std::string, std::string>;

// An extraction of a big AppImage takes seconds; one that never ends must not hold the install.
constexpr std::chrono::minutes kRunLimit{10};

std::optional<fs::path> home() {
  const char* value = std::getenv("HOME");
  if (!value || !*value || !base::is_valid_utf8(value)) return std::nullopt;
  return fs::path(value);
}

// Runs the program quietly in the folder; its exit status decides, a start failure is false.
bool run_quiet(std::vector<std::string> argv, const fs::path& cwd = {}) {
  base::ChildLaunch launch{.argv = std::move(argv)};
  launch.stdout_mode = base::OutputMode::discard;
  launch.stderr_mode = base::OutputMode::discard;
  launch.cwd = cwd.string();
  const auto result = base::run(launch, std::chrono::milliseconds(kRunLimit));
  return result && result->success();
}

// The bridge reports the path; only the user's own AppImage that nobody else may change is run,
// and only one whose path can stand in a desktop entry's Exec line.
bool usable_appimage(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  for (const unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '"') return false;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The menu entry's name: the desktop file's stem, "app" when it has none fit for a file name.
std::string entry_name(const fs::path& desktop_file) {
  const std::string stem = desktop_file.stem().string();
  if (stem.empty() || stem == "." || stem == ".." || !base::is_valid_utf8(stem)) return "app";
  return stem;
}

std::string error_text(const std::error_code& ec) { return base::system_error_text(ec.value()); }

// A scratch folder of its own, removed whatever the outcome.
struct Scratch {
  fs::path path;
  ~Scratch() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The full unpack used where the AppImage cannot run in place: ~/.local/share/<name>/app/AppRun.
Outcome unpack_whole(const std::string& appimage, const fs::path& share, const std::string& name) {
  std::error_code ec;
  const fs::path staging = share / name / "app.new";
  const fs::path target = share / name / "app";
  fs::remove_all(staging, ec);
  if (!fs::create_directories(staging, ec) && ec) return std::unexpected(error_text(ec));
  const bool ran = run_quiet({appimage, "--appimage-extract"}, staging);
  if (!ran || !fs::exists(staging / "squashfs-root" / "AppRun", ec)) {
    fs::remove_all(staging, ec);
    return std::unexpected("could not unpack the AppImage (no FUSE on this system)");
  }
  fs::remove_all(target, ec);
  fs::rename(staging / "squashfs-root", target, ec);
  if (ec) return std::unexpected(error_text(ec));
  fs::remove_all(staging, ec);
  return (target / "AppRun").string();
}

// Copies the AppImage's theme icons (every size's "apps" folder): how many were copied.
int copy_icons(const fs::path& root, const fs::path& hicolor) {
  int copied = 0;
  std::error_code ec;
  fs::directory_iterator sizes(root / "usr/share/icons/hicolor", ec);
  if (ec) return 0;
  for (const auto& size : sizes) {
    std::error_code list_error;
    fs::directory_iterator apps(size.path() / "apps", list_error);
    if (list_error) continue;
    for (const auto& icon : apps) {
      std::error_code copy_error;
      const fs::path folder = hicolor / size.path().filename() / "apps";
      fs::create_directories(folder, copy_error);
      if (fs::copy_file(icon.path(), folder / icon.path().filename(), fs::copy_options::overwrite_existing,
                        copy_error)) {
        ++copied;
      }
    }
  }
  return copied;
}

}  // namespace

std::vector<std::string> exec_argv(std::string_view exec) {
  std::vector<std::string> args;
  std::string current;
  bool started = false;
  bool quoted = false;
  for (const char c : exec) {
    if (c == '"') {
      quoted = !quoted;
      started = true;
    } else if (c == ' ' && !quoted) {
      if (started) args.push_back(std::move(current));
      current.clear();
      started = false;
    } else {
      current += c;
      started = true;
    }
  }
  if (started) args.push_back(std::move(current));
  std::erase_if(args, [](const std::string& arg) { return arg.size() == 2 && arg[0] == '%'; });
  return args;
}

DesktopEntry desktop_entry_for(std::string_view desktop_text, std::string_view executable) {
  const std::string program =
      executable.find(' ') != std::string_view::npos ? fmt::format("\"{}\"", executable) : std::string(executable);
  DesktopEntry entry;
  std::string_view rest = desktop_text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("Exec=")) {
      const std::string_view value = line.substr(5);
      const size_t blank = value.find(' ');
      const std::string_view arguments = blank == std::string_view::npos ? "%U" : value.substr(blank + 1);
      entry.text += fmt::format("Exec={} {}\nTryExec={}\n", program, arguments, executable);
      continue;
    }
    if (line.starts_with("TryExec=")) continue;
    if (line.starts_with("Icon=")) entry.icon = std::string(base::trim(line.substr(5)));
    entry.text += line;
    entry.text += '\n';
  }
  return entry;
}

bool has_fuse2() {
  return run_quiet({"sh", "-c",
                    "ldconfig -p 2>/dev/null | grep -q 'libfuse.so.2 ' || ls /lib/x86_64-linux-gnu/libfuse.so.2 "
                    "/usr/lib64/libfuse.so.2 /usr/lib/libfuse.so.2 >/dev/null 2>&1"});
}

Outcome linux_desktop_entry_from_appimage(const std::string& appimage, const std::function<bool()>& fuse2_present) {
  const auto home_dir = home();
  if (!home_dir) return std::unexpected("no HOME");
  if (!usable_appimage(appimage)) return std::unexpected(fmt::format("not a usable AppImage: {}", appimage));
  const fs::path share = *home_dir / ".local/share";

  std::string pattern = (fs::temp_directory_path() / "td-appimage-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return std::unexpected(base::system_error_text(errno));
  const Scratch scratch{pattern};
  for (const char* part : {"*.desktop", "usr/share/icons/hicolor/*", ".DirIcon"}) {
    (void)run_quiet({appimage, "--appimage-extract", part}, scratch.path);
  }
  const fs::path root = scratch.path / "squashfs-root";
  std::error_code ec;
  fs::directory_iterator listing(root, ec);
  if (ec) return std::unexpected(fmt::format("could not read the AppImage ({})", error_text(ec)));
  fs::path desktop_file;
  for (; !ec && listing != fs::directory_iterator(); listing.increment(ec)) {
    if (listing->path().extension() == ".desktop") {
      desktop_file = listing->path();
      break;
    }
  }
  if (desktop_file.empty()) return std::unexpected("the AppImage carries no .desktop file");
  const auto desktop_text = base::read_text_file(desktop_file);
  if (!desktop_text) return std::unexpected(desktop_text.error());
  const std::string name = entry_name(desktop_file);

  std::string executable = appimage;
  if (!fuse2_present()) {
    auto unpacked = unpack_whole(appimage, share, name);
    if (!unpacked) return std::unexpected(unpacked.error());
    executable = *unpacked;
  }
  DesktopEntry entry = desktop_entry_for(*desktop_text, executable);
  if (entry.icon.empty()) entry.icon = "application-x-executable";

  const fs::path hicolor = share / "icons/hicolor";
  int icons = copy_icons(root, hicolor);
  if (icons == 0) {
    const fs::path folder = hicolor / "512x512/apps";
    std::error_code icon_error;
    fs::create_directories(folder, icon_error);
    if (fs::copy_file(root / ".DirIcon", folder / (entry.icon + ".png"), fs::copy_options::overwrite_existing,
                      icon_error)) {
      icons = 1;
    }
  }

  const fs::path applications = share / "applications";
  if (!fs::create_directories(applications, ec) && ec) return std::unexpected(error_text(ec));
  const fs::path menu_entry = applications / (name + ".desktop");
  if (auto written = base::write_file_atomic(menu_entry, entry.text, 0644); !written) {
    return std::unexpected(written.error());
  }
  (void)run_quiet({"update-desktop-database", "-q", applications.string()});
  (void)run_quiet({"gtk-update-icon-cache", "-q", hicolor.string()});
  return fmt::format("{} ({} icon file(s))", menu_entry.string(), icons);
}

Outcome linux_start_from_menu_entry(std::string_view name) {
  const auto home_dir = home();
  if (!home_dir) return std::unexpected("no HOME");
  const fs::path path = *home_dir / ".local/share/applications" / fmt::format("{}.desktop", name);
  const auto text = base::read_text_file(path);
  if (!text) return std::unexpected(fmt::format("no menu entry {}", path.string()));
  std::optional<std::string_view> exec;
  for (const std::string_view line : base::split_lines(*text)) {
    if (line.starts_with("Exec=")) {
      exec = line.substr(5);
      break;
    }
  }
  if (!exec) return std::unexpected("the menu entry has no Exec line");
  if (exec->ends_with('\r')) exec->remove_suffix(1);
  std::vector<std::string> argv = exec_argv(*exec);
  if (argv.empty()) return std::unexpected("empty Exec line");
  const std::string program = argv.front();
  base::ChildLaunch launch{.argv = std::move(argv)};
  launch.stdout_mode = base::OutputMode::discard;
  launch.stderr_mode = base::OutputMode::discard;
  auto child = base::Child::spawn(launch);
  if (!child) return std::unexpected(child.error());
  const pid_t pid = child->pid();
  // The app is the user's to close; it outlives the request that started it.
  child->release();
  return fmt::format("started {} (pid {})", program, pid);
}

}  // namespace td::agents::harness
