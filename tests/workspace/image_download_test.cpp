/*
 * Runs the image downloader against a scripted local HTTP server and checks what it leaves on
 * disk, reports, logs, sends as telemetry and asks of the server. Most tests queue server
 * behaviours with script(), call download() for the whole retry loop or download_once() for a
 * single attempt, then compare the error text, the part file and the recorded requests. The part
 * file and its JSON record carry state from one attempt to the next, so several tests plant or
 * inspect them directly. The last groups check the pure rules for status parsing, retry decisions,
 * notices and durations without any server.
 */
#include "workspace/image/image_download.h"

#include <future>

#include <gtest/gtest.h>

#include "base/slot.h"
#include "image_server.h"
#include "base/debug_form.h"
#include "workspace/image/image_source.h"
#include "support/requirement.h"
#include "workspace/stats/host_disk.h"

namespace td::workspace {
namespace {

using testing::count_of;
using testing::DownloadEnv;
using testing::read_file;
using testing::Reports;
using testing::write_file;
namespace fs = std::filesystem;

// Shared ground for the server tests: a scripted environment and a collector for reported lines
// and progress. Tests that need other limits or a disk check build their own ImageDownloader from
// d_.options().
class ImageDownload : public ::testing::Test {
 protected:
  // The verified mark is process-wide and is cleared by taking it, so one left by an earlier test
  // would otherwise make the take_verified_tarball() checks here answer for the wrong download.
  void SetUp() override { (void)take_verified_tarball(); }
  std::string record_text() { return read_file(tarball_record_path()); }
  // Plants what an interrupted attempt leaves: the first bytes of the real image plus a record
  // saying which download they belong to. Passing a url, digest or total that differs from the
  // current image produces a part that must not be resumed, while matching values make the next
  // attempt ask for the rest.
  void leave_part(size_t bytes, const std::string& url, const std::string& digest, uint64_t total) {
    fs::create_directories(tarball_cache_dir());
    write_file(tarball_part_path(), d_.image().substr(0, bytes));
    nlohmann::json r = {{"sha256", digest}, {"total", total}, {"url", url}};
    write_file(tarball_record_path(), r.dump());
  }
  DownloadEnv d_;
  // Collects over the whole test. Where the messages of a second call must be told apart from the
  // first, the tests use a Reports of their own.
  Reports r_;
};

TEST_F(ImageDownload, FreshDownloadResumesAfterAnInterruptionAndVerifies) {
  // One scripted answer, cut off after 1000000 bytes. The second request finds the script used up
  // and is served normally, so the retry can finish the file.
  d_.server().script({"short 1000000"});
  auto got = d_.downloader().download(r_.line_sink(), r_.progress_sink());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, cached_tarball_path());
  EXPECT_EQ(read_file(*got), d_.image());
  // Success must leave neither the part nor its record, or a later attempt would find a leftover
  // beside the finished image.
  EXPECT_FALSE(fs::exists(tarball_part_path()));
  EXPECT_FALSE(fs::exists(tarball_record_path()));
  ASSERT_TRUE(verify_tarball_sha256(*got, d_.digest()));

  auto requests = d_.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0]["range"].is_null());
  // The range starts at the size of the part: bytes 0 to 999999 are on disk, so the next one
  // needed is 1000000.
  EXPECT_EQ(requests[1]["range"], "bytes=1000000-");
  EXPECT_EQ(requests[0]["path"], "/releases/download/v31-full/velk-golden-v31-full.tar.gz");
  EXPECT_EQ(d_.waits(), std::vector<long>{5});

  EXPECT_TRUE(r_.has_line("  ↻ resuming the golden image download from 1 MB (left by an earlier attempt)"));
  EXPECT_TRUE(r_.has_progress(0, "  ↓ downloading the workspace image, 3 MB total…"));
  // A percentage of -1 marks a notice that has no position, so a display can show the text without
  // moving its bar. The try number is that of the coming attempt, not of the failed one.
  EXPECT_TRUE(r_.has_progress(-1, "  ⚠ the download stopped part way (the part already here is kept); trying again in 5 s "
                                  "(try 2 of 10)"));
  EXPECT_TRUE(r_.has_progress(1000000.0 / DownloadEnv::kImageSize * 100,
                              "  ↓ downloading the workspace image, 3 MB total, 1 MB already here…"));
  // The expected text stops at the open bracket because what follows varies from run to run.
  EXPECT_TRUE(r_.has_progress(100, "  ✓ workspace image downloaded, 3 MB in 0s ("));

  std::string log = d_.env().log();
  std::string url = d_.server().base_url() + "/releases/download/v31-full/velk-golden-v31-full.tar.gz";
  EXPECT_EQ(count_of(log, "[wsl-tarball] fetching " + url + " (resume from byte 0)"), 1u);
  EXPECT_EQ(count_of(log, "[wsl-tarball] fetching " + url + " (resume from byte 1000000)"), 1u);
  // The log keeps exact byte counts where the user's notice above has none: 1000000 of 3145728 is
  // 31.79%, printed as 31.8%.
  EXPECT_EQ(count_of(log, "[wsl-tarball] try 1 of 10 failed (tarball download stopped at 1000000 of 3145728 bytes (31.8%) "
                          "before the stream ended; the partial file is kept and the next attempt resumes from there); "
                          "trying again in 5 s"),
            1u);
  EXPECT_EQ(count_of(log, "[wsl-tarball] downloaded 3145728 bytes to \"" + cached_tarball_path().string() + "\""), 1u);
  EXPECT_EQ(count_of(log, "[wsl-tarball] SHA256 OK (3145728 bytes)"), 1u);

  // The closing telemetry of the successful attempt names the resumed share.
  auto events = d_.telemetry();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, telemetry::SetupEvent::Kind::phase_ok_with);
  // The share is cut to a whole percent, not rounded: 31.79 gives "31". Both values travel as
  // strings, so a change to JSON numbers would fail here.
  EXPECT_EQ(events.back().extra, (nlohmann::json{{"resumed_from_pct", "31"}, {"total", "3145728"}}));
}

// download_once() makes a single attempt, which lets the test see the files as they stand between
// two tries. 40 of 3145728 bytes is about 0.001%, hence the 0.0% in the text.
TEST_F(ImageDownload, StreamThatEndsShortKeepsThePartAndItsRecord) {
  d_.server().script({"short 40"});
  auto got = d_.downloader().download_once(r_.line_sink(), r_.progress_sink());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "tarball download stopped at 40 of 3145728 bytes (0.0%) before the stream ended; the partial "
                         "file is kept and the next attempt resumes from there");
  EXPECT_EQ(fs::file_size(tarball_part_path()), 40u);
  // The record must match byte for byte. nlohmann::json sorts object keys and dump() adds no
  // spaces, so the order sha256, total, url is fixed however the object was built.
  EXPECT_EQ(record_text(), nlohmann::json({{"sha256", d_.digest()}, {"total", 3145728}, {"url", tarball_url()}}).dump());
  EXPECT_EQ(record_text().find(' '), std::string::npos);
  EXPECT_TRUE(dl_retryable(got.error()));
}

// A valid part makes the client ask for bytes from 1000 on, but the server sends the whole image.
// The 1000 bytes on disk must then be dropped: appending the full body to them would give a file
// 1000 bytes too long that fails its digest.
TEST_F(ImageDownload, ServerThatIgnoresTheRangeStartsOver) {
  leave_part(1000, tarball_url(), d_.digest(), DownloadEnv::kImageSize);
  d_.server().script({"full"});
  auto got = d_.downloader().download_once(r_.line_sink(), r_.progress_sink());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(read_file(*got), d_.image());
  EXPECT_EQ(d_.server().requests().at(0)["range"], "bytes=1000-");
  EXPECT_TRUE(r_.has_line("  ⚠ the server did not honour the byte range, downloading from the start"));
  EXPECT_TRUE(r_.has_progress(0, "  ↓ downloading the workspace image, 3 MB total…"));
  // The telemetry counts what was really reused, not what was asked for, so a refused range
  // reports 0.
  EXPECT_EQ(d_.telemetry().back().extra["resumed_from_pct"], "0");
}

// A part is resumed if its record names the same url and digest and bytes are still to come. Each
// row breaks one of these conditions, and each must lead to the discard notice and one request
// without a range.
TEST_F(ImageDownload, PartFilesThatCannotBeResumedAreDiscarded) {
  struct Case {
    const char* name;
    bool write_record;
    std::string url;
    std::string digest;
    uint64_t total;
    bool notice;
  };
  const std::string url = tarball_url();
  // In the last row the record's total equals the part's 5000 bytes, so nothing is left to ask
  // for, and the part is thrown away instead of being moved into place. The row without a record
  // passes total 0, which is never read because the record is deleted before the download.
  const std::vector<Case> cases = {
      {"another url", true, url + "x", d_.digest(), DownloadEnv::kImageSize, true},
      {"another digest", true, url, std::string(64, 'a'), DownloadEnv::kImageSize, true},
      {"no record", false, url, d_.digest(), 0, true},
      {"complete but not moved", true, url, d_.digest(), 5000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The previous row ended with a finished image in the cache. Left there, it would be reused
    // without a request and the row would test nothing.
    fs::remove_all(tarball_cache_dir(), ec);
    leave_part(5000, c.url, c.digest, c.total);
    if (!c.write_record) fs::remove(tarball_record_path());
    Reports reports;
    // The server is shared by the rows and its request list keeps growing, so each row counts from
    // where it started.
    size_t before = d_.server().requests().size();
    auto got = d_.downloader().download_once(reports.line_sink(), reports.progress_sink());
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(read_file(*got), d_.image());
    EXPECT_TRUE(reports.has_line("  ⚠ discarding a partial download that belongs to a different image build"));
    auto requests = d_.server().requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_TRUE(requests.back()["range"].is_null());
  }
}

// A cached image whose digest matches ends the attempt with one report at 100 and no request. It
// also sets the verified mark, which can be taken once: the second take returns false.
TEST_F(ImageDownload, CachedImageIsReusedOrReplaced) {
  fs::create_directories(tarball_cache_dir());
  write_file(cached_tarball_path(), d_.image());
  auto got = d_.downloader().download_once(r_.line_sink(), r_.progress_sink());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(d_.server().requests().empty());
  ASSERT_EQ(r_.progress.size(), 1u);
  EXPECT_EQ(r_.progress[0], std::make_pair(100.0, std::string("  ✓ workspace image already downloaded (3 MB, SHA256 OK), "
                                                               "skipping the download")));
  EXPECT_TRUE(take_verified_tarball());
  EXPECT_FALSE(take_verified_tarball());

  // A stale image is deleted by the check and fetched again.
  write_file(cached_tarball_path(), "an older build");
  Reports again;
  got = d_.downloader().download_once(again.line_sink(), again.progress_sink());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(read_file(*got), d_.image());
  EXPECT_TRUE(again.has_line("  ⚠ cached image (0 MB) is not the expected v31-full build (stale after a version bump, or "
                             "corrupt), discarding it and re-downloading"));
  EXPECT_EQ(d_.server().requests().size(), 1u);
  // A fresh fetch leaves no mark behind, unlike the cache hit above.
  EXPECT_FALSE(take_verified_tarball());
}

// A 404 ends the retry loop on the first try. The error therefore keeps its plain text without a
// count of tries, no wait is recorded, and no progress is reported because no body ever began.
TEST_F(ImageDownload, NotFoundIsFinalAtOnce) {
  d_.server().script({"status 404"});
  auto got = d_.downloader().download(r_.line_sink(), r_.progress_sink());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "tarball GET " + tarball_url() + ": HTTP 404 Not Found");
  EXPECT_TRUE(d_.waits().empty());
  EXPECT_TRUE(r_.progress.empty());
  EXPECT_EQ(count_of(d_.env().log(), "try 1 of 10 failed"), 0u);
  auto events = d_.telemetry();
  EXPECT_EQ(events.back().kind, telemetry::SetupEvent::Kind::phase_fail);
  EXPECT_EQ(events.back().failure, "[wsl-tarball] download failed");
}

// Three failures of different kinds share one schedule: 503 waits 5 s, 429 waits 10 s, the short
// body waits 20 s, and the fourth answer completes the image. The wait depends on how many tries
// have failed, not on the reason, while the wording of the notice follows the reason.
TEST_F(ImageDownload, PassingFailuresAreRetriedWithGrowingWaits) {
  d_.server().script({"status 503", "status 429", "short 10", "range"});
  auto got = d_.downloader().download(r_.line_sink(), r_.progress_sink());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(d_.waits(), (std::vector<long>{5, 10, 20}));
  EXPECT_TRUE(r_.has_progress(-1, "  ⚠ the download server answered with an error (HTTP 503), a problem on its side, not "
                                  "your connection; trying again in 5 s (try 2 of 10)"));
  EXPECT_TRUE(r_.has_progress(-1, "  ⚠ the download server asked us to slow down (HTTP 429); trying again in 10 s (try 3 "
                                  "of 10)"));
}

// Ten tries have nine waits between them and none after the last. The schedule grows to 120 s and
// stays there, 585 s in all, which is why the summary speaks of minutes.
TEST_F(ImageDownload, TenShortTriesGiveUpWithASummary) {
  d_.server().script(std::vector<std::string>(10, "short 10"));
  auto got = d_.downloader().download(r_.line_sink(), r_.progress_sink());
  ASSERT_FALSE(got);
  EXPECT_EQ(d_.waits(), (std::vector<long>{5, 10, 20, 40, 60, 90, 120, 120, 120}));
  // Progress adds up across failed tries: ten answers of 10 bytes each leave 100 bytes, and the
  // tenth request began at byte 90.
  EXPECT_TRUE(got.error().text.starts_with("tarball download stopped at 100 of 3145728 bytes"));
  EXPECT_NE(got.error().text.find(" (gave up after 10 tries over "), std::string::npos) << got.error().text;
  EXPECT_TRUE(got.error().text.ends_with(" minutes)")) << got.error().text;
  EXPECT_EQ(count_of(d_.env().log(), "[wsl-tarball] giving up after 10 tries over "), 1u);
  // Each try resumed where the one before stopped.
  EXPECT_EQ(d_.server().requests().back()["range"], "bytes=90-");
}

TEST_F(ImageDownload, StallsAndSilenceEndWithTimeoutTags) {
  // Cuts the waiting limits to the 1 s quoted in both texts, so that real stalls can be tested
  // quickly.
  d_.short_limits();
  d_.server().script({"stall 1000"});
  auto stalled = d_.downloader().download_once(r_.line_sink(), r_.progress_sink());
  ASSERT_FALSE(stalled);
  // Two different silences are told apart: here data began and then stopped, so the text gives the
  // byte reached. In the second half no answer came at all, so it gives the address instead. Both
  // carry the [timeout] tag.
  EXPECT_EQ(stalled.error().text, "tarball read body: no data for 1 s, at byte 1000 [timeout]");
  EXPECT_EQ(fs::file_size(tarball_part_path()), 1000u);

  d_.server().script({"silent"});
  auto silent = d_.downloader().download_once(r_.line_sink(), r_.progress_sink());
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text, "tarball GET " + tarball_url() + ": the download server did not answer within 1 s [timeout]");
  EXPECT_TRUE(dl_retryable(silent.error()));
  // The part survived for the next attempt.
  EXPECT_EQ(fs::file_size(tarball_part_path()), 1000u);
}

TEST_F(ImageDownload, RefusedConnectionIsTaggedAndRetried) {
  // Nothing is expected to listen on loopback port 1, so the connection is refused at once. The
  // second argument permits plain HTTP, without which the address would be rejected before any
  // connection was tried.
  d_.point_at("http://127.0.0.1:1", true);
  d_.server().script({});
  auto got = d_.downloader().download_once(r_.line_sink(), r_.progress_sink());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text.starts_with("tarball GET http://127.0.0.1:1/releases/download/")) << got.error().text;
  EXPECT_NE(got.error().text.find(" [connect]"), std::string::npos) << got.error().text;
  EXPECT_TRUE(dl_retryable(got.error()));
  // The arguments after the failure are the wait in seconds, the number of the coming try and the
  // limit.
  EXPECT_EQ(dl_retry_line(got.error(), 5, 2, 10),
            "  ⚠ this computer could not connect to the download server; trying again in 5 s (try 2 of 10)");
}

// The address is checked before anything is sent: the server sees no request, and no wait is
// recorded because a refused address would be refused again.
TEST_F(ImageDownload, PlainHttpNeedsTheLoopbackTestSetting) {
  d_.point_at(d_.server().base_url(), false);
  auto got = d_.downloader().download(r_.line_sink(), r_.progress_sink());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text.find("only https:// is allowed"), std::string::npos) << got.error().text;
  EXPECT_TRUE(d_.waits().empty());
  EXPECT_TRUE(d_.server().requests().empty());

  ImageSourceSettings allowed;
  allowed.allow_loopback_http = true;
  // The setting opens plain HTTP for loopback hosts and nothing more. HTTPS needs no setting,
  // other schemes stay refused, and the whole host name is compared: 127.0.0.1.example.org starts
  // like a loopback address but is another host.
  EXPECT_TRUE(image_url_allowed("http://127.0.0.1:9/x", allowed));
  EXPECT_TRUE(image_url_allowed("http://[::1]:9/x", allowed));
  EXPECT_TRUE(image_url_allowed("https://example.org/x", ImageSourceSettings{}));
  EXPECT_FALSE(image_url_allowed("http://example.org/x", allowed));
  EXPECT_FALSE(image_url_allowed("http://127.0.0.1.example.org/x", allowed));
  EXPECT_FALSE(image_url_allowed("ftp://127.0.0.1/x", allowed));
}

TEST_F(ImageDownload, APlaceholderDigestStopsAtOnceNamingItsSetting) {
  // A cached image stays: without a digest to check it against, it is neither used nor deleted.
  fs::create_directories(tarball_cache_dir());
  write_file(cached_tarball_path(), "an image from before");
  const std::string zeros(64, '0');

  // The configuration file's digest.
  set_image_source_settings(std::nullopt);
  testing::ScopedEnv http("TD_TEST_IMAGE_HTTP", "1");
  const fs::path config = d_.env().appdata() / "workspace-image.json";
  fs::create_directories(config.parent_path());
  write_file(config, nlohmann::json{{"release_base", d_.server().base_url()}, {"sha256", zeros}}.dump());
  auto got = d_.downloader().download(r_.line_sink(), r_.progress_sink());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "image-digest-unset: the workspace image's SHA-256 is not set: \"sha256\" in " +
                             base::debug_form(config) + " is a placeholder of zeros; set it to the SHA-256 of " +
                             tarball_asset_name());

  // The build's digest, when the file names none.
  if (default_sha256(host_is_arm64()) == zeros) {
    write_file(config, nlohmann::json{{"release_base", d_.server().base_url()}}.dump());
    // Cleared again after the file is rewritten, so that the download sees the file without its
    // digest.
    set_image_source_settings(std::nullopt);
    got = d_.downloader().download(r_.line_sink(), r_.progress_sink());
    ASSERT_FALSE(got);
    const std::string setting = host_is_arm64() ? "TD_GOLDEN_IMAGE_SHA256_ARM64" : "TD_GOLDEN_IMAGE_SHA256_X86_64";
    EXPECT_EQ(got.error().text, "image-digest-unset: the workspace image's SHA-256 is not set: the build setting " +
                               setting + " is a placeholder of zeros; build with -D" + setting + "=<SHA-256 of " +
                               tarball_asset_name() + ">, or set \"sha256\" in " + base::debug_form(config));
  }

  EXPECT_TRUE(d_.server().requests().empty());
  EXPECT_TRUE(d_.waits().empty());
  EXPECT_EQ(read_file(cached_tarball_path()), "an image from before");
  // The code and the retry rule are checked on the last result, whichever of the two halves
  // produced it.
  EXPECT_EQ(got.error().code, DownloadFailure::Code::digest_unset);
  EXPECT_FALSE(dl_retryable(got.error()));
}

TEST_F(ImageDownload, UnannouncedLengthIsMovedIntoPlaceWhateverItsSize) {
  ImageDownloader::Options options = d_.options();
  // No throttling of progress reports: the small image arrives so quickly that an interval could
  // swallow the report checked below.
  options.progress_interval = std::chrono::milliseconds(0);
  ImageDownloader downloader({.clock = d_.clock()}, options);
  // Without an announced length there is no total to compare with, so the end of the stream counts
  // as the end of the image and progress is reported as -1 instead of a percentage. The finished
  // file must still match the image.
  d_.server().script({"nolength"});
  auto got = downloader.download_once(r_.line_sink(), r_.progress_sink());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(read_file(*got), d_.image());
  EXPECT_TRUE(r_.has_line("  ↓ downloading the workspace image…"));
  EXPECT_TRUE(r_.has_progress(-1, "  ↓ workspace image: "));
  EXPECT_FALSE(fs::exists(tarball_record_path()));
}

// Two attempts on separate threads must not write the same part file. Whichever comes second has
// to find the finished image, so both succeed while the server sees a single request.
TEST_F(ImageDownload, TwoAttemptsTogetherFetchOnce) {
  auto first = std::async(std::launch::async, [&] { return d_.downloader().download_once([](auto&) {}, [](double, auto&) {}); });
  auto second = std::async(std::launch::async, [&] { return d_.downloader().download_once([](auto&) {}, [](double, auto&) {}); });
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  EXPECT_EQ(d_.server().requests().size(), 1u);
}

TEST_F(ImageDownload, PrefetchLogsOnlyAndHonoursTheDiskCheck) {
  // The disk check reads this variable each time it runs, so the test can go from 1 GiB free to
  // 100 GiB with the same downloader.
  std::atomic<uint64_t> free_bytes{uint64_t{1} << 30};
  ImageDownloader downloader(
      {.clock = d_.clock(), .disk = {[&] { return std::optional<DiskSpace>(DiskSpace{"/", free_bytes.load(), 0}); }}},
      d_.options());
  downloader.prefetch();
  EXPECT_EQ(count_of(d_.env().log(), "[wsl-tarball prefetch] not starting: disk-almost-full: "), 1u);
  EXPECT_TRUE(d_.server().requests().empty());
  EXPECT_FALSE(downloader.prefetch_running());

  free_bytes = uint64_t{100} << 30;
  // An unanswered request keeps the prefetch busy until its time limit. The loop below waits until
  // the server has seen that request, so prefetch_running() is asked while the download is
  // certainly under way.
  d_.server().script({"silent"});
  std::thread running([&] { downloader.prefetch(); });
  while (d_.server().requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(downloader.prefetch_running());
  downloader.prefetch();  // returns at once while the other runs
  running.join();
  // Still one request after the join: the overlapping call sent nothing, and the failed prefetch
  // did not try again by itself.
  EXPECT_EQ(d_.server().requests().size(), 1u);
  std::string log = d_.env().log();
  EXPECT_EQ(count_of(log, "[wsl-tarball prefetch] stopped: tarball GET "), 1u);
  EXPECT_EQ(count_of(log, "(the workspace step resumes it)"), 1u);

  // With the script used up this call completes. Its progress goes to the log under the prefetch
  // tag, without the two leading spaces the on-screen lines have.
  downloader.prefetch();
  EXPECT_EQ(count_of(d_.env().log(), "[wsl-tarball prefetch] image ready at \"" + cached_tarball_path().string() + "\""), 1u);
  EXPECT_EQ(count_of(d_.env().log(), "[wsl-tarball prefetch] ↓ downloading the workspace image, 3 MB total…"), 1u);
  EXPECT_EQ(count_of(d_.env().log(), "[wsl-tarball prefetch] ✓ workspace image downloaded"), 1u);
}

// The workspace image the root helper's tests build (or TD_TEST_WORKSPACE_IMAGE). Without an
// image of its own, it runs from the ctest entry that comes after the image's build.
TEST(TestWorkspaceImage, DownloadsResumesAndVerifies) {
  // Stays empty if the build script cannot run or fails, which leads to the missing-requirement
  // branch instead of a failed download. A path given in the environment wins and skips the
  // script.
  std::string image;
  if (const char* given = std::getenv("TD_TEST_WORKSPACE_IMAGE")) {
    image = given;
  } else {
    if (!std::getenv("TD_IMAGE_DOWNLOAD_TESTS")) GTEST_SKIP() << "run through the workspace_image_download test";
    auto path = base::run({.argv = {TD_SOURCE_DIR "/tests/standins/workspace-image/build-image.sh", "--print-path"}});
    if (path && path->success()) image = path->out.substr(0, path->out.find('\n'));
  }
  if (image.empty() || !fs::exists(image)) {
    TD_REQUIREMENT_MISSING() << "the test workspace image has not been built on this machine";
  }
  DownloadEnv d(image);
  const auto size = fs::file_size(image);
  // Cuts the first answer at a third of the real size, rounded down: an image of 10 bytes would
  // stop at 3 and resume with "bytes=3-".
  d.server().script({"short " + std::to_string(size / 3)});
  Reports r;
  auto got = d.downloader().download(r.line_sink(), r.progress_sink());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(d.server().requests().size(), 2u);
  EXPECT_EQ(d.server().requests().back()["range"], "bytes=" + std::to_string(size / 3) + "-");
  auto verified = verify_tarball_sha256(*got, d.digest());
  ASSERT_TRUE(verified) << verified.error();
  std::string log = d.env().log();
  EXPECT_EQ(count_of(log, "[wsl-tarball] downloaded " + std::to_string(size) + " bytes to "), 1u);
  EXPECT_EQ(count_of(log, "[wsl-tarball] SHA256 OK (" + std::to_string(size) + " bytes)"), 1u);
}

// The parser wants "HTTP", a space and a three-digit number. "HTTP 42" is too short, "HTTP 4x4" is
// no number, and "HTTP/1.1" has no space, so all three give no status.
TEST(DownloadRules, HttpStatusInErrorTexts) {
  EXPECT_EQ(dl_http_status("tarball GET x: HTTP 404 Not Found"), 404);
  EXPECT_EQ(dl_http_status_pub("HTTP 503"), 503);
  EXPECT_EQ(dl_http_status("tarball GET x: HTTP 42"), std::nullopt);
  EXPECT_EQ(dl_http_status("HTTP/1.1 broke"), std::nullopt);
  EXPECT_EQ(dl_http_status("HTTP 4x4"), std::nullopt);
  EXPECT_EQ(dl_http_status("no status"), std::nullopt);
}

// A failure is worth another try when time may cure it: a timeout, a throttled or failing server,
// a lost connection, a short body. A missing file, a local disk error, a refused address or an
// unset digest would meet the same end again.
TEST(DownloadRules, WhatIsWorthAnotherTry) {
  using Code = DownloadFailure::Code;
  const std::vector<std::pair<DownloadFailure, bool>> cases = {
      {{Code::http_status, "tarball GET u: HTTP 404 Not Found", 404}, false},
      {{Code::http_status, "tarball GET u: HTTP 408 Request Timeout", 408}, true},
      {{Code::http_status, "tarball GET u: HTTP 429 Too Many Requests", 429}, true},
      {{Code::http_status, "tarball GET u: HTTP 502 Bad Gateway", 502}, true},
      {{Code::no_connection, "tarball GET u: Couldn't connect to server [connect]"}, true},
      {{Code::no_answer, "tarball read body: no data for 60 s, at byte 5 [timeout]"}, true},
      {{Code::stopped_short, "tarball download stopped at 4 of 9 bytes (44.4%) before the stream ended"}, true},
      {{Code::local_file, "tarball write \"/x\": No space left on device"}, false},
      {{Code::local_file, "tarball create \"/x\": Permission denied"}, false},
      {{Code::local_file, "create cache dir \"/x\": Permission denied"}, false},
      {{Code::local_file, "tarball rename \"a\" -> \"b\": Permission denied"}, false},
      {{Code::address, "tarball client could not be built: workspace image address \"http://x\" refused"}, false},
      {{Code::digest_unset, "image-digest-unset: the workspace image's SHA-256 is not set"}, false},
      // The code decides, whatever words the text happens to hold.
      {{Code::no_answer, "tarball GET https://x/sha256/no space: HTTP 404 [timeout]"}, true},
      {{Code::local_file, "tarball GET u: [connect] stopped at"}, false},
  };
  // The text is printed on a mismatch because it is what tells the rows apart.
  for (const auto& [failure, want] : cases) EXPECT_EQ(dl_retryable(failure), want) << failure.text;
}

// A status without wording of its own, such as 404, falls back to a line that just gives the
// number. A connection lost in the middle of the body is described like silence, since both carry
// the no_answer code.
TEST(DownloadRules, RetryNotices) {
  using Code = DownloadFailure::Code;
  EXPECT_EQ(dl_retry_line({Code::http_status, "tarball GET u: HTTP 404 Not Found", 404}, 5, 2, 10),
            "  ⚠ the download server answered HTTP 404; trying again in 5 s (try 2 of 10)");
  EXPECT_EQ(dl_retry_line({Code::no_answer, "tarball read body: reset [body]"}, 20, 4, 10),
            "  ⚠ the download server stopped answering; trying again in 20 s (try 4 of 10)");
}

// Seconds are cut, not rounded, so 59.9 stays below the minute. From 60 on they are padded to two
// digits: 185 is 3 * 60 + 5, shown as "3m 05s". Negative spans count as zero.
TEST(DownloadRules, Durations) {
  EXPECT_EQ(fmt_dur(59.9), "59s");
  EXPECT_EQ(fmt_dur(60), "1m 00s");
  EXPECT_EQ(fmt_dur(185), "3m 05s");
  EXPECT_EQ(fmt_dur(-3), "0s");
}

}  // namespace
}  // namespace td::workspace
