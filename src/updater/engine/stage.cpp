/*
 * Downloads an update installer, verifies it and keeps it on disk beside a marker that names its
 * version, path and hash. download_and_stage leaves early when the staged copy still matches;
 * otherwise download_verified collects the body in memory, compares size and SHA-256, and writes
 * the file into a private temp folder. The marker is written after the installer and the status
 * after the marker, so neither names a file that was not verified. An atomic flag keeps a second
 * staging run in this process from starting beside the first.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/json_file.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "core/telemetry/telemetry.h"
#include "updater/engine/engine.h"

namespace td::updater {

namespace fs = std::filesystem;

namespace {

using json = nlohmann::json;

constexpr std::string_view kFolderPrefix = "velk-tessaren-update-";
// Without a size in the manifest, no installer is taken past this.
constexpr std::uint64_t kSizeWithoutManifest = 1ull << 30;

std::atomic<bool> stage_in_flight{false};

fs::path temp_root() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path("/tmp");
}

// Writes the bytes to a fresh file of ours in the folder (never through a link, never over a file
// that is there), then renames it to its name. The part file's name carries the clock's wall time.
std::expected<void, std::string> write_new_file(const fs::path& folder, const std::string& name,
                                                std::string_view bytes, const base::Clock& clock) {
  const auto now = clock.wall_now().time_since_epoch();
  const fs::path part =
      folder / fmt::format("{}.part-{}-{}", name, ::getpid(),
                           std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  int raw = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return std::unexpected(fmt::format("write installer: {}", base::system_error_text(errno)));
  base::UniqueFd fd(raw);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string error = base::system_error_text(errno);
      ::unlink(part.c_str());
      return std::unexpected(fmt::format("write installer: {}", error));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so the final name does not appear ahead of the
  // contents. rename replaces a file that already has the name, which lets one version be
  // downloaded again into the same folder.
  if (::fsync(fd.get()) != 0 || ::rename(part.c_str(), (folder / name).c_str()) != 0) {
    std::string error = base::system_error_text(errno);
    ::unlink(part.c_str());
    return std::unexpected(fmt::format("write installer: {}", error));
  }
  return {};
}

void emit_progress(const shell::AppHandle& app, const char* event, const std::string& version, std::uint64_t received,
                   std::optional<std::uint64_t> total, bool done) {
  json payload = json::object();
  payload["done"] = done;
  payload["downloaded"] = received;
  // Null when the size is unknown or zero, which also avoids a division by zero. 150 of 600 bytes
  // gives 25.0; the cap holds when more arrives than was announced.
  payload["percent"] = total && *total > 0 ? json(std::min(100.0, static_cast<double>(received) * 100.0 / *total))
                                            : json(nullptr);
  payload["total"] = total ? json(*total) : json(nullptr);
  payload["version"] = version;
  app->emit(event, payload);
}

}  // namespace

bool our_staging_folder(const fs::path& folder) {
  if (!folder.filename().string().starts_with(kFolderPrefix) || folder.parent_path() != temp_root()) return false;
  struct stat info{};
  // lstat reports a symbolic link as a link, so a link to a directory is turned down. The mask
  // below asks for no group or other bits: mode 0700 passes, while 0750 leaves 0050 and fails.
  if (::lstat(folder.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 0077) == 0;
}

std::expected<fs::path, std::string> staging_folder() {
  // The process stages updates in one folder, made once under one lock.
  static std::mutex lock;
  // The process stages updates in one folder, made once.
  static fs::path made;
  std::lock_guard guard(lock);
  // Checked on each call, since a temp cleaner may remove the folder while the process runs; a new
  // one is then made.
  if (!made.empty() && our_staging_folder(made)) return made;
  // mkdtemp writes the random letters over the six X in place, hence the writable string, and
  // creates the folder with mode 0700, which the check below requires.
  std::string pattern = (temp_root() / (std::string(kFolderPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(fmt::format("write installer: {}", base::system_error_text(errno)));
  }
  made = pattern;
  if (!our_staging_folder(made)) return std::unexpected(std::string("write installer: the staging folder is not ours"));
  return made;
}

std::string installer_file_name(const PlatformInfo& info, const std::string& version, LinuxKind kind) {
  std::optional<std::string> candidate = info.installer_filename;
  // The URL is consulted only when the manifest gives no name. A given name that fails the checks
  // below goes straight to the built name.
  if (!candidate) {
    const auto& url = info.installer_url;
    std::string last = url.substr(url.rfind('/') == std::string::npos ? 0 : url.rfind('/') + 1);
    if (!last.empty() && last.find('?') == std::string::npos) candidate = last;
  }
  const std::string_view extension = kind_extension(kind);
  // One plain path component only: a name from the manifest never reaches outside the folder.
  if (candidate && candidate->ends_with(extension) && candidate->find('/') == std::string::npos && *candidate != "." &&
      *candidate != ".." && candidate->find('\0') == std::string::npos) {
    return *candidate;
  }
  return fmt::format("velk-tessaren-{}.{}", version, extension);
}

fs::path staged_marker_path() { return td_data_dir() / "staged-update.json"; }

// Gives nullopt when the file cannot be read as a JSON object or lacks one of the three texts. A
// marker returned here proves nothing about the installer; staged_file_ok checks that.
std::optional<StagedMarker> read_staged_marker() {
  auto file = base::read_json_file(staged_marker_path());
  if (file.state != base::JsonFile::State::ok || !file.value.is_object()) return std::nullopt;
  auto version = base::json_text(file.value, "version");
  auto path = base::json_text(file.value, "path");
  auto sha = base::json_text(file.value, "sha256");
  if (!version || !path || !sha) return std::nullopt;
  return StagedMarker{*version, *path, *sha};
}

// Hashes the file anew on each call, because it may have changed since it was staged. The parent
// need not be this process's own folder: one left by an earlier run passes too if
// our_staging_folder accepts it. Without a manifest hash only the marker's hash is compared.
bool staged_file_ok(const StagedMarker& marker, const std::optional<std::string>& manifest_sha) {
  const fs::path path(marker.path);
  if (!our_staging_folder(path.parent_path())) return false;
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return false;
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return false;
  base::UniqueFd fd(raw);
  base::Sha256 digest;
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    digest.add(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  const std::string actual = digest.hex();
  if (actual != base::to_lower(marker.sha256)) return false;
  return !manifest_sha || actual == base::to_lower(*manifest_sha);
}

// With no manifest, or no installer for this kind, the nullopt makes staged_file_ok rely on the
// marker alone. installer refers into the local copy, so the text is copied out before that copy
// goes away.
std::optional<std::string> Updater::manifest_installer_sha(const StatusHandle& status) const {
  const auto copy = status->copy();
  if (!copy.manifest) return std::nullopt;
  auto installer = platform_installer(*copy.manifest, kind());
  if (!installer) return std::nullopt;
  return installer->get().installer_sha256;
}

// Holds the whole installer in memory and creates the file only after size and hash agree, so a
// rejected download leaves nothing on disk. The use argument changes events and error wording, not
// the checks.
std::expected<Downloaded, std::string> Updater::download_verified(const shell::AppHandle& app, const PlatformInfo& info,
                                                                  const std::string& version, DownloadFor use) {
  const bool staging = use == DownloadFor::stage;
  const char* progress_event = "update-stage-progress";
  const Options& timing = options_;
  std::optional<std::uint64_t> total = info.installer_size;
  const std::uint64_t ceiling = info.installer_size.value_or(kSizeWithoutManifest);
  std::string bytes;
  base::Sha256 digest;
  std::uint64_t received = 0;
  bool too_long = false;
  auto last = boundaries_.clock.now();
  UpdaterRequest request{.url = info.installer_url, .with_session = true, .timeout = timing.download_timeout};
  bool head_ok = false;
  request.on_head = [&](const net::ResponseHead& head) {
    head_ok = head.status >= 200 && head.status <= 299;
    if (!head_ok) return true;
    if (!total && head.content_length) total = head.content_length;
    // Reserves only up to the ceiling, so an oversized Content-Length cannot claim memory in
    // advance.
    if (total && *total <= ceiling) bytes.reserve(static_cast<std::size_t>(*total));
    if (staging) emit_progress(app, progress_event, version, 0, total, false);
    return true;
  };
  long status_seen = 0;
  request.on_body = [&](std::string_view chunk) {
    if (!head_ok) return true;
    // Counted before the test, so the refused chunk is in the total: with a ceiling of 1000 and
    // 900 received, a chunk of 200 reports 1100 although 900 bytes were kept.
    received += chunk.size();
    // Past the size the manifest gives (1 GiB without one) nothing more is kept.
    if (received > ceiling) {
      too_long = true;
      return false;
    }
    digest.add(chunk);
    bytes.append(chunk);
    if (staging && boundaries_.clock.now() - last >= timing.progress_every) {
      emit_progress(app, progress_event, version, received, total, false);
      last = boundaries_.clock.now();
    }
    return true;
  };
  auto answer = updater_exchange(std::move(request));
  const char* size_text = staging ? "size mismatch: expected {}, got {}" : "size mismatch: expected {} bytes, got {}";
  // Tested before answer, since an exchange stopped by the callback may also come back as an
  // error, which would hide the real reason.
  if (too_long) return std::unexpected(fmt::format(fmt::runtime(size_text), ceiling, received));
  if (!answer) {
    if (answer.error().head_received) {
      return std::unexpected(fmt::format("{}: {}", staging ? "download chunk" : "read bytes", answer.error().text()));
    }
    return std::unexpected(fmt::format("download: {}", answer.error().text()));
  }
  status_seen = answer->status;
  if (status_seen < 200 || status_seen > 299) {
    return std::unexpected(fmt::format("download HTTP {}", answer->status_line.empty() ? std::to_string(status_seen)
                                                                                       : answer->status_line));
  }
  // done means here that the body has arrived, not that it passed: size and hash are checked
  // below, and update-staged is the event that announces a usable installer.
  if (staging) emit_progress(app, progress_event, version, received, total, true);
  if (info.installer_size && *info.installer_size != received) {
    return std::unexpected(fmt::format(fmt::runtime(size_text), *info.installer_size, received));
  }
  const std::string actual = digest.hex();
  const std::string wanted = base::to_lower(info.installer_sha256);
  if (actual != wanted) {
    return std::unexpected(fmt::format("SHA256 mismatch: manifest={} actual={}{}", wanted, actual,
                                       staging ? "" : ": refusing to install"));
  }
  if (!staging) {
    base::log("SHA256 verified ({})", actual);
    app->emit("update-install-progress", json{{"phase", "verified"}, {"sha256", actual}});
  }
  auto folder = staging_folder();
  if (!folder) return std::unexpected(folder.error());
  const std::string name = installer_file_name(info, version, kind());
  if (auto written = write_new_file(*folder, name, bytes, boundaries_.clock); !written) return std::unexpected(written.error());
  return Downloaded{*folder / name, actual};
}

// Success can also mean that nothing was staged: no newer version, a matching stage already there,
// another run in flight, or no installer for this kind.
std::expected<void, std::string> Updater::download_and_stage(const shell::AppHandle& app,
                                                             const std::string& current_version,
                                                             const StatusHandle& status) {
  const auto copy = status->copy();
  if (!copy.manifest) return std::unexpected(std::string("no manifest cached"));
  const VersionManifest manifest = *copy.manifest;
  if (!version_gt(manifest.version, current_version)) return {};
  if (copy.staged_version == manifest.version) {
    auto marker = read_staged_marker();
    if (marker && marker->version == manifest.version && staged_file_ok(*marker, manifest_installer_sha(status))) {
      return {};
    }
    base::log("[updater] staged {} is missing or does not match the published installer: downloading again",
              manifest.version);
    // Marker and status are cleared before the download, so that a failed download does not leave
    // them naming the bad file.
    std::error_code ignored;
    fs::remove(staged_marker_path(), ignored);
    persist_status(status->change([](UpdaterStatus& s) { s.staged_version.reset(); }));
  }
  if (stage_in_flight.exchange(true)) {
    base::log("[updater] stage already in flight for {}; not starting a second download", manifest.version);
    return {};
  }
  // Lowers the flag on every way out. It is declared after the exchange, so a call that found the
  // flag already raised does not lower it for the run that owns it.
  struct Clear {
    ~Clear() { stage_in_flight = false; }
  } clear;
  const LinuxKind kind = this->kind();
  auto installer = platform_installer(manifest, kind);
  if (!installer) {
    base::log("[updater] not staging {}: {}", manifest.version, installer.error());
    return {};
  }
  const PlatformInfo info = installer->get();
  auto folder = staging_folder();
  if (!folder) return std::unexpected(folder.error());
  base::log("Staging installer {} -> {}", info.installer_url,
            (*folder / installer_file_name(info, manifest.version, kind)).string());
  telemetry::update_event(boundaries_.telemetry, "downloading", current_version, manifest.version);
  auto downloaded = download_verified(app, info, manifest.version, DownloadFor::stage);
  if (!downloaded) return std::unexpected(downloaded.error());
  // Read before the new marker overwrites it, as the old path is needed for the cleanup further
  // down.
  const auto previous = read_staged_marker();
  json marker = json::object();
  marker["version"] = manifest.version;
  marker["path"] = base::utf8_lossy(downloaded->path.string());
  marker["sha256"] = downloaded->sha256;
  std::error_code ignored;
  fs::create_directories(td_data_dir(), ignored);
  // nlohmann sorts keys; the marker's own order is version, path, sha256.
  const std::string text = fmt::format(R"({{"version":{},"path":{},"sha256":{}}})", marker["version"].dump(),
                                       marker["path"].dump(), marker["sha256"].dump());
  if (auto written = base::write_file_atomic(staged_marker_path(), text, 0600); !written) {
    return std::unexpected(fmt::format("write marker: {}", written.error()));
  }
  persist_status(status->change([&](UpdaterStatus& s) { s.staged_version = manifest.version; }));
  base::log("Update {} staged + verified, ready for instant apply", manifest.version);
  telemetry::update_event(boundaries_.telemetry, "downloaded", current_version, manifest.version);
  // A superseded stage's file goes with it.
  if (previous && fs::path(previous->path) != downloaded->path) {
    // In a shared folder only the old file may go, since the new installer lies there too. A
    // folder from an earlier run is removed whole, but only if our_staging_folder accepts it,
    // because the path came from a file.
    const fs::path old_folder = fs::path(previous->path).parent_path();
    if (old_folder == downloaded->path.parent_path()) {
      fs::remove(previous->path, ignored);
    } else if (our_staging_folder(old_folder)) {
      fs::remove_all(old_folder, ignored);
    }
  }
  // Leftovers of older installers beside the new one (the Windows builds' names).
  std::error_code listing;
  // Stepping by hand with an error_code lets a listing failure end the loop, where a range-for
  // would throw.
  for (fs::directory_iterator entry(downloaded->path.parent_path(), listing), end; !listing && entry != end;
       entry.increment(listing)) {
    const std::string name = entry->path().filename().string();
    if (entry->path() == downloaded->path || name.size() < 14) continue;
    if ((name.starts_with("Velk.Tessaren_") || name.starts_with("Velk Tessaren_")) && name.ends_with("_x64-setup.exe")) {
      // A separate error_code, so a file that cannot be deleted does not end the listing loop.
      std::error_code gone;
      fs::remove(entry->path(), gone);
    }
  }
  // Sent last, when installer, marker and status all agree on the version.
  app->emit("update-staged", json{{"version", manifest.version}});
  return {};
}

}  // namespace td::updater
