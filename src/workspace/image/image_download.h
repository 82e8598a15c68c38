#pragma once

// Fetching the golden image into the per-user cache: one attempt (reuse a verified cached image,
// else resume or start the part file over HTTPS, stream it to disk, move it into place), the
// retry layer around it and the background prefetch. Everything blocks; attempts in the process
// run one at a time.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "workspace/stats/host_disk.h"

namespace td::workspace {

// One notice line for the caller's log.
using DownloadLineSink = std::function<void(const std::string&)>;
// A percentage (0 to 99.9 while bytes arrive, 100 when done, -1 when none applies) and a line.
using DownloadProgressSink = std::function<void(double, const std::string&)>;

inline constexpr int kDownloadMaxTries = 10;

// Why an attempt failed: the code the retry rule and its notice go by, and the text shown and logged.
struct DownloadFailure {
  enum class Code {
    digest_unset,   // the image's digest is a placeholder: nothing can be checked
    local_file,     // the cache folder, the part file or the move into place failed on this computer
    address,        // the client was not built: the image's address is not allowed
    http_status,    // the server answered with a status outside 2xx (`http_status`)
    no_connection,  // no connection to the server was made
    no_answer,      // the server stopped answering: a time limit, a broken transfer, no answer at all
    stopped_short,  // the stream ended before the announced length; the part file is kept
  };
  Code code = Code::no_answer;
  std::string text;
  // The server's status, for http_status.
  std::optional<uint16_t> http_status{};
};

// The fetch of the golden image with its waits and limits, the clock they pass on and the disk
// the prefetch measures first: the entry makes the program's one, a test makes its own.
class ImageDownloader {
 public:
  struct Options {
    std::chrono::milliseconds connect_limit{std::chrono::seconds(20)};
    std::chrono::milliseconds request_limit{std::chrono::seconds(3600)};
    // For the response head after sending, and for each next piece of the body.
    std::chrono::milliseconds head_limit{std::chrono::seconds(60)};
    std::chrono::milliseconds piece_limit{std::chrono::seconds(60)};
    std::chrono::milliseconds progress_interval{1500};
    // Wait after failed try n (1 to 9).
    std::array<std::chrono::seconds, 9> retry_waits{
        std::chrono::seconds(5),  std::chrono::seconds(10),  std::chrono::seconds(20),
        std::chrono::seconds(40), std::chrono::seconds(60),  std::chrono::seconds(90),
        std::chrono::seconds(120), std::chrono::seconds(120), std::chrono::seconds(120)};
  };
  struct Boundaries {
    base::Clock& clock;
    // The drive the prefetch checks for room before it starts.
    HostDisk disk{};
  };
  explicit ImageDownloader(Boundaries boundaries) : ImageDownloader(std::move(boundaries), Options{}) {}
  ImageDownloader(Boundaries boundaries, Options options);
  ImageDownloader(const ImageDownloader&) = delete;
  ImageDownloader& operator=(const ImageDownloader&) = delete;

  // One attempt with its closing telemetry: the cached image's path, or why it failed.
  std::expected<std::filesystem::path, DownloadFailure> download_once(const DownloadLineSink& line,
                                                                      const DownloadProgressSink& progress);
  // Up to 10 attempts with growing waits for failures another try may cure.
  std::expected<std::filesystem::path, DownloadFailure> download(const DownloadLineSink& line,
                                                                 const DownloadProgressSink& progress);
  // One attempt in the background, reporting only to the log; returns at once while another runs.
  void prefetch();
  bool prefetch_running() const;

 private:
  // The attempt without the closing telemetry.
  std::expected<std::filesystem::path, DownloadFailure> download_impl(const DownloadLineSink& line,
                                                                      const DownloadProgressSink& progress);

  Boundaries boundaries_;
  Options options_;
  std::atomic<bool> prefetching_{false};
};

// The program's downloader, on the system clock with the production waits: the entry's owners
// hold it, and the program's own runtime and prefetch are made with it.
ImageDownloader& image_downloader();

// Whether another try may cure the failure: a lost or silent connection, a cut stream, or a status
// of 408, 429 or 500 and above.
bool dl_retryable(const DownloadFailure& failure);
std::string dl_retry_line(const DownloadFailure& failure, uint64_t wait_secs, int next, int max);
// The status in a download's error text as the set-up's screens are handed it ("HTTP " and three
// digits).
std::optional<uint16_t> dl_http_status(std::string_view error);
std::optional<uint16_t> dl_http_status_pub(std::string_view error);

// The program downloader's prefetch.
void prefetch_golden_image();
// The prefetch as the set-up cascade starts it; a test that must not download hands a stand-in.
struct ImagePrefetch {
  std::function<void()> start = prefetch_golden_image;
};

// Whether the last attempt returned the cached image after its digest matched; clears it.
bool take_verified_tarball();
// The offset the current or last fetch resumed from (0: from the start) until the attempt's
// closing telemetry takes it.
uint64_t dl_resumed_from();

}  // namespace td::workspace
