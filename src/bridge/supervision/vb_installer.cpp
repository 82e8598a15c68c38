// Installing the bridge app's published Linux build for this user: the release manifests, the
// streamed and verified download, and the AppImage's own installer mode.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/async_mutex.h"
#include "base/child_process.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/test_switches.h"
#include "base/text.h"
#include "bridge/supervision/vb_linux.h"
#include "net/http_client.h"
#include "net/url_parts.h"
#include "workspace/network/wiki_service.h"
#include "workspace/runtime/boot_sequence.h"

namespace td::bridge::vb_linux {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// install_latest takes the lock and install_locked carries the run: resolve picks a manifest
// entry, download streams the file to a .part name while hashing it, and verify compares it with
// what the manifest published. After that the file is made executable, renamed and run with
// --install. The presence of run.sh, not the exit status alone, decides whether the app counts as
// installed. An installer that outlasts the wait is kept in held_, and later runs refuse to start
// another while it lives. Failures travel back as error text.
constexpr std::string_view kUserAgent = "velk-tessaren";

fs::path download_dir() { return home() / ".cache" / "tessaren-desktop" / "vb-download"; }
fs::path install_log() { return home() / ".cache" / "tessaren-desktop" / "vb-install.log"; }

std::string system_text(int error) { return base::system_error_text(error); }

// Empty text is refused too, which is what rejects versions with an empty piece, such as "1..2" or
// "1.".
bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool test_http_allowed() {
  return base::test_switch_on(base::TestSwitch::wiki_http);
}

// Shared by the manifest reads and the download. The session token is added per URL, when there is
// one and send_token_to accepts the address, so an installer hosted elsewhere is fetched without
// it.
net::HttpRequest client_request(const std::string& url, std::chrono::milliseconds timeout) {
  net::HttpRequest request;
  request.url = url;
  request.user_agent = std::string(kUserAgent);
  request.timeout = timeout;
  // Redirects stay on https (loopback http only for the tests' stand-ins); libcurl drops the
  // Authorization header on a redirect to another host.
  request.protocols = test_http_allowed() ? "http,https" : "https";
  request.ca_file = workspace::wiki_service().ca_file;
  if (auto token = session_token(); token && send_token_to(url)) {
    request.headers.add("Authorization", "Bearer " + *token);
  }
  return request;
}

// What verify needs to judge the file without reading it back from disk.
struct Downloaded {
  std::uint64_t bytes = 0;
  // The first four bytes at most, kept for the ELF check.
  std::string head;
  std::string sha256;
};

// Writes to `part` and returns the totals gathered on the way; nothing is judged here beyond the
// URL, the HTTP status and the writes. On an error the partial file stays, and the next install
// run clears the directory.
std::expected<Downloaded, std::string> download(const LinuxRelease& release, const fs::path& part,
                                               std::chrono::milliseconds download_timeout) {
  if (!fetchable(release.installer_url)) return std::unexpected(std::string("download: not an https URL"));
  net::HttpRequest request = client_request(release.installer_url, download_timeout);
  request.connect_timeout = std::chrono::milliseconds(15000);

  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and O_TRUNC
  // drops old content. The mode leaves out execute permission, which install_locked adds after
  // verification.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("create {}: {}", part.string(), system_text(errno)));
  // Closes the descriptor on each way out. It has to be closed before install_locked runs the
  // file, because Linux refuses to execute a file that is still open for writing.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_part{fd};

  Downloaded done;
  base::Sha256 digest;
  std::optional<std::string> write_error;
  long refused_status = 0;
  std::string refused_line;
  // Returning false on a 4xx or 5xx answer keeps an error page from being written and hashed as if
  // it were the installer.
  request.on_head = [&](const net::ResponseHead& head) {
    if (head.status >= 400 && head.status <= 599) {
      refused_status = head.status;
      refused_line = head.status_line;
      return false;
    }
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    // Collects the four bytes across chunk borders: chunks of 3 and 10 bytes give 3 bytes, then 4
    // - 3 = 1 more.
    if (done.head.size() < 4) done.head.append(chunk.substr(0, 4 - done.head.size()));
    digest.add(chunk);
    std::string_view rest = chunk;
    // write() may take just part of a chunk, so the loop goes on with the rest; an interrupted
    // call is repeated.
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_error = fmt::format("write {}: {}", part.string(), system_text(errno));
        return false;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    done.bytes += chunk.size();
    return true;
  };
  auto answer = net::exchange(request);
  // The reasons the callbacks recorded are looked at before the answer, so the caller reads the
  // HTTP status or the write error rather than whatever exchange() reports once a callback has
  // returned false.
  if (refused_status != 0) {
    return std::unexpected(fmt::format("download: HTTP status {} for url ({})",
                                       refused_line.empty() ? std::to_string(refused_status) : refused_line,
                                       base::mask_url_secrets(release.installer_url)));
  }
  if (write_error) return std::unexpected(*write_error);
  if (!answer) {
    const auto& failure = answer.error();
    if (failure.head_received) return std::unexpected("download body: " + failure.text());
    return std::unexpected("download: " + failure.text());
  }
  done.sha256 = digest.hex();
  log(fmt::format("downloaded {} bytes", done.bytes));
  return done;
}

// Returns the reason for a refusal, or none when the file matches. The cheap checks come first
// because their messages say more than a digest mismatch would, for instance when a web page came
// back instead of a program.
std::optional<std::string> verify(const LinuxRelease& release, const Downloaded& done) {
  // The literal is split because "\x7fELF" would read the E as another hex digit of the escape.
  if (done.head.size() < 4 || done.head.substr(0, 4) != std::string_view("\x7f" "ELF", 4)) {
    return "the download is not a Linux program (no ELF header)";
  }
  // A size of 0 means the manifest gave no usable one, and the check is skipped. The digest has no
  // such exception: linux_entry drops a release without one.
  if (release.installer_size != 0 && release.installer_size != done.bytes) {
    return fmt::format("size mismatch (published {}, downloaded {})", release.installer_size, done.bytes);
  }
  if (done.sha256 != release.installer_sha256) {
    return fmt::format("sha256 mismatch (published {}, downloaded {}): not installed", release.installer_sha256,
                       done.sha256);
  }
  log("sha256 verified against the manifest");
  return std::nullopt;
}

void remove_download_dir() {
  std::error_code ignored;
  fs::remove_all(download_dir(), ignored);
}

// Records who installed the app, and from which channel. Called once run.sh exists; a failed write
// is ignored and does not undo the install.
void write_flag(const LinuxRelease& release) {
  nlohmann::ordered_json flag;
  flag["installed_by"] = "tessaren";
  flag["source"] = release.channel;
  flag["version"] = release.version;
  flag["vb_dir"] = app_dir().string();
  (void)base::write_file_atomic(base::dirs_path_pub("vb-installed-by-vt.flag"), flag.dump(), 0644);
}

// Copies the first 12 non-blank lines of the installer's output into the application log; the full
// text stays in the file.
void log_install_output() {
  std::ifstream in(install_log());
  int shown = 0;
  for (std::string line; shown < 12 && std::getline(in, line);) {
    const std::string_view trimmed = base::trim(line);
    if (trimmed.empty()) continue;
    log(fmt::format("  {}", trimmed));
    ++shown;
  }
}

// The install after the lock and the checks before any download.
}  // namespace

// Must run under install_lock_, which install_latest takes. A version means this run installed it;
// an empty optional means there was nothing to do, either because run.sh already exists or because
// the manifests read offer no Linux build; an error means the try failed.
std::expected<std::optional<std::string>, std::string> Installer::install_locked() {
  // Asked again under the lock, since another caller may have finished an install while this one
  // waited.
  if (installed()) return std::optional<std::string>();
  // Has to come before the download directory is cleared: an installer left over from an earlier
  // try still runs from a file in there.
  if (auto pid = installer_still_running()) {
    return std::unexpected(
        fmt::format("vb's installer from the last try (pid {}) is still running; not starting another", *pid));
  }
  auto resolved = resolve();
  if (!resolved) return std::unexpected(resolved.error());
  if (!*resolved) return std::optional<std::string>();
  const LinuxRelease release = **resolved;
  log(fmt::format("installing vb {} from the {} manifest ({})", release.version, release.channel,
                  base::mask_url_secrets(release.installer_url)));

  // Starts from an empty directory, whatever a failed earlier try left behind.
  remove_download_dir();
  std::error_code ec;
  fs::create_directories(download_dir(), ec);
  if (ec) return std::unexpected(fmt::format("mkdir {}: {}", download_dir().string(), ec.message()));
  // Only this user reaches what is downloaded before it is verified and run.
  fs::permissions(download_dir(), fs::perms::owner_all, ec);

  const fs::path target = download_dir() / release.installer_filename;
  const fs::path part = download_dir() / (release.installer_filename + ".part");
  auto done = download(release, part, options_.download_timeout);
  if (!done) return std::unexpected(done.error());
  if (auto refused = verify(release, *done)) {
    remove_download_dir();
    return std::unexpected(*refused);
  }
  if (::chmod(part.c_str(), 0755) != 0) return std::unexpected("chmod: " + system_text(errno));
  // The final name is given after verification, so a file under that name has passed it.
  fs::rename(part, target, ec);
  if (ec) return std::unexpected("rename: " + ec.message());

  {
    // Empties the log so that log_install_output shows this run's lines and not the last one's,
    // and creates it readable by this user alone. Its directory exists already, as the parent of
    // the download directory made above.
    const int fd = ::open(install_log().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fmt::format("{}: {}", install_log().string(), system_text(errno)));
    ::close(fd);
  }
  base::ChildLaunch launch;
  launch.argv = {target.string(), "--install", "--no-launch"};
  // Tells the AppImage runtime to unpack itself and run from there instead of mounting through
  // FUSE, which a machine may lack.
  launch.env = {{"APPIMAGE_EXTRACT_AND_RUN", "1"}};
  launch.stdout_mode = base::OutputMode::file;
  launch.output_file = install_log().string();
  launch.combine_output = true;
  auto spawned = base::Child::spawn(launch);
  if (!spawned) return std::unexpected("running --install: " + spawned.error());
  auto child = std::make_unique<base::Child>(std::move(*spawned));

  const Options& timing = options_;
  const auto started = boundaries_.clock.now();
  std::optional<base::ChildResult> ended;
  // Leaves in one of three ways: the installer ended, run.sh exists and more than `settle` has
  // passed, or `limit` has passed. Both times count from the spawn, not from the moment run.sh
  // appears. In the last two cases `ended` stays empty and the process is still running.
  for (;;) {
    ended = child->wait_exit(std::chrono::milliseconds(0));
    if (ended) break;
    const auto waited = boundaries_.clock.now() - started;
    if (installed() && waited > timing.settle) break;
    if (waited > timing.limit) break;
    // Serves as the pause between rounds too, and returns early when the installer ends.
    ended = child->wait_exit(timing.poll);
    if (ended) break;
  }
  log_install_output();

  if (ended) {
    // Done just for an ended installer; one still running needs its file, so the other branch
    // leaves the directory alone.
    remove_download_dir();
    // exit_code is optional, and an empty one also compares unequal to 0, so an end without an
    // exit code is a failure, reported as -1.
    if (ended->exit_code != 0) {
      return std::unexpected(fmt::format("vb --install exited {}", ended->exit_code ? *ended->exit_code : -1));
    }
  } else {
    // Read before the move below, after which `child` is null.
    const pid_t pid = child->pid();
    {
      // Keeps the process handle past this call, so that installer_still_running can tell the next
      // run about it.
      std::lock_guard lock(held_lock_);
      if (held_) held_->release();
      held_ = std::move(child);
    }
    // The limit ran out without run.sh. The try is reported as failed although the process goes
    // on; if it does finish later, the next run finds run.sh and returns at once.
    if (!installed()) {
      return std::unexpected(fmt::format(
          "vb's installer (pid {}) is still running after {} s without installing (it may be waiting for a sign-in "
          "in the browser); not waiting any longer",
          pid, std::chrono::duration_cast<std::chrono::seconds>(timing.limit).count()));
    }
    log(fmt::format("vb's installer (pid {}) wrote run.sh and is still running; leaving it running", pid));
  }
  // Reached with exit status 0 as well, which alone does not prove an install.
  if (!installed()) return std::unexpected(std::string("vb --install finished but wrote no run.sh"));
  write_flag(release);
  log(fmt::format("vb {} installed in {}", release.version, app_dir().string()));
  return std::optional<std::string>(release.version);
}

// Calls release() on an installer still held before its handle is destroyed, as install_locked
// does before replacing one.
Installer::~Installer() {
  std::lock_guard lock(held_lock_);
  if (held_) held_->release();
}

// Takes the text between the prefix and the next underscore and accepts it when it is two or more
// dotted groups of digits. "velk-bridge_1.4.2_linux_x86_64.AppImage" gives "1.4.2";
// "velk-bridge_7_linux.AppImage" has one group and gives none; "velk-bridge_1.4.AppImage" fails on
// the piece "AppImage", as no underscore ends the version.
std::optional<std::string> version_from_appimage_name(std::string_view name) {
  constexpr std::string_view prefix = "velk-bridge_";
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  const std::string_view version = rest.substr(0, rest.find('_'));
  int groups = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = version.find('.', start);
    if (!all_digits(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return std::nullopt;
    }
    ++groups;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (groups < 2) return std::nullopt;
  return std::string(version);
}

// Turns a manifest into a release, or none when the version, the URL or a well-formed digest is
// missing. A bad file name or size does not reject the entry: the name falls back to a built one
// and the size to 0.
std::optional<LinuxRelease> linux_entry(const json& manifest, std::string_view channel) {
  if (!manifest.is_object()) return std::nullopt;
  const auto linux_it = manifest.find("linux");
  if (linux_it == manifest.end() || !linux_it->is_object()) return std::nullopt;
  const json& entry = *linux_it;
  auto text_of = [](const json& object, const char* key) -> std::optional<std::string> {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return std::string(base::trim(it->get_ref<const std::string&>()));
  };
  LinuxRelease release;
  // The Linux entry's own version wins; the manifest's top-level one stands in when it is missing
  // or blank.
  if (auto own = text_of(entry, "version"); own && !own->empty()) {
    release.version = *own;
  } else if (auto top = text_of(manifest, "version")) {
    release.version = *top;
  }
  if (release.version.empty()) return std::nullopt;
  auto url = text_of(entry, "installer_url");
  if (!url || url->empty()) return std::nullopt;
  release.installer_url = *url;
  auto digest = text_of(entry, "installer_sha256");
  if (!digest) return std::nullopt;
  release.installer_sha256 = base::to_lower(*digest);
  // A SHA-256 digest is 32 bytes, so 64 hex digits. The text was lower-cased above, which lets
  // verify compare plain strings.
  if (release.installer_sha256.size() != 64 ||
      release.installer_sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return std::nullopt;
  }
  release.installer_filename = fmt::format("velk-bridge_{}_linux_x86_64.AppImage", release.version);
  if (const auto it = entry.find("installer_filename"); it != entry.end() && it->is_string()) {
    const std::string& name = it->get_ref<const std::string&>();
    // The version parse stops at the underscore after the version, so the slash and suffix tests
    // cover the rest of the published name, which becomes a file name in the download directory.
    if (version_from_appimage_name(name) && name.find('/') == std::string::npos && name.ends_with(".AppImage")) {
      release.installer_filename = name;
    }
  }
  if (const auto it = entry.find("installer_size"); it != entry.end() && it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      release.installer_size = it->get<std::uint64_t>();
    } else if (const auto value = it->get<std::int64_t>(); value >= 0) {
      release.installer_size = static_cast<std::uint64_t>(value);
    }
  }
  release.channel = std::string(channel);
  return release;
}

// Falls back to the current directory when HOME is unset, so the paths built on it become
// relative.
fs::path home() {
  const char* value = std::getenv("HOME");
  return value != nullptr ? fs::path(value) : fs::path(".");
}

fs::path app_dir() { return home() / ".local" / "share" / "velk-bridge-app"; }

void log(std::string_view message) { base::log("[vb-linux] {}", message); }

std::optional<std::string> session_token() { return workspace::read_session_key(); }

// The token goes to the wiki service's own https address. The slash added to the base matters:
// without it, a longer host name that merely begins with the same text would match as well.
bool send_token_to(std::string_view url) {
  const std::string base = workspace::wiki_service().base_url;
  return base.starts_with("https://") && url.starts_with(base + "/");
}

bool fetchable(std::string_view url) { return net::https_or_allowed_loopback_http(url, test_http_allowed()); }

// Tries the manifests in order and returns the first with a usable Linux entry. With a session
// token the insiders one comes before the public one; a non-blank override replaces both. An
// unreadable manifest is passed over. An empty optional means at least one was read but none had
// an entry, while an error means none could be read.
std::expected<std::optional<LinuxRelease>, std::string> Installer::resolve() const {
  std::vector<std::pair<std::string, std::string>> candidates;
  const char* override_url = std::getenv("TD_VB_VERSION_JSON_URL");
  if (override_url != nullptr && !base::trim(override_url).empty()) {
    candidates.emplace_back(std::string(base::trim(override_url)), "override");
  } else {
    const std::string base = workspace::wiki_service().base_url;
    if (session_token()) candidates.emplace_back(base + std::string(kInsidersManifestPath), "insiders");
    candidates.emplace_back(base + std::string(kPublicManifestPath), "public");
  }
  bool read_one = false;
  for (const auto& [url, channel] : candidates) {
    if (!fetchable(url)) continue;
    auto answer = net::fetch(client_request(url, options_.manifest_timeout));
    if (!answer || answer->status < 200 || answer->status > 299) continue;
    // With exceptions turned off, text that is not JSON comes back as a discarded value, tested
    // next.
    const json manifest = json::parse(answer->body, nullptr, false);
    if (manifest.is_discarded()) continue;
    read_one = true;
    if (auto release = linux_entry(manifest, channel)) return std::optional<LinuxRelease>(*release);
    std::string version = "?";
    if (manifest.is_object()) {
      if (auto it = manifest.find("version"); it != manifest.end() && it->is_string()) version = it->get<std::string>();
    }
    log(fmt::format("the {} vb manifest ({}) has no linux entry", channel, version));
  }
  if (read_one) return std::optional<LinuxRelease>();
  return std::unexpected(std::string("no vb manifest could be read"));
}

// run.sh is the mark of a finished install throughout this code. A file system error counts as not
// installed.
bool installed() {
  std::error_code ec;
  return fs::is_regular_file(app_dir() / "run.sh", ec);
}

// Reads the version from the name the symbolic link points to, without opening the target. None
// when there is no link or the name has another form.
std::optional<std::string> installed_version() {
  std::error_code ec;
  const fs::path target = fs::read_symlink(app_dir() / "velk-bridge-app.AppImage", ec);
  if (ec || !target.has_filename()) return std::nullopt;
  return version_from_appimage_name(target.filename().string());
}

// Asks with a zero wait, so it does not block on the installer. One that has ended is dropped
// here, which lets the next install go ahead.
std::optional<std::uint32_t> Installer::installer_still_running() {
  std::lock_guard lock(held_lock_);
  if (!held_) return std::nullopt;
  if (held_->wait_exit(std::chrono::milliseconds(0))) {
    held_.reset();
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(held_->pid());
}

// Holds the lock for the whole run, download and installer wait included, so a second caller may
// block for long and belongs on a thread that can.
std::expected<std::optional<std::string>, std::string> Installer::install_latest() {
  auto guard = install_lock_.lock_blocking();
  return install_locked();
}

}  // namespace td::bridge::vb_linux
