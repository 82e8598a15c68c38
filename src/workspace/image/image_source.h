#pragma once

// The golden image: which one belongs to this host, where it comes from, how its digest is
// compared, when an installed tag counts as current, the per-user cache and the disk-space rule
// before a download or an install.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "workspace/stats/host_disk.h"

namespace td::workspace {

// The release-download base of the published images and this build's expected digests per
// architecture: build settings (TD_GOLDEN_IMAGE_BASE, TD_GOLDEN_IMAGE_SHA256_X86_64,
// TD_GOLDEN_IMAGE_SHA256_ARM64). The configuration file can replace the base and the digest.
std::string_view default_release_base();
std::string_view default_sha256(bool arm64);

struct ImageSourceSettings {
  std::string release_base{default_release_base()};
  std::string sha256;  // empty: this host's built-in digest
  // Plain http:// is accepted for loopback addresses only, and only when this is set (tests).
  bool allow_loopback_http = false;
};

// The settings in force: the built-in values, then "workspace-image.json" of the configuration
// folder ("release_base", "sha256"), read once; TD_TEST_IMAGE_HTTP=1 allows loopback http.
ImageSourceSettings image_source_settings();
// Replaces the settings for the rest of the process (tests); none goes back to the file's.
void set_image_source_settings(std::optional<ImageSourceSettings> settings);

// Whether the image may be fetched from this URL: https://, or http:// to a loopback address
// when the settings allow it. The error says why not.
std::expected<void, std::string> image_url_allowed(const std::string& url, const ImageSourceSettings& settings);

bool host_is_arm64();
std::string tarball_version();
std::string tarball_asset_name();
std::string tarball_url();
std::string tarball_sha256();
// Why the image cannot be fetched and checked yet, when the digest in force is a placeholder
// (empty, all zeros or not a SHA-256 at all): the text names the setting to fill in and starts
// with "image-digest-unset: ". A download against it could only fail its check and start over.
std::optional<std::string> image_digest_unset();

std::optional<uint32_t> image_number(std::string_view tag);
bool image_is_current(std::string_view installed_tag);

// The local data directory: XDG_DATA_HOME when it is an absolute path, else .local/share in the
// home folder (base::home_dir); never a relative path.
std::filesystem::path local_app_data_dir();
// local data/Velk/TessarenDesktop/cache.
std::filesystem::path tarball_cache_dir();
std::filesystem::path cached_tarball_path();
std::filesystem::path tarball_part_path();
std::filesystem::path tarball_record_path();

// Creates the folder and its parents; "failed to create workspace dir <path>: <error>".
std::expected<void, std::string> ensure_distro_dir_exists(const std::filesystem::path& dir);

bool cached_tarball_exists();
bool delete_cached_tarball();
uint64_t golden_image_bytes_on_disk();

// OK with a note for the caller to show, or an error text starting "disk-almost-full: ", for the
// drive `disk` measures.
std::expected<std::string, std::string> install_disk_check(const HostDisk& disk);
// The same for the program's measure of the drive.
std::expected<std::string, std::string> install_disk_check();

// The room check, the pinned image version and the age test of an installed one as set-up asks
// them: the program's own unless a test hands its own answers.
struct ImageChecks {
  std::function<std::expected<std::string, std::string>()> disk_room = [] { return install_disk_check(); };
  std::function<std::string()> pinned_version = tarball_version;
  std::function<bool(std::string_view installed_tag)> is_current = image_is_current;
};

// Always none on this platform.
std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& path);

// Streams the file through SHA-256. A digest that does not match deletes the file.
std::expected<void, std::string> verify_tarball_sha256(const std::filesystem::path& path, std::string_view expected);

// Whether the metadata of the path can be read (whatever kind of entry it is).
bool entry_exists(const std::filesystem::path& path);

// 42s, 3m 05s.
std::string fmt_dur(double seconds);

}  // namespace td::workspace
