/*
 * Fetches the workspace image into the cache, resuming partial files and retrying failures that
 * may pass. download loops over download_once, which wraps download_impl and reports how the fetch
 * ended; prefetch makes a single attempt through the same path. An attempt reuses a cached image
 * whose digest matches, or streams into a part file that is renamed when complete, with a small
 * JSON record beside it saying which image the part belongs to. Attempts share one lock, and
 * process-wide atomics carry facts from the transfer to the reporting around it.
 */
#include "workspace/image/image_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/debug_form.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "net/http_client.h"
#include "core/telemetry/telemetry.h"
#include "workspace/image/image_source.h"

namespace td::workspace {

namespace fs = std::filesystem;

namespace {

constexpr double kMiB = 1048576.0;
constexpr const char* kStep = "ensure-workspace";

// Held for a whole attempt, digest check included. A workspace step that arrives during a prefetch
// waits here and then finds either the finished image or a part to resume.
std::mutex& download_lock() {
  // The image file on disk is one per process, so one lock on downloading it.
  static std::mutex m;
  return m;
}
// Set once an attempt gets past the cached image and goes for the network. download_once reads it
// to decide whether a download phase was opened that now needs an end event.
std::atomic<bool>& fetch_started() {
  // The program has one workspace machine, so one image fetch at a time whose start is noted here.
  static std::atomic<bool> v{false};
  return v;
}
// Holds the offset actually used, after the server has accepted or ignored the range;
// download_once takes it for the resume percentage.
std::atomic<uint64_t>& resumed_from() {
  // The program has one workspace machine, so one image fetch at a time whose resume offset is noted here.
  static std::atomic<uint64_t> v{0};
  return v;
}
std::atomic<bool>& verified_tarball() {
  // The program has one workspace machine, so one image, whose reuse after a digest check is noted here.
  static std::atomic<bool> v{false};
  return v;
}

// Unlisted codes give an empty phrase, and status_text then prints the number alone: 404 becomes
// "404 Not Found", 599 stays "599".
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

// At least one millisecond, so the speed calculations never divide by zero.
double seconds_between(base::TimePoint from, base::TimePoint to) {
  return std::max(0.001, std::chrono::duration<double>(to - from).count());
}

// Rounds up, so a limit of 1500 ms is shown as 2 s and one below a second is not shown as 0.
uint64_t whole_seconds(std::chrono::milliseconds d) { return static_cast<uint64_t>((d.count() + 999) / 1000); }

// The client's words for a failure, then the tags the retry rule looks for, then the detail.
std::string cause_text(const net::HttpFailure& failure) {
  using Kind = net::HttpFailure::Kind;
  std::string out = failure.message;
  if (failure.kind == Kind::timed_out) out += " [timeout]";
  // Besides the two explicit kinds, any failure before a connection was made counts as a connect
  // problem, a time-out included; such a text carries both tags.
  if (failure.kind == Kind::refused || failure.kind == Kind::no_connection ||
      (!failure.head_received && !failure.connected)) {
    out += " [connect]";
  }
  if (failure.head_received) out += " [body]";
  if (!failure.detail.empty()) out += fmt::format(": {}", failure.detail);
  return out;
}

using Code = DownloadFailure::Code;

// The unexpected value converts to the result type of whichever method returns it, so each error
// exit stays a single statement.
std::unexpected<DownloadFailure> failed(Code code, std::string text, std::optional<uint16_t> status = std::nullopt) {
  return std::unexpected(DownloadFailure{.code = code, .text = std::move(text), .http_status = status});
}

// The code of a transfer failure the client reported: whether cause_text tags it [connect].
Code code_of(const net::HttpFailure& failure) {
  using Kind = net::HttpFailure::Kind;
  const bool connect = failure.kind == Kind::refused || failure.kind == Kind::no_connection ||
                       (!failure.head_received && !failure.connected);
  // Everything after a connection was made, a broken body included, is no_answer. Both codes are
  // retried; they differ in what the user is told.
  return connect ? Code::no_connection : Code::no_answer;
}

// Every event of this download goes out through here, so all carry the same step name.
void send(telemetry::SetupEvent event) {
  event.step = kStep;
  telemetry::record_setup(event);
}

void phase(telemetry::SetupEvent::Kind kind, std::string_view name) {
  telemetry::SetupEvent e;
  e.kind = kind;
  e.phase = name;
  send(std::move(e));
}

void phase_fail(std::string_view name, std::string failure, std::string message) {
  telemetry::SetupEvent e;
  e.kind = telemetry::SetupEvent::Kind::phase_fail;
  e.phase = name;
  e.failure = std::move(failure);
  e.message = std::move(message);
  send(std::move(e));
}

// The result is dropped on purpose: a file that is already gone is as good as removed, and a
// failed clean-up should not end a download.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

uint64_t dl_resumed_from() { return resumed_from().load(); }

// Reading clears the note, so one reuse of a cached image is reported to one caller only.
bool take_verified_tarball() { return verified_tarball().exchange(false); }

ImageDownloader::ImageDownloader(Boundaries boundaries, Options options)
    : boundaries_(std::move(boundaries)), options_(options) {}

bool ImageDownloader::prefetch_running() const { return prefetching_.load(); }

ImageDownloader& image_downloader() {
  // The process has one image cache, whose attempts run one at a time: one downloader serves it,
  // made once and never destroyed, as a prefetch may still run at exit.
  static auto& downloader = *new ImageDownloader({.clock = base::system_clock()});
  return downloader;
}

// One attempt without retries: cached image, then resume decision, request, and judgement of what
// arrived. An error return after the transfer leaves the part file in place for the next attempt.
std::expected<fs::path, DownloadFailure> ImageDownloader::download_impl(const DownloadLineSink& line,
                                                                    const DownloadProgressSink& progress) {
  std::lock_guard held(download_lock());
  const Options& timing = options_;
  base::Clock& clock = boundaries_.clock;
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
    return failed(Code::digest_unset, *unset);
  }

  // A complete image from before is reused when its digest still matches.
  if (entry_exists(image)) {
    // An unreadable size only makes the message say 0 MB; the digest check alone decides about the
    // reuse.
    auto size = fs::file_size(image, ec);
    double size_mb = ec ? 0.0 : mb(size);
    phase(telemetry::SetupEvent::Kind::phase_start, "image_checksum");
    auto checked = verify_tarball_sha256(image, expected);
    if (checked) {
      phase(telemetry::SetupEvent::Kind::phase_ok, "image_checksum");
      progress(100.0, fmt::format("  ✓ workspace image already downloaded ({:.0f} MB, SHA256 OK), skipping the download",
                                  size_mb));
      // Only this path sets the note; a freshly downloaded image does not.
      verified_tarball().store(true);
      return image;
    }
    phase_fail("image_checksum", "sha256 mismatch", checked.error());
    line(fmt::format("  ⚠ cached image ({:.0f} MB) is not the expected {} build (stale after a version bump, or corrupt), "
                     "discarding it and re-downloading",
                     size_mb, tarball_version()));
  }

  // A directory that already exists is not an error here.
  fs::create_directories(dir, ec);
  if (ec) return failed(Code::local_file, fmt::format("create cache dir {}: {}", base::debug_form(dir), ec.message()));

  uint64_t offset = 0;
  if (entry_exists(part)) {
    auto size = fs::file_size(part, ec);
    uint64_t part_size = ec ? 0 : size;
    auto doc = base::read_json_file(record);
    bool compatible = false, complete = false;
    if (doc.state == base::JsonFile::State::ok && doc.value.is_object()) {
      const auto& v = doc.value;
      // Both the address and the digest must match. Appending to a part of another build would
      // join two images into one file and waste the whole transfer.
      compatible = v.contains("url") && v["url"].is_string() && v["url"].get<std::string>() == url &&
                   v.contains("sha256") && v["sha256"].is_string() && v["sha256"].get<std::string>() == expected;
      if (v.contains("total") && v["total"].is_number_unsigned()) {
        uint64_t total = v["total"].get<uint64_t>();
        // A part that already has all its bytes is not resumed, as a range starting at the end of
        // the file has nothing to return. With a total of 1000, a part of 999 resumes and one of
        // 1000 starts over.
        complete = total >= 1 && total <= part_size;
      }
    }
    if (compatible && !complete && part_size > 0) {
      offset = part_size;
      line(fmt::format("  ↻ resuming the golden image download from {:.0f} MB (left by an earlier attempt{})", mb(part_size),
                       ""));
    } else {
      // The part and its record go together, so a stale record cannot vouch for a new part.
      remove_quietly(part);
      remove_quietly(record);
      if (part_size > 0) line("  ⚠ discarding a partial download that belongs to a different image build");
    }
  }

  base::log("[wsl-tarball] fetching {} (resume from byte {})", url, offset);
  // Set before the address check below, so a refused address is also reported as a failed download
  // phase.
  fetch_started().store(true);
  phase(telemetry::SetupEvent::Kind::phase_start, "image_download");

  // The client: one per attempt.
  if (auto allowed = image_url_allowed(url, settings); !allowed) {
    // Classed as an address error, which is not retried: the same URL and settings would be
    // refused again.
    return failed(Code::address, fmt::format("tarball client could not be built: {}", allowed.error()));
  }
  net::HttpRequest request;
  request.url = url;
  request.protocols = settings.allow_loopback_http ? "http,https" : "https";
  // Separate limits for separate stalls: connecting, the whole request, the wait for the response
  // head and a pause between pieces of the body. The last two get their own messages further down.
  request.connect_timeout = timing.connect_limit;
  request.timeout = timing.request_limit;
  request.head_timeout = timing.head_limit;
  request.stall_timeout = timing.piece_limit;
  // A download from outside goes through the proxy the environment names, as any other would.
  request.no_proxy.reset();
  // An open-ended range: with 500 bytes on disk it asks for "bytes=500-".
  if (offset > 0) request.headers.add("Range", fmt::format("bytes={}-", offset));

  base::UniqueFd fd;
  std::optional<DownloadFailure> stop_error;  // set by our own callbacks when they end the transfer
  bool head_taken = false;
  bool resumed = false;
  uint64_t total = 0;
  uint64_t written = 0;
  base::TimePoint body_start{}, last_line{};

  // Runs when the response head arrives and settles offset, total and the open file before any
  // body byte is written. Returning false ends the transfer, with the reason in stop_error.
  request.on_head = [&](const net::ResponseHead& head) -> bool {
    head_taken = true;
    // Checked before the file is opened, so an error page neither truncates the part nor gets
    // appended to it.
    if (head.status < 200 || head.status > 299) {
      stop_error = DownloadFailure{.code = Code::http_status,
                                   .text = fmt::format("tarball GET {}: HTTP {}", url, status_text(head.status)),
                                   .http_status = static_cast<uint16_t>(head.status)};
      return false;
    }
    if (offset > 0) {
      // Only 206 means the body continues at the offset. Any other success carries the file from
      // its start, so the offset drops to 0 and the part is truncated below.
      resumed = head.status == 206;
      if (!resumed) {
        line("  ⚠ the server did not honour the byte range, downloading from the start");
        offset = 0;
      }
    }
    resumed_from().store(offset);
    const uint64_t length = head.content_length.value_or(0);
    // A resumed answer announces only the remaining bytes: offset 300 with length 700 gives 1000.
    // Zero stands for an unknown length from here on.
    total = length > 0 ? length + (resumed ? offset : 0) : 0;
    if (total > 0) {
      // Written before the first body byte, so even an early interruption leaves a part that the
      // next attempt can identify. Without a known length no record is written.
      nlohmann::json r = {{"sha256", expected}, {"total", total}, {"url", url}};
      (void)base::write_file_atomic(record, r.dump(), 0644);
      if (!resumed) {
        progress(0.0, fmt::format("  ↓ downloading {}, {:.0f} MB total…", "the workspace image", mb(total)));
      } else {
        // Held at 99.9, because 100 is reported only when the image is in place.
        double pct = std::min(static_cast<double>(offset) / static_cast<double>(total) * 100.0, 99.9);
        progress(pct, fmt::format("  ↓ downloading {}, {:.0f} MB total, {:.0f} MB already here…", "the workspace image",
                                  mb(total), mb(offset)));
      }
    } else {
      line("  ↓ downloading the workspace image…");
    }
    if (resumed) {
      // No O_CREAT: if the part has vanished since it was measured, the open fails instead of
      // starting a new file in the middle of the image.
      fd.reset(::open(part.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      if (!fd) {
        stop_error = DownloadFailure{.code = Code::local_file, .text = fmt::format("tarball open for resume {}: {}", base::debug_form(part), base::system_error_text(errno))};
        return false;
      }
    } else {
      fd.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (!fd) {
        stop_error = DownloadFailure{.code = Code::local_file, .text = fmt::format("tarball create {}: {}", base::debug_form(part), base::system_error_text(errno))};
        return false;
      }
    }
    // Counts bytes of the whole file, the resumed ones included, so it compares directly with
    // total. The clock starts here, which keeps connecting and waiting out of the speed.
    written = offset;
    body_start = last_line = clock.now();
    return true;
  };

  // Stores a whole piece before it is counted; returning false ends the transfer.
  request.on_body = [&](std::string_view chunk) -> bool {
    const size_t n = chunk.size();
    for (size_t done = 0; done < n;) {
      // write may take fewer bytes than offered, so the loop goes on from where it stopped; an
      // interrupted call is simply repeated.
      ssize_t w = ::write(fd.get(), chunk.data() + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        stop_error = DownloadFailure{.code = Code::local_file, .text = fmt::format("tarball write {}: {}", base::debug_form(part), base::system_error_text(errno))};
        return false;
      }
      done += static_cast<size_t>(w);
    }
    written += n;
    // Telemetry gets an event for every piece, while the visible line below is held to the
    // progress interval.
    telemetry::SetupEvent e;
    e.kind = telemetry::SetupEvent::Kind::progress;
    e.phase = "image_download";
    e.done = written;
    e.total = total;
    send(std::move(e));
    if (clock.now() - last_line >= timing.progress_interval) {
      last_line = clock.now();
      double elapsed = seconds_between(body_start, last_line);
      // Only bytes of this attempt count, or a resume would look impossibly fast. From 300 to 400
      // million bytes in 10 s the rate is 10 million bytes a second, shown as 80 Mbps; 200 million
      // bytes left give an ETA of 20 s.
      double rate = static_cast<double>(written > offset ? written - offset : 0) / elapsed;
      double speed = rate * 8.0 / 1e6;
      if (total > 0) {
        double pct = std::min(static_cast<double>(written) / static_cast<double>(total) * 100.0, 99.9);
        // A rate near zero would give an absurd or infinite estimate, so it shows as 0.
        double eta = rate > 1.0 ? static_cast<double>(total > written ? total - written : 0) / rate : 0.0;
        progress(pct, fmt::format("  ↓ {}: {:.0f}/{:.0f} MB ({:.0f}%) @ {:.1f} Mbps, ETA ~{}", "workspace image",
                                  mb(written), mb(total), pct, speed, fmt_dur(eta)));
      } else {
        // A negative percentage tells the sink that the share done is unknown.
        progress(-1.0, fmt::format("  ↓ {}: {:.0f} MB @ {:.1f} Mbps", "workspace image", mb(written), speed));
      }
    }
    return true;
  };

  const auto answer = net::exchange(request);
  // Closes the part before it is judged and renamed.
  fd.reset();

  // Looked at first: when a callback ended the transfer, its own reason is more exact than the
  // failure the client reports for it.
  if (stop_error) return std::unexpected(std::move(*stop_error));
  if (!answer) {
    using Kind = net::HttpFailure::Kind;
    const net::HttpFailure& failure = answer.error();
    if (failure.kind == Kind::head_timeout) {
      return failed(Code::no_answer, fmt::format("tarball GET {}: the download server did not answer within {} s [timeout]",
                                                 url, whole_seconds(timing.head_limit)));
    }
    if (failure.kind == Kind::stalled) {
      return failed(Code::no_answer, fmt::format("tarball read body: no data for {} s, at byte {} [timeout]",
                                                 whole_seconds(timing.piece_limit), written));
    }
    // A stream that ends before the announced length is judged below, with the figures.
    if (!(failure.kind == Kind::cut_short && head_taken)) {
      // Whether a head arrived decides the wording: a failed request before it, a failed body read
      // after it.
      if (!head_taken) return failed(code_of(failure), fmt::format("tarball GET {}: {}", url, cause_text(failure)));
      return failed(code_of(failure), fmt::format("tarball read body: {}", cause_text(failure)));
    }
  }
  if (!head_taken) {
    return failed(Code::no_answer, fmt::format("tarball GET {}: {}", url, "the server sent no answer"));
  }

  // With a known length every byte must be there. The digest is not checked here: fresh_import
  // verifies the returned file, and a later attempt verifies it as a cached image.
  if (total == 0 || written >= total) {
    // Until this point the data sits under the part name, so an interrupted transfer is not taken
    // for a finished image.
    fs::rename(part, image, ec);
    if (ec) {
      return failed(Code::local_file, fmt::format("tarball rename {} -> {}: {}", base::debug_form(part),
                                                  base::debug_form(image), ec.message()));
    }
    // The record describes the part, which no longer exists after the rename.
    remove_quietly(record);
    double elapsed = seconds_between(body_start, clock.now());
    // The average leaves out resumed bytes too, so it shows the speed of this attempt.
    double avg = static_cast<double>(written - offset) * 8.0 / 1e6 / elapsed;
    progress(100.0, fmt::format("  ✓ {} downloaded, {:.0f} MB in {} ({:.1f} Mbps avg)", "workspace image", mb(written),
                                fmt_dur(elapsed), avg));
    base::log("[wsl-tarball] downloaded {} bytes to {}", written, base::debug_form(image));
    return image;
  }
  // Reached only with a known total and fewer bytes on disk. Part and record both stay, and the
  // code stopped_short makes the retry loop come back for the rest.
  return failed(Code::stopped_short, fmt::format(
      "tarball download stopped at {} of {} bytes ({:.1f}%) before the stream ended; the partial file is kept and the "
      "next attempt resumes from there",
      written, total, static_cast<double>(written) / static_cast<double>(total) * 100.0));
}

std::expected<fs::path, DownloadFailure> ImageDownloader::download_once(const DownloadLineSink& line,
                                                                    const DownloadProgressSink& progress) {
  fetch_started().store(false);
  auto result = download_impl(line, progress);
  // True only if the attempt opened a download phase, which then gets its one end event here;
  // reuse of a cached image or an unset digest sends none.
  if (fetch_started().exchange(false)) {
    if (!result) {
      phase_fail("image_download", "[wsl-tarball] download failed", result.error().text);
    } else {
      // Taken and cleared together, so the offset is not counted again for a later fetch.
      uint64_t from = resumed_from().exchange(0);
      std::error_code ec;
      uint64_t size = fs::file_size(*result, ec);
      if (ec) size = 0;
      uint64_t pct = 0;
      if (size > 0) {
        // Multiplied in 128 bits so a huge offset cannot wrap before the cap. Resuming at 300 MB
        // of a 1200 MB image reports 25; an unreadable size reports 0.
        unsigned __int128 scaled = static_cast<unsigned __int128>(from) * 100;
        uint64_t capped = scaled > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                                          : static_cast<uint64_t>(scaled);
        pct = capped / size;
      }
      telemetry::SetupEvent e;
      e.kind = telemetry::SetupEvent::Kind::phase_ok_with;
      e.phase = "image_download";
      e.extra = {{"resumed_from_pct", std::to_string(pct)}, {"total", std::to_string(size)}};
      send(std::move(e));
    }
  }
  return result;
}

// Reads the three digits after the first "HTTP " in a message: "HTTP 404 Not Found" gives 404.
// Fewer than three characters, or a non-digit among them, gives none.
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

// Retries what time may cure. A missing digest, a local file problem or a bad address would fail
// the same way again.
bool dl_retryable(const DownloadFailure& failure) {
  switch (failure.code) {
    case Code::digest_unset:
    case Code::local_file:
    case Code::address:
      return false;
    case Code::http_status: {
      // 503 is tried again and 404 is not; a failure without a status counts as 0 and is not
      // retried.
      const uint16_t status = failure.http_status.value_or(0);
      return status == 408 || status == 429 || status >= 500;
    }
    case Code::no_connection:
    case Code::no_answer:
    case Code::stopped_short:
      return true;
  }
  // Reached only by a value outside the listed codes, which is not retried.
  return false;
}

// next is the number of the try about to start, not of the one that failed.
std::string dl_retry_line(const DownloadFailure& failure, uint64_t wait_secs, int next, int max) {
  std::string reason;
  if (failure.code == Code::http_status && failure.http_status) {
    const uint16_t status = *failure.http_status;
    // 429 must be tested before the general "below 500" branch, which would otherwise take it.
    if (status == 429) reason = "the download server asked us to slow down (HTTP 429)";
    else if (status < 500) reason = fmt::format("the download server answered HTTP {}", status);
    else reason = fmt::format("the download server answered with an error (HTTP {}), a problem on its side, not your connection", status);
  } else if (failure.code == Code::no_connection) {
    reason = "this computer could not connect to the download server";
  } else if (failure.code == Code::stopped_short) {
    reason = "the download stopped part way (the part already here is kept)";
  } else {
    reason = "the download server stopped answering";
  }
  return fmt::format("  ⚠ {}; trying again in {} s (try {} of {})", reason, wait_secs, next, max);
}

// Blocks through all tries and the waits between them. Each try begins anew in download_once, so
// it picks up whatever part the previous one left.
std::expected<fs::path, DownloadFailure> ImageDownloader::download(const DownloadLineSink& line,
                                                               const DownloadProgressSink& progress) {
  base::Clock& clock = boundaries_.clock;
  auto start = clock.now();
  for (int attempt = 1;; ++attempt) {
    auto result = download_once(line, progress);
    if (result) return result;
    const DownloadFailure& failure = result.error();
    const std::string& e = failure.text;
    if (dl_retryable(failure) && attempt < kDownloadMaxTries) {
      // The first wait follows try 1, hence the minus one. The last try has no wait after it, so
      // the table needs one entry fewer than kDownloadMaxTries.
      auto wait = options_.retry_waits[static_cast<size_t>(attempt - 1)];
      base::log("[wsl-tarball] try {} of {} failed ({}); trying again in {} s", attempt, kDownloadMaxTries, e, wait.count());
      progress(-1.0, dl_retry_line(failure, static_cast<uint64_t>(wait.count()), attempt + 1, kDownloadMaxTries));
      // Waits on the injected clock, the same one that measures the total time below. The download
      // lock is not held meanwhile, so another caller may fetch.
      clock.block_for(wait);
      continue;
    }
    // A first try that cannot be retried keeps its plain text; speaking of several tries would be
    // untrue.
    if (attempt == 1) return result;
    auto secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count());
    base::log("[wsl-tarball] giving up after {} tries over {} s: {}", attempt, secs, e);
    // Minutes round up, so 61 s reads as 2. Code and status are passed on, so callers can still
    // tell the cause after the text has grown.
    return failed(failure.code, fmt::format("{} (gave up after {} tries over {} minutes)", e, attempt, (secs + 59) / 60),
                  failure.http_status);
  }
}

// Makes one attempt with no retries and shows nothing to the user; a part it leaves behind is
// resumed by the next download.
void ImageDownloader::prefetch() {
  // A second call while one is running returns at once instead of queueing on the download lock.
  if (prefetching_.exchange(true)) return;
  // Clears the flag on every way out, the early return after the disk check included; otherwise
  // one refusal would block later prefetches.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{prefetching_};
  if (auto check = install_disk_check(boundaries_.disk); !check) {
    base::log("[wsl-tarball prefetch] not starting: {}", check.error());
    return;
  }
  // Far enough below zero that the first update is logged, even at 0 percent.
  double last = -100.0;
  auto result = download_once(
      [](const std::string& text) { base::log("[wsl-tarball prefetch] {}", base::trim(text)); },
      [&last](double pct, const std::string& text) {
        // Logs about every ten points: after 0 the next line comes at 10 or more. Updates without
        // a percentage and the final one pass regardless.
        if (pct < 0 || pct >= 100 || pct - last >= 10) {
          last = pct;
          base::log("[wsl-tarball prefetch] {}", base::trim(text));
        }
      });
  if (result) base::log("[wsl-tarball prefetch] image ready at {}", base::debug_form(*result));
  else base::log("[wsl-tarball prefetch] stopped: {} (the workspace step resumes it)", result.error().text);
}

void prefetch_golden_image() { image_downloader().prefetch(); }


}  // namespace td::workspace
