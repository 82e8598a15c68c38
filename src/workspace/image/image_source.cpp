/*
 * Picks the workspace image for this host, builds its download address and expected digest, and
 * answers whether the disk has room and a downloaded file matches. The source settings come from
 * built-in values overlaid by a configuration file, are held in one process-wide slot, and feed
 * both the address and the digest. The architecture fixes the version tag, which names the release
 * folder and the asset, while the cache paths carry no version. The disk check counts image bytes
 * already in the cache as available room. The digest check deletes a file that does not match.
 */
#include "workspace/image/image_source.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/debug_form.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "base/loaded_settings.h"
#include "base/log.h"
#include "base/test_switches.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "net/url_parts.h"
#include "workspace/stats/host_disk.h"

namespace td::workspace {

namespace fs = std::filesystem;

namespace {

// The 8 GiB threshold (2^33 bytes, or 8 times kGiB) is also written out as "8 GB" in the texts of
// install_disk_check, so a change here has to be made there too.
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kNeededBytes = uint64_t{1} << 33;

// Accepts lower-case digits only; load_settings lowers the text first, so an upper-case digest in
// the file still passes.
bool is_lower_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Starts from the built-in values and overwrites a field only when the file holds a usable one. A
// bad digest therefore leaves a good release_base from the same file in force, and the reverse.
ImageSourceSettings load_settings() {
  ImageSourceSettings s;
  fs::path file = base::config_dir() / "workspace-image.json";
  auto doc = base::read_json_file(file);
  if (doc.state == base::JsonFile::State::ok && doc.value.is_object()) {
    if (auto it = doc.value.find("release_base"); it != doc.value.end() && it->is_string()) {
      std::string base = it->get<std::string>();
      while (!base.empty() && base.back() == '/') base.pop_back();
      if (!base.empty()) s.release_base = base;
    }
    if (auto it = doc.value.find("sha256"); it != doc.value.end() && it->is_string()) {
      const std::string digest = base::to_lower(it->get<std::string>());
      if (is_lower_hex64(digest)) s.sha256 = digest;
      else base::log("[wsl-tarball] {} names a digest that is not 64 hex characters; using the built-in one", base::debug_form(file));
    }
  } else if (doc.state == base::JsonFile::State::malformed || doc.state == base::JsonFile::State::unreadable) {
    base::log("[wsl-tarball] {} could not be read ({}); using the built-in image source", base::debug_form(file), doc.error);
  }
  // Set from the test switch alone, after the file was read, so no key in the file can turn on
  // plain http.
  s.allow_loopback_http = base::test_switch_on(base::TestSwitch::image_http);
  return s;
}

base::LoadedSettings<ImageSourceSettings>& stored_settings() {
  // The image source settings are one file per process, loaded once.
  static base::LoadedSettings<ImageSourceSettings> slot(load_settings);
  return slot;
}

}  // namespace

std::string_view default_release_base() { return TD_GOLDEN_IMAGE_BASE; }

std::string_view default_sha256(bool arm64) { return arm64 ? TD_GOLDEN_IMAGE_SHA256_ARM64 : TD_GOLDEN_IMAGE_SHA256_X86_64; }

ImageSourceSettings image_source_settings() { return stored_settings().get(); }

void set_image_source_settings(std::optional<ImageSourceSettings> settings) { stored_settings().replace(std::move(settings)); }

// Parsing comes first so that a malformed address gets its own message instead of the one about
// https.
std::expected<void, std::string> image_url_allowed(const std::string& url, const ImageSourceSettings& settings) {
  if (!net::parse_url(url)) {
    return std::unexpected(fmt::format("workspace image address {} is not a valid URL", base::debug_form(url)));
  }
  if (net::https_or_allowed_loopback_http(url, settings.allow_loopback_http)) return {};
  return std::unexpected(fmt::format("workspace image address {} refused: only https:// is allowed", base::debug_form(url)));
}

// Decided when the program is built, not by asking the processor: it tells which architecture this
// binary was compiled for.
bool host_is_arm64() {
  static const bool arm64 = [] {
#if defined(__aarch64__)
    return true;
#else
    return false;
#endif
  }();
  return arm64;
}

// This tag is the pinned version: tarball_asset_name and tarball_url are built from it and
// image_is_current compares with it. "v31-full" gives the asset "velk-golden-v31-full.tar.gz"
// under "/releases/download/v31-full/". The built-in digest for the same architecture must belong
// to that asset.
std::string tarball_version() { return host_is_arm64() ? "v32-arm64-test" : "v31-full"; }

std::string tarball_asset_name() { return "velk-golden-" + tarball_version() + ".tar.gz"; }

std::string tarball_url() {
  return image_source_settings().release_base + "/releases/download/" + tarball_version() + "/" + tarball_asset_name();
}

std::string tarball_sha256() {
  auto settings = image_source_settings();
  if (!settings.sha256.empty()) return settings.sha256;
  return std::string(default_sha256(host_is_arm64()));
}

// None means the digest in force can be compared with a download; otherwise the text names the
// place that supplied it, the configuration file or the build setting.
std::optional<std::string> image_digest_unset() {
  const ImageSourceSettings settings = image_source_settings();
  const std::string digest = tarball_sha256();
  // Either letter case passes here, since a build setting is not lowered and verify_tarball_sha256
  // compares without regard to case.
  const bool hex64 = digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](unsigned char c) {
                       return std::isxdigit(c) != 0;
                     });
  if (hex64 && digest.find_first_not_of('0') != std::string::npos) return std::nullopt;
  const std::string config = base::debug_form(base::config_dir() / "workspace-image.json");
  const std::string asset = tarball_asset_name();
  if (!settings.sha256.empty()) {
    return fmt::format(
        "image-digest-unset: the workspace image's SHA-256 is not set: \"sha256\" in {} is a placeholder of zeros; "
        "set it to the SHA-256 of {}",
        config, asset);
  }
  const std::string_view setting = host_is_arm64() ? "TD_GOLDEN_IMAGE_SHA256_ARM64" : "TD_GOLDEN_IMAGE_SHA256_X86_64";
  return fmt::format(
      "image-digest-unset: the workspace image's SHA-256 is not set: the build setting {0} is a placeholder{1}; "
      "build with -D{0}=<SHA-256 of {2}>, or set \"sha256\" in {3}",
      setting, digest.empty() || hex64 ? " of zeros" : "", asset, config);
}

// Reads the digits after any leading "v" and stops at the first other character: "v31-full" gives
// 31, "v32-arm64-test" gives 32, and "full" gives none.
std::optional<uint32_t> image_number(std::string_view tag) {
  tag = base::trim(tag);
  if (tag.empty()) return std::nullopt;
  while (tag.starts_with('v')) tag.remove_prefix(1);
  uint64_t value = 0;
  size_t digits = 0;
  for (char c : tag) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so value is below 2^32 before the next multiplication and the
    // 64-bit sum cannot wrap. "4294967296" gives none.
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// The pinned tag counts whatever its number; another tag needs a number of at least 27. So "v27"
// is current, "v26" is not, and a tag without a number is current only when it equals the pinned
// one.
bool image_is_current(std::string_view installed_tag) {
  if (installed_tag == tarball_version()) return true;
  auto n = image_number(installed_tag);
  return n && *n > 26;
}

fs::path local_app_data_dir() {
  // Never relative: the image cache and the machine's install folder are removed and rewritten
  // under this root.
  return base::local_data_dir();
}

fs::path tarball_cache_dir() { return local_app_data_dir() / "Velk" / "TessarenDesktop" / "cache"; }
// The name is the same for every version, so a file left from another image sits at this very path
// and only its digest tells them apart.
fs::path cached_tarball_path() { return tarball_cache_dir() / "velk-golden.tar.gz"; }
fs::path tarball_part_path() { return tarball_cache_dir() / "velk-golden.tar.gz.part"; }
fs::path tarball_record_path() { return tarball_cache_dir() / "velk-golden.tar.gz.part.json"; }

std::expected<void, std::string> ensure_distro_dir_exists(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("failed to create workspace dir {}: {}", base::debug_form(dir), ec.message()));
  return {};
}

bool cached_tarball_exists() {
  std::error_code ec;
  return entry_exists(cached_tarball_path());
}

// True only when this call removed the file. The partial download and its record stay.
bool delete_cached_tarball() {
  std::error_code ec;
  fs::path path = cached_tarball_path();
  if (!entry_exists(path)) return false;
  return fs::remove(path, ec) && !ec;
}

// A file that is absent or cannot be measured adds nothing.
uint64_t golden_image_bytes_on_disk() {
  uint64_t sum = 0;
  for (const fs::path& p : {cached_tarball_path(), tarball_part_path()}) {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    if (!ec) sum += size;
  }
  return sum;
}

std::expected<std::string, std::string> install_disk_check() { return install_disk_check(HostDisk{}); }

std::expected<std::string, std::string> install_disk_check(const HostDisk& measure) {
  auto disk = measure.free_total();
  // An unmeasurable drive does not block set-up; the caller gets a note instead of an error.
  if (!disk) return std::string("  · could not measure the free space on the workspace drive, carrying on");
  uint64_t cached = golden_image_bytes_on_disk();
  // The sum is capped at the largest 64-bit value, because a wrapped one would look like an almost
  // full disk.
  uint64_t available = disk->free > std::numeric_limits<uint64_t>::max() - cached ? std::numeric_limits<uint64_t>::max()
                                                                                   : disk->free + cached;
  // The texts show the plain free space without the cached bytes: 6.5 GiB free with 2 GiB cached
  // passes and still prints 6.5.
  double free_gb = static_cast<double>(disk->free) / static_cast<double>(kGiB);
  if (available >= kNeededBytes) {
    return fmt::format("  ✓ {} has {:.1f} GB free (the workspace needs about 8 GB)", disk->mount, free_gb);
  }
  // Rounded up to a tenth so that freeing the named amount is enough: 6 GiB free and 1.95 GiB
  // cached leave 0.05 GiB missing, shown as 0.1.
  double need = std::ceil(static_cast<double>(kNeededBytes - available) / static_cast<double>(kGiB) * 10.0) / 10.0;
  return std::unexpected(fmt::format(
      "disk-almost-full: The disk holding {} has {:.1f} GB free. Tessaren's workspace needs about {:.0f} GB there: the "
      "workspace download, the workspace itself and room for it to grow. Free up at least {:.1f} GB (emptying the Trash "
      "or clearing out your Downloads folder often does it), then press Check again. Setup waits and downloads nothing "
      "until there is room.",
      disk->mount, free_gb, 8.0, need));
}

std::optional<uint64_t> free_disk_bytes(const fs::path&) { return std::nullopt; }

// Only a mismatch removes the file; a failed open or read returns an error and leaves it in place.
std::expected<void, std::string> verify_tarball_sha256(const fs::path& path, std::string_view expected) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(fmt::format("verify_sha256 read {}: {}", base::debug_form(path), base::system_error_text(errno)));
  }
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buffer(1 << 20);
  uint64_t length = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A signal can interrupt the read before it delivers data; the same read is then tried
      // again.
      if (errno == EINTR) continue;
      // Saved at once, since building the message may change errno.
      int err = errno;
      return std::unexpected(fmt::format("verify_sha256 read {}: {}", base::debug_form(path), base::system_error_text(err)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
    length += static_cast<uint64_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &digest_len);
  std::string got;
  got.reserve(64);
  for (unsigned int i = 0; i < digest_len; ++i) got += fmt::format("{:02x}", digest[i]);
  if (base::iequals(got, expected)) {
    base::log("[wsl-tarball] SHA256 OK ({} bytes)", length);
    return {};
  }
  std::error_code ec;
  fs::remove(path, ec);
  return std::unexpected(fmt::format("tarball SHA256 mismatch: expected {} got {}", expected, got));
}

// Does not follow a symbolic link, so a dangling link counts as existing. An entry whose metadata
// cannot be read counts as absent.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  return !ec;
}

std::string fmt_dur(double seconds) {
  uint64_t s = 0;
  // Negative values and NaN fail this comparison and stay 0.
  if (seconds > 0) {
    // Converting a double beyond the integer's range is undefined, so such values are capped
    // first.
    s = seconds >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(seconds);
  }
  // Fractions are cut off, 59.9 giving "59s", and there is no hour unit: 3600 gives "60m 00s".
  if (s < 60) return fmt::format("{}s", s);
  return fmt::format("{}m {:02}s", s / 60, s % 60);
}


}  // namespace td::workspace
