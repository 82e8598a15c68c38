#pragma once

// The bridge app on a Linux host: installing its published AppImage for this user, starting it
// hidden, keeping its self-unpacking off a RAM-backed /tmp, and finding its process. Every call
// blocks: callers on the run time go through base::post_blocking.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/async_mutex.h"
#include "base/child_process.h"
#include "base/clock.h"

namespace td::bridge::vb_linux {

struct LinuxRelease {
  std::string version;
  std::string installer_url;
  std::string installer_sha256;
  std::string installer_filename;
  std::string channel;  // "override", "insiders" or "public"
  std::uint64_t installer_size = 0;
};

inline constexpr std::string_view kInsidersManifestPath = "/api/v1/pages/velk/insiders/files/velk-bridge/version.json";
inline constexpr std::string_view kPublicManifestPath = "/api/v1/pages/velk-bridge/files/version.json";

// The version a bridge AppImage's name carries ("velk-bridge_1.4.2_linux_x86_64.AppImage" gives
// 1.4.2): two or more dotted groups of digits after "velk-bridge_", up to the next "_".
std::optional<std::string> version_from_appimage_name(std::string_view name);
// The manifest's valid Linux entry under the channel's label.
std::optional<LinuxRelease> linux_entry(const nlohmann::json& manifest, std::string_view channel);

// HOME, or "." without one.
std::filesystem::path home();
// ~/.local/share/velk-bridge-app
std::filesystem::path app_dir();
void log(std::string_view message);

std::optional<std::string> session_token();
// Whether a request to this address may carry the session token: only the wiki service's own.
bool send_token_to(std::string_view url);
// Whether the address may be fetched at all: https, or loopback http while TD_TEST_WIKI_HTTP=1.
bool fetchable(std::string_view url);

// run.sh of the install folder is a regular file.
bool installed();
std::optional<std::string> installed_version();

// The bridge app's installer: the published build's download and its own install run, and the
// installer it left running.
class Installer {
 public:
  // How long the installer's own run is watched, and the downloads' limits.
  struct Options {
    std::chrono::milliseconds poll{2000};
    // Once run.sh is there, an installer still running after this is left to run.
    std::chrono::milliseconds settle{10 * 1000};
    std::chrono::milliseconds limit{300 * 1000};
    std::chrono::milliseconds manifest_timeout{30 * 1000};
    std::chrono::milliseconds download_timeout{900 * 1000};
  };
  struct Boundaries {
    base::Clock& clock;
  };
  explicit Installer(Boundaries boundaries) : Installer(boundaries, Options{}) {}
  Installer(Boundaries boundaries, Options options) : boundaries_(boundaries), options_(options) {}
  // An installer left running may wait for the person's sign-in: it is let go on, not ended.
  ~Installer();
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // The first valid Linux release in channel order; none when manifests were read without one.
  std::expected<std::optional<LinuxRelease>, std::string> resolve() const;
  // The installer an earlier install left running, while it runs.
  std::optional<std::uint32_t> installer_still_running();
  // Installs the newest published build when none is installed: its version; none when it was
  // installed already or nothing is published for Linux; or why not. One install at a time.
  std::expected<std::optional<std::string>, std::string> install_latest();

 private:
  std::expected<std::optional<std::string>, std::string> install_locked();

  Boundaries boundaries_;
  Options options_;
  base::AsyncMutex install_lock_;
  std::mutex held_lock_;
  std::unique_ptr<base::Child> held_;
};

// ---- launch, autostart and the process table ----

// Whether the mount table puts a tmpfs on /tmp.
bool tmp_is_tmpfs(std::string_view mounts);
// The folder the app unpacks itself into when /tmp is a RAM disk (made, 0700); none otherwise.
std::optional<std::filesystem::path> extract_tmpdir(const std::filesystem::path& mounts = "/proc/mounts");
// The autostart entry with TMPDIR set on its run.sh line; none when no line changes.
std::optional<std::string> autostart_with_tmpdir(std::string_view entry, std::string_view tmpdir);
// The app's own autostart entry under ~/.config/autostart.
std::filesystem::path autostart_entry();
void keep_extract_off_ram_disk();
// Why the install folder or run.sh may not be run (not this user's, or writable by others).
std::optional<std::string> launch_distrust(const std::filesystem::path& run_sh);
// Starts run.sh --embedded --start-hidden --panel-collapsed in a process group of its own; a task
// looking on the clock (which lives for the process) reaps it once it ends.
std::expected<void, std::string> start_hidden(base::Clock& clock);
// The bridge executable inside an AppImage (unpacked, or mounted through FUSE).
bool is_vb_app_exe(std::string_view path);
// A bridge app runs from an AppImage on this computer (not inside the workspace machine).
bool process_running(const std::filesystem::path& proc = "/proc");

}  // namespace td::bridge::vb_linux
