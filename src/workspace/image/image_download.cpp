#include "workspace/image/image_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/json_file.h"
#include "base/log.h"
#include "workspace/image/image_source.h"
#include "workspace/runtime/runtime_services.h"

namespace td::workspace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kMiB = 1048576.0;
constexpr const char* kStep = "ensure-workspace";

std::mutex& download_lock() {
  static std::mutex m;
  return m;
}
std::atomic<bool>& fetch_started() {
  static std::atomic<bool> v{false};
  return v;
}
std::atomic<uint64_t>& resumed_from() {
  static std::atomic<uint64_t> v{0};
  return v;
}
std::atomic<bool>& verified_tarball() {
  static std::atomic<bool> v{false};
  return v;
}
std::atomic<bool>& prefetch_flag() {
  static std::atomic<bool> v{false};
  return v;
}

struct TimingSlot {
  std::mutex mutex;
  std::optional<DownloadTiming> timing;
};
TimingSlot& timing_slot() {
  static TimingSlot s;
  return s;
}

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string status_text(long status) {
  auto reason = reason_phrase(status);
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

double mb(uint64_t bytes) { return static_cast<double>(bytes) / kMiB; }

double seconds_since(Clock::time_point t) {
  return std::max(0.001, std::chrono::duration<double>(Clock::now() - t).count());
}

uint64_t whole_seconds(std::chrono::milliseconds d) { return static_cast<uint64_t>((d.count() + 999) / 1000); }

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What one request's callbacks see and record.
struct Transfer {
  CURL* curl = nullptr;
  const DownloadTiming* timing = nullptr;
  Clock::time_point started{};
  // Response head of the answer being read.
  long status = 0;
  bool has_location = false;
  bool head_done = false;       // the final answer's head has arrived
  bool head_taken = false;      // on_head ran
  Clock::time_point last_piece{};
  bool head_timeout = false;
  bool piece_timeout = false;
  std::string stop_error;       // set by our own callbacks when they end the transfer
  std::function<bool()> on_head;                       // false: stop (stop_error set)
  std::function<bool(const char*, size_t)> on_piece;  // false: stop (stop_error set)
};

size_t header_cb(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->status = 0;
    t->has_location = false;
    auto blank = line.find(' ');
    if (blank != std::string_view::npos) {
      for (size_t i = blank + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        t->status = t->status * 10 + (line[i] - '0');
      }
    }
  } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    t->has_location = true;
  } else if (line.empty()) {
    bool informational = t->status >= 100 && t->status < 200;
    bool followed = t->status >= 300 && t->status < 400 && t->has_location;
    if (!informational && !followed) {
      t->head_done = true;
      t->last_piece = Clock::now();
    }
  }
  return size * count;
}

size_t body_cb(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->head_done) return n;  // the body of a redirect
  if (!t->head_taken) {
    t->head_taken = true;
    if (!t->on_head()) return 0;
  }
  t->last_piece = Clock::now();
  if (n > 0 && !t->on_piece(data, n)) return 0;
  return n;
}

int xfer_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  auto now = Clock::now();
  if (!t->head_done && now - t->started > t->timing->head_limit) {
    t->head_timeout = true;
    return 1;
  }
  if (t->head_done && now - t->last_piece > t->timing->piece_limit) {
    t->piece_timeout = true;
    return 1;
  }
  return 0;
}

bool connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return true;
    default:
      return false;
  }
}

// The client's text, then the tags the retry rule looks for, then the detail.
std::string cause_text(const Transfer& t, CURLcode code, const char* detail) {
  std::string out = curl_easy_strerror(code);
  curl_off_t connected_at = 0;
  curl_easy_getinfo(t.curl, CURLINFO_CONNECT_TIME_T, &connected_at);
  if (code == CURLE_OPERATION_TIMEDOUT) out += " [timeout]";
  if (connect_failure(code) || (!t.head_done && connected_at == 0)) out += " [connect]";
  if (t.head_done) out += " [body]";
  if (detail && *detail) out += fmt::format(": {}", detail);
  return out;
}

void send(const RuntimeServices& services, TelemetryEvent event) {
  event.step = kStep;
  services.telemetry(event);
}

void phase(const RuntimeServices& services, TelemetryEvent::Kind kind, std::string_view name) {
  TelemetryEvent e;
  e.kind = kind;
  e.phase = name;
  send(services, std::move(e));
}

void phase_fail(const RuntimeServices& services, std::string_view name, std::string failure, std::string message) {
  TelemetryEvent e;
  e.kind = TelemetryEvent::Kind::phase_fail;
  e.phase = name;
  e.failure = std::move(failure);
  e.message = std::move(message);
  send(services, std::move(e));
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

DownloadTiming download_timing() {
  std::lock_guard lk(timing_slot().mutex);
  return timing_slot().timing.value_or(DownloadTiming{});
}

void set_download_timing(std::optional<DownloadTiming> timing) {
  std::lock_guard lk(timing_slot().mutex);
  timing_slot().timing = std::move(timing);
}

uint64_t dl_resumed_from() { return resumed_from().load(); }

bool take_verified_tarball() { return verified_tarball().exchange(false); }

bool prefetch_running() { return prefetch_flag().load(); }

std::expected<fs::path, std::string> download_tarball_impl(const DownloadLineSink& line,
                                                           const DownloadProgressSink& progress) {
  std::lock_guard held(download_lock());
  const RuntimeServices services = runtime_services();
  const DownloadTiming timing = download_timing();
  const ImageSourceSettings settings = image_source_settings();
  const fs::path dir = tarball_cache_dir();
  const fs::path image = cached_tarball_path();
  const fs::path part = tarball_part_path();
  const fs::path record = tarball_record_path();
  const std::string url = tarball_url();
  const std::string expected = tarball_sha256();
  std::error_code ec;

  // Without a real digest nothing can be checked: a download would be thrown away after its
  // check, and a cached image deleted by it.
  if (auto unset = image_digest_unset()) {
    base::log("[wsl-tarball] {}", *unset);
    return std::unexpected(*unset);
  }

  // A complete image from before is reused when its digest still matches.
  if (entry_exists(image)) {
    auto size = fs::file_size(image, ec);
    double size_mb = ec ? 0.0 : mb(size);
    phase(services, TelemetryEvent::Kind::phase_start, "image_checksum");
    auto checked = verify_tarball_sha256(image, expected);
    if (checked) {
      phase(services, TelemetryEvent::Kind::phase_ok, "image_checksum");
      progress(100.0, fmt::format("  ✓ workspace image already downloaded ({:.0f} MB, SHA256 OK), skipping the download",
                                  size_mb));
      verified_tarball().store(true);
      return image;
    }
    phase_fail(services, "image_checksum", "sha256 mismatch", checked.error());
    line(fmt::format("  ⚠ cached image ({:.0f} MB) is not the expected {} build (stale after a version bump, or corrupt), "
                     "discarding it and re-downloading",
                     size_mb, tarball_version()));
  }

  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create cache dir {}: {}", quoted_path(dir), ec.message()));

  uint64_t offset = 0;
  if (entry_exists(part)) {
    auto size = fs::file_size(part, ec);
    uint64_t part_size = ec ? 0 : size;
    auto doc = base::read_json_file(record);
    bool compatible = false, complete = false;
    if (doc.state == base::JsonFile::State::ok && doc.value.is_object()) {
      const auto& v = doc.value;
      compatible = v.contains("url") && v["url"].is_string() && v["url"].get<std::string>() == url &&
                   v.contains("sha256") && v["sha256"].is_string() && v["sha256"].get<std::string>() == expected;
      if (v.contains("total") && v["total"].is_number_unsigned()) {
        uint64_t total = v["total"].get<uint64_t>();
        complete = total >= 1 && total <= part_size;
      }
    }
    if (compatible && !complete && part_size > 0) {
      offset = part_size;
      line(fmt::format("  ↻ resuming the golden image download from {:.0f} MB (left by an earlier attempt{})", mb(part_size),
                       ""));
    } else {
      remove_quietly(part);
      remove_quietly(record);
      if (part_size > 0) line("  ⚠ discarding a partial download that belongs to a different image build");
    }
  }

  base::log("[wsl-tarball] fetching {} (resume from byte {})", url, offset);
  fetch_started().store(true);
  phase(services, TelemetryEvent::Kind::phase_start, "image_download");

  // The client: one per attempt.
  if (auto allowed = image_url_allowed(url, settings); !allowed) {
    return std::unexpected(fmt::format("tarball client could not be built: {}", allowed.error()));
  }
  curl_init_once();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected(std::string("tarball client could not be built: curl_easy_init failed"));
  CURL* c = handle.get();
  const char* protocols = settings.allow_loopback_http ? "http,https" : "https";
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timing.connect_limit.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timing.request_limit.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::string range;
  if (offset > 0) {
    range = fmt::format("Range: bytes={}-", offset);
    headers.reset(curl_slist_append(nullptr, range.c_str()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }

  Transfer t;
  t.curl = c;
  t.timing = &timing;
  int fd = -1;
  bool resumed = false;
  uint64_t total = 0;
  uint64_t written = 0;
  Clock::time_point body_start{}, last_line{};

  t.on_head = [&]() -> bool {
    if (t.status < 200 || t.status > 299) {
      t.stop_error = fmt::format("tarball GET {}: HTTP {}", url, status_text(t.status));
      return false;
    }
    if (offset > 0) {
      resumed = t.status == 206;
      if (!resumed) {
        line("  ⚠ the server did not honour the byte range, downloading from the start");
        offset = 0;
      }
    }
    resumed_from().store(offset);
    curl_off_t length = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    total = length > 0 ? static_cast<uint64_t>(length) + (resumed ? offset : 0) : 0;
    if (total > 0) {
      nlohmann::json r = {{"sha256", expected}, {"total", total}, {"url", url}};
      (void)base::write_file_atomic(record, r.dump(), 0644);
      if (!resumed) {
        progress(0.0, fmt::format("  ↓ downloading {}, {:.0f} MB total…", "the workspace image", mb(total)));
      } else {
        double pct = std::min(static_cast<double>(offset) / static_cast<double>(total) * 100.0, 99.9);
        progress(pct, fmt::format("  ↓ downloading {}, {:.0f} MB total, {:.0f} MB already here…", "the workspace image",
                                  mb(total), mb(offset)));
      }
    } else {
      line("  ↓ downloading the workspace image…");
    }
    if (resumed) {
      fd = ::open(part.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) {
        t.stop_error = fmt::format("tarball open for resume {}: {}", quoted_path(part), base::system_error_text(errno));
        return false;
      }
    } else {
      fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) {
        t.stop_error = fmt::format("tarball create {}: {}", quoted_path(part), base::system_error_text(errno));
        return false;
      }
    }
    written = offset;
    body_start = last_line = Clock::now();
    return true;
  };

  t.on_piece = [&](const char* data, size_t n) -> bool {
    for (size_t done = 0; done < n;) {
      ssize_t w = ::write(fd, data + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        t.stop_error = fmt::format("tarball write {}: {}", quoted_path(part), base::system_error_text(errno));
        return false;
      }
      done += static_cast<size_t>(w);
    }
    written += n;
    TelemetryEvent e;
    e.kind = TelemetryEvent::Kind::progress;
    e.phase = "image_download";
    e.done = written;
    e.total = total;
    send(services, std::move(e));
    if (Clock::now() - last_line >= timing.progress_interval) {
      last_line = Clock::now();
      double elapsed = seconds_since(body_start);
      double rate = static_cast<double>(written > offset ? written - offset : 0) / elapsed;
      double speed = rate * 8.0 / 1e6;
      if (total > 0) {
        double pct = std::min(static_cast<double>(written) / static_cast<double>(total) * 100.0, 99.9);
        double eta = rate > 1.0 ? static_cast<double>(total > written ? total - written : 0) / rate : 0.0;
        progress(pct, fmt::format("  ↓ {}: {:.0f}/{:.0f} MB ({:.0f}%) @ {:.1f} Mbps, ETA ~{}", "workspace image",
                                  mb(written), mb(total), pct, speed, fmt_dur(eta)));
      } else {
        progress(-1.0, fmt::format("  ↓ {}: {:.0f} MB @ {:.1f} Mbps", "workspace image", mb(written), speed));
      }
    }
    return true;
  };

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, body_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, xfer_cb);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  t.started = Clock::now();
  CURLcode code = curl_easy_perform(c);
  // A head with an empty body reaches no body callback.
  if ((code == CURLE_OK || code == CURLE_PARTIAL_FILE) && t.head_done && !t.head_taken && t.stop_error.empty()) {
    t.head_taken = true;
    t.on_head();
  }
  if (fd >= 0) ::close(fd);

  if (!t.stop_error.empty()) return std::unexpected(t.stop_error);
  if (t.head_timeout) {
    return std::unexpected(fmt::format("tarball GET {}: the download server did not answer within {} s [timeout]", url,
                                       whole_seconds(timing.head_limit)));
  }
  if (t.piece_timeout) {
    return std::unexpected(fmt::format("tarball read body: no data for {} s, at byte {} [timeout]",
                                       whole_seconds(timing.piece_limit), written));
  }
  // A stream that ends before the announced length is judged below, with the figures.
  if (code != CURLE_OK && !(code == CURLE_PARTIAL_FILE && t.head_taken)) {
    if (!t.head_taken) return std::unexpected(fmt::format("tarball GET {}: {}", url, cause_text(t, code, error_buffer)));
    return std::unexpected(fmt::format("tarball read body: {}", cause_text(t, code, error_buffer)));
  }
  if (!t.head_taken) {
    return std::unexpected(fmt::format("tarball GET {}: {}", url, "the server sent no answer"));
  }

  if (total == 0 || written >= total) {
    fs::rename(part, image, ec);
    if (ec) return std::unexpected(fmt::format("tarball rename {} -> {}: {}", quoted_path(part), quoted_path(image), ec.message()));
    remove_quietly(record);
    double elapsed = seconds_since(body_start);
    double avg = static_cast<double>(written - offset) * 8.0 / 1e6 / elapsed;
    progress(100.0, fmt::format("  ✓ {} downloaded, {:.0f} MB in {} ({:.1f} Mbps avg)", "workspace image", mb(written),
                                fmt_dur(elapsed), avg));
    base::log("[wsl-tarball] downloaded {} bytes to {}", written, quoted_path(image));
    return image;
  }
  return std::unexpected(fmt::format(
      "tarball download stopped at {} of {} bytes ({:.1f}%) before the stream ended; the partial file is kept and the "
      "next attempt resumes from there",
      written, total, static_cast<double>(written) / static_cast<double>(total) * 100.0));
}

std::expected<fs::path, std::string> download_tarball_once(const DownloadLineSink& line,
                                                           const DownloadProgressSink& progress) {
  fetch_started().store(false);
  auto result = download_tarball_impl(line, progress);
  if (fetch_started().exchange(false)) {
    const RuntimeServices services = runtime_services();
    if (!result) {
      phase_fail(services, "image_download", "[wsl-tarball] download failed", result.error());
    } else {
      uint64_t from = resumed_from().exchange(0);
      std::error_code ec;
      uint64_t size = fs::file_size(*result, ec);
      if (ec) size = 0;
      uint64_t pct = 0;
      if (size > 0) {
        unsigned __int128 scaled = static_cast<unsigned __int128>(from) * 100;
        uint64_t capped = scaled > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                                          : static_cast<uint64_t>(scaled);
        pct = capped / size;
      }
      TelemetryEvent e;
      e.kind = TelemetryEvent::Kind::phase_ok_with;
      e.phase = "image_download";
      e.extra = {{"resumed_from_pct", std::to_string(pct)}, {"total", std::to_string(size)}};
      send(services, std::move(e));
    }
  }
  return result;
}

std::optional<uint16_t> dl_http_status(std::string_view error) {
  auto at = error.find("HTTP ");
  if (at == std::string_view::npos) return std::nullopt;
  auto digits = error.substr(at + 5);
  if (digits.size() < 3) return std::nullopt;
  uint16_t value = 0;
  for (int i = 0; i < 3; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return std::nullopt;
    value = static_cast<uint16_t>(value * 10 + (digits[i] - '0'));
  }
  return value;
}

std::optional<uint16_t> dl_http_status_pub(std::string_view error) { return dl_http_status(error); }

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

bool contains_any(const std::string& haystack, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return haystack.find(n) != std::string::npos; });
}

}  // namespace

bool dl_retryable(std::string_view error) {
  std::string l = lower(error);
  if (contains_any(l, {"image-digest-unset", "sha256", "tarball write", "tarball create", "create cache dir", "disk-almost-full", "no space",
                       "tarball rename"})) {
    return false;
  }
  if (auto status = dl_http_status(error)) return *status == 408 || *status == 429 || *status >= 500;
  return contains_any(l, {"[timeout]", "[connect]", "[body]", "stopped at", "tarball get", "tarball read body"});
}

std::string dl_retry_line(std::string_view error, uint64_t wait_secs, int next, int max) {
  std::string reason;
  if (auto status = dl_http_status(error)) {
    if (*status == 429) reason = "the download server asked us to slow down (HTTP 429)";
    else if (*status < 500) reason = fmt::format("the download server answered HTTP {}", *status);
    else reason = fmt::format("the download server answered with an error (HTTP {}), a problem on its side, not your connection", *status);
  } else if (lower(error).find("[connect]") != std::string::npos) {
    reason = "this computer could not connect to the download server";
  } else if (error.find("stopped at") != std::string_view::npos) {
    reason = "the download stopped part way (the part already here is kept)";
  } else {
    reason = "the download server stopped answering";
  }
  return fmt::format("  ⚠ {}; trying again in {} s (try {} of {})", reason, wait_secs, next, max);
}

std::expected<fs::path, std::string> download_tarball(const DownloadLineSink& line, const DownloadProgressSink& progress) {
  const DownloadTiming timing = download_timing();
  auto start = Clock::now();
  for (int attempt = 1;; ++attempt) {
    auto result = download_tarball_once(line, progress);
    if (result) return result;
    const std::string& e = result.error();
    if (dl_retryable(e) && attempt < kDownloadMaxTries) {
      auto wait = timing.retry_waits[static_cast<size_t>(attempt - 1)];
      base::log("[wsl-tarball] try {} of {} failed ({}); trying again in {} s", attempt, kDownloadMaxTries, e, wait.count());
      progress(-1.0, dl_retry_line(e, static_cast<uint64_t>(wait.count()), attempt + 1, kDownloadMaxTries));
      if (timing.sleep) timing.sleep(wait);
      else std::this_thread::sleep_for(wait);
      continue;
    }
    if (attempt == 1) return result;
    auto secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
    base::log("[wsl-tarball] giving up after {} tries over {} s: {}", attempt, secs, e);
    return std::unexpected(fmt::format("{} (gave up after {} tries over {} minutes)", e, attempt, (secs + 59) / 60));
  }
}

namespace {

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

void prefetch_golden_image() {
  if (prefetch_flag().exchange(true)) return;
  struct Clear {
    ~Clear() { prefetch_flag().store(false); }
  } clear;
  if (auto check = install_disk_check(); !check) {
    base::log("[wsl-tarball prefetch] not starting: {}", check.error());
    return;
  }
  double last = -100.0;
  auto result = download_tarball_once(
      [](const std::string& text) { base::log("[wsl-tarball prefetch] {}", trimmed(text)); },
      [&last](double pct, const std::string& text) {
        if (pct < 0 || pct >= 100 || pct - last >= 10) {
          last = pct;
          base::log("[wsl-tarball prefetch] {}", trimmed(text));
        }
      });
  if (result) base::log("[wsl-tarball prefetch] image ready at {}", quoted_path(*result));
  else base::log("[wsl-tarball prefetch] stopped: {} (the workspace step resumes it)", result.error());
}

}  // namespace td::workspace
