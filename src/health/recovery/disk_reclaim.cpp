/*
 * Picks up a disk compaction left in the job folder by an earlier run, follows it to its end, then
 * starts the workspace again and checks its disk. resume_if_running looks for the marker
 * started.txt, sets the hold on workspace commands and hands back resume_body, which opens the job
 * record and passes on to run_job. run_job polls diskpart-out.txt for progress and done.txt for
 * the exit code. One mutex guards the record: the job changes it through with, while status copies
 * it and adds the time estimates. Changes made before begin has opened a record are dropped.
 */
#include "health/recovery/disk_reclaim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/guarded.h"
#include "base/json_members.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/command_forms.h"
#include "core/workspace/exec/exec_gates.h"
#include "workspace/image/image_source.h"
#include "workspace/runtime/runtime.h"
#include "workspace/stats/disk_watch.h"

namespace td::health {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFolderName = "td-disk-reclaim";
constexpr std::string_view kNotPrivate = "[disk-reclaim] ignoring td-disk-reclaim: not a private folder of this user";
// Prints up to three matching kernel log lines, an empty line, then the first mount option of the
// root file system. disk_check_warning relies on that order: the mount option has to stay the last
// line.
constexpr std::string_view kDiskCheck =
    "dmesg 2>/dev/null | grep -iE 'EXT4-fs (error|warning)|I/O error|corrupt' | tail -3; echo; findmnt -no OPTIONS / | "
    "cut -d, -f1";

// The ids are what set_step and status compare against, so renaming one here means renaming it
// there too. Each pair deduces to two plain C strings, which gives the braced list the single
// element type it needs.
std::vector<ReclaimStep> fresh_steps() {
  std::vector<ReclaimStep> steps;
  for (const auto& [id, label] : {std::pair{"trim", "Mark free space inside the workspace"},
                                  std::pair{"stop", "Stop the workspace safely"},
                                  std::pair{"compact", "Compact the workspace disk"},
                                  std::pair{"start", "Start the workspace again"},
                                  std::pair{"verify", "Check the workspace disk is healthy"}}) {
    ReclaimStep step;
    step.id = id;
    step.label = label;
    steps.push_back(std::move(step));
  }
  return steps;
}

// Accepts decimal digits with one optional leading plus; an empty text, a lone plus, a minus sign
// or inner spaces give none. Callers trim first.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 still fits and gives the largest 64-bit
    // value, while a 6 gives none.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t to_u64(double value) {
  // Written as a negated comparison so that NaN, which compares false with everything, also
  // becomes 0.
  if (!(value > 0)) return 0;
  // The literal rounds to 2^64 as a double. Casting a value that large to 64 bits is undefined, so
  // it is capped first.
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Drops the fraction and turns a negative span into 0, which would otherwise wrap to a huge
// unsigned number.
std::uint64_t whole_secs(Clock::duration span) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(span).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::filesystem::path vhdx_path() { return workspace::workspace_vhdx_path(); }

// A missing or unreadable image counts as 0 bytes, so a 0 in the record can also mean that the
// size is unknown.
std::uint64_t vhdx_bytes() {
  std::error_code error;
  const auto size = std::filesystem::file_size(vhdx_path(), error);
  return error ? 0 : size;
}

// The job folder counts only as a real directory of this user that no one else may write to:
// anyone on the computer can make a folder of that name in a shared temporary directory, and it
// would hold workspace commands for hours.
bool private_folder(const std::filesystem::path& folder) {
  struct stat info {};
  // lstat looks at the name itself, so a symbolic link to a directory fails the S_ISDIR test
  // below.
  if (::lstat(folder.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A file of the job folder: a regular file of this user, opened without following a link; none
// otherwise (a missing file included).
std::optional<std::string> read_private(const std::filesystem::path& file) {
  // O_NONBLOCK keeps the open from hanging when a FIFO stands under this name. The type and owner
  // are then checked on the open descriptor, so the file that was checked is the one that is read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0) {
        // A read error gives none instead of the part read so far. An empty file is different: it
        // gives an empty string.
        bytes.clear();
        break;
      }
      if (got == 0) {
        text = std::move(bytes);
        break;
      }
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return text;
}

bool private_file_exists(const std::filesystem::path& file) { return read_private(file).has_value(); }

void remove_marker(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove(folder / "started.txt", ignored);
}

// Zero bytes are dropped because ASCII text stored as UTF-16 has one beside each letter, and the
// phrase searches would then miss. A missing file gives an empty text.
std::string output_text(const std::filesystem::path& folder) {
  std::string text = base::utf8_lossy(read_private(folder / "diskpart-out.txt").value_or(std::string()));
  std::erase(text, '\0');
  return text;
}

}  // namespace

// Passes on the error text and drops whatever a successful start returns, since the job needs to
// know just whether it worked.
std::expected<void, std::string> start_workspace_again(const workspace::ServiceWaits& waits,
                                                       workspace::ManagementRunner& runner) {
  auto started = workspace::select_runtime(waits, runner)->setup_and_start();
  if (!started) return std::unexpected(started.error());
  return {};
}

DiskReclaim::DiskReclaim(Boundaries boundaries, Options options)
    : boundaries_(std::move(boundaries)), options_(options) {}

// Asks about the drive named by the first letter of the image path, or about C when the path does
// not begin with a letter, as with a path starting with a slash. A failed or unreadable answer
// gives 0. The call blocks, so run_job sends it through post_blocking.
std::uint64_t DiskReclaim::drive_free_bytes() {
  const std::string path = vhdx_path().string();
  const char letter = !path.empty() && std::isalpha(static_cast<unsigned char>(path[0])) ? path[0] : 'C';
  const auto answer =
      boundaries_.powershell(fmt::format("[System.IO.DriveInfo]::new('{}').AvailableFreeSpace", letter));
  if (!answer) return 0;
  return parse_u64(base::trim(*answer)).value_or(0);
}

std::filesystem::path DiskReclaim::folder() const {
  std::filesystem::path temp = boundaries_.temp_dir;
  if (temp.empty()) {
    // An empty TMPDIR counts as unset; otherwise the job folder would become a path relative to
    // the current directory.
    const char* env = std::getenv("TMPDIR");
    temp = env && *env ? std::filesystem::path(env) : std::filesystem::path("/tmp");
  }
  return temp / std::string(kFolderName);
}

// Boost.Describe cannot see fields that are missing from these lists, so a new field of either
// struct has to be added here before code that walks the described members can find it.
BOOST_DESCRIBE_STRUCT(ReclaimStep, (), (id, label, status, detail))
BOOST_DESCRIBE_STRUCT(ReclaimStatus, (),
                      (running, done, ok, error, step, percent, compact_percent, eta_secs, elapsed_secs, steps,
                       vhdx_before, vhdx_after, free_before, free_after, warning, asking, ask_others))

json reclaim_status_json(const ReclaimStatus& status) { return base::members_json(status); }

// Scans all matches and keeps the last figure, because the tool's output repeats its progress: "10
// percent completed" followed by "55 percent completed" gives 55. The digits are collected
// backwards from the phrase.
std::optional<double> last_percent(std::string_view output) {
  constexpr std::string_view kPhrase = "percent completed";
  std::optional<double> figure;
  for (std::size_t at = output.find(kPhrase); at != std::string_view::npos; at = output.find(kPhrase, at + 1)) {
    std::string_view before = base::trim_end(output.substr(0, at));
    std::size_t digits = 0;
    while (digits < before.size() && std::isdigit(static_cast<unsigned char>(before[before.size() - 1 - digits]))) {
      ++digits;
    }
    // A phrase with no number before it leaves the earlier figure in place.
    if (digits == 0) continue;
    const auto value = parse_u64(before.substr(before.size() - digits));
    // A number too long for 64 bits counts as 100, the same as any other figure above the cap.
    figure = value ? std::min<double>(static_cast<double>(*value), 100.0) : 100.0;
  }
  return figure;
}

// Divides by 2^30, so 1610612736 bytes read as "1.5 GB".
std::string gigabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1073741824.0);
}

std::string output_tail(std::string_view output) {
  std::vector<std::string_view> kept;
  for (std::string_view line : base::split_lines(output)) {
    line = base::trim(line);
    if (line.empty() || line.find("percent completed") != std::string_view::npos) continue;
    kept.push_back(line);
  }
  // With five lines kept, joining starts at index 2 and takes the last three; with three or fewer
  // it starts at 0.
  const std::size_t from = kept.size() > 3 ? kept.size() - 3 : 0;
  const std::string joined = fmt::format("{}", fmt::join(kept.begin() + static_cast<std::ptrdiff_t>(from), kept.end(), " | "));
  return std::string(base::utf8_prefix(joined, 300));
}

// The last non-empty line decides the mount state, and lines other than "rw" and "ro" count as
// kernel messages. Output of just "rw" gives none; a kernel line followed by "rw" still gives a
// warning that quotes it. Empty output counts as not mounted read-write.
std::optional<std::string> disk_check_warning(std::string_view output) {
  std::vector<std::string> lines;
  for (std::string_view line : base::split_lines(output)) {
    line = base::trim(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  const bool read_write = !lines.empty() && lines.back() == "rw";
  std::vector<std::string> kernel;
  for (const std::string& line : lines) {
    if (line != "rw" && line != "ro") kernel.push_back(line);
  }
  if (read_write && kernel.empty()) return std::nullopt;
  std::string warning = read_write ? "the workspace disk mounted" : "the workspace disk is not mounted read-write";
  if (!kernel.empty()) warning += fmt::format(", and the kernel logged: {}", fmt::join(kernel, " | "));
  return warning;
}

// Opens a fresh record, replacing that of a finished job, and refuses while one is running. The
// image size is read before the lock is taken, so readers of the status do not wait for the file
// system.
std::expected<void, std::string> DiskReclaim::begin() {
  const std::uint64_t before = vhdx_bytes();
  std::lock_guard lock(state_.mutex);
  if (state_.value && state_.value->status.running) {
    return std::unexpected(std::string("a disk reclaim is already running"));
  }
  Run run;
  run.status.running = true;
  run.status.step = "trim";
  run.status.steps = fresh_steps();
  run.status.vhdx_before = before;
  run.began = boundaries_.clock.now();
  // Reckons 300 MB a second plus one minute: an image of 60,000,000,000 bytes gives 200 + 60 = 260
  // seconds. An unknown size of 0 leaves the minute alone.
  run.compact_estimate_secs = before / 300'000'000 + 60;
  state_.value = std::move(run);
  return {};
}

// Runs the change under the lock, so it should be short and must not call methods that take the
// same lock, such as status or set_step. Without a record nothing is called.
void DiskReclaim::with(const std::function<void(ReclaimStatus&)>& change) {
  std::lock_guard lock(state_.mutex);
  if (state_.value) change(state_.value->status);
}

// Makes the step the current one, which also picks the branch of the time estimate in status. An
// empty detail keeps the text the step already has.
void DiskReclaim::set_step(const std::string& id, const std::string& status, const std::string& detail) {
  if (detail.empty()) {
    base::log("[disk-reclaim] {} {}", id, status);
  } else {
    base::log("[disk-reclaim] {} {}: {}", id, status, detail);
  }
  with([&](ReclaimStatus& s) {
    s.step = id;
    for (ReclaimStep& step : s.steps) {
      if (step.id != id) continue;
      step.status = status;
      if (!detail.empty()) step.detail = detail;
    }
  });
}

// Progress moves forward only: a value below the one shown is ignored, and one above 100 is
// capped.
void DiskReclaim::set_pct(double value) {
  with([value](ReclaimStatus& s) { s.percent = std::max(s.percent, std::min(value, 100.0)); });
}

void DiskReclaim::mark_compact_start() {
  const auto now = boundaries_.clock.now();
  std::lock_guard lock(state_.mutex);
  if (state_.value) state_.value->compact_began = now;
}

// Works on a copy, so the computed times are not written back to the record. The estimate stays
// unset when the job is not running or is waiting for an answer.
ReclaimStatus DiskReclaim::status() const {
  const auto now = boundaries_.clock.now();
  std::lock_guard lock(state_.mutex);
  if (!state_.value) return {};
  const Run& run = *state_.value;
  ReclaimStatus s = run.status;
  s.elapsed_secs = whole_secs(now - run.began);
  if (s.running && !s.asking) {
    if (s.step == "compact") {
      const std::uint64_t elapsed = run.compact_began ? whole_secs(now - *run.compact_began) : 0;
      const double p = s.compact_percent;
      std::uint64_t left = 0;
      // Below 2 percent the measured speed says too little, so the size-based estimate is used,
      // with at least 30 seconds left. From there on the time is projected: 25 percent after 100
      // seconds leaves 75 * 100 / 25 = 300. The limit also keeps the division away from zero.
      if (p >= 2.0) {
        left = to_u64((100.0 - p) * static_cast<double>(elapsed) / p);
      } else {
        left = std::max<std::uint64_t>(run.compact_estimate_secs > elapsed ? run.compact_estimate_secs - elapsed : 0, 30);
      }
      // Adds 90 seconds for the start and the check that follow the compaction.
      s.eta_secs = left + 90;
    } else if (s.step == "start") {
      s.eta_secs = 60;
    } else if (s.step == "trim" || s.step == "stop") {
      s.eta_secs = run.compact_estimate_secs + 120;
    } else {
      s.eta_secs = 15;
    }
  }
  return s;
}

// Blocks on the workspace and drive queries. The lock covers just the running flag and is released
// before the drive is asked.
json DiskReclaim::estimate() {
  const std::uint64_t image = vhdx_bytes();
  std::optional<std::uint64_t> used;
  // Prints the used bytes of the root file system; tail removes the heading that df puts above the
  // figure.
  if (const auto out = boundaries_.user_exec("df -B1 --output=used / | tail -1")) {
    used = parse_u64(base::trim(*out));
  }
  bool running = false;
  {
    std::lock_guard lock(state_.mutex);
    running = state_.value && state_.value->status.running;
  }
  const std::uint64_t free = drive_free_bytes();
  json out = json::object();
  out["path"] = base::utf8_lossy(vhdx_path().string());
  out["vhdx_bytes"] = image;
  // Unknown use is reported as null, which keeps it apart from a real 0. When the image is no
  // larger than the used space, the reclaimable amount is 0, as the unsigned subtraction would
  // wrap.
  out["used_bytes"] = used ? json(*used) : json(nullptr);
  out["reclaimable_bytes"] = used ? json(image > *used ? image - *used : 0) : json(nullptr);
  out["free_bytes"] = free;
  // Adding 59 rounds up to whole minutes: 60,000,000,000 bytes give 200 + 240 = 440 seconds, shown
  // as 8 minutes.
  out["minutes"] = (image / 300'000'000 + 240 + 59) / 60;
  out["running"] = running;
  return out;
}

std::expected<void, std::string> DiskReclaim::start() {
  return std::unexpected(std::string(
      "Nothing to reclaim on Linux: the workspace machine's files are stored directly on this computer's disk, so "
      "there is no disk image to compact."));
}

void DiskReclaim::answer(bool shutdown) {
  base::log("[disk-reclaim] user {} shutting WSL down", shutdown ? "approved" : "declined");
  decision_.store(shutdown ? 1 : 2);
}

// Expects an open record whose first two steps are already reported. A failed compaction does not
// end the job: the workspace is still started and checked, and the first error is the one kept for
// the result.
boost::asio::awaitable<void> DiskReclaim::run_job() {
  const std::filesystem::path folder = this->folder();
  auto measure_free = [this] { return drive_free_bytes(); };
  const std::uint64_t free_before = co_await base::post_blocking("disk-reclaim free", measure_free);
  with([&](ReclaimStatus& s) { s.free_before = free_before; });
  std::string error;
  std::string warning;

  set_step("compact", "running", "picked up after Tessaren restarted");
  mark_compact_start();
  const auto wait_began = boundaries_.clock.now();
  std::optional<std::string> exit_code;
  std::string output;
  for (;;) {
    co_await boundaries_.clock.sleep_for(options_.poll);
    output = output_text(folder);
    if (const auto p = last_percent(output)) {
      with([p](ReclaimStatus& s) {
        s.compact_percent = *p;
        // Maps the compaction onto 15 to 90 of the overall bar: 40 percent shows as 15 + 30 = 45,
        // and 100 percent meets the 90 set after the loop.
        s.percent = std::max(s.percent, 15.0 + 0.75 * *p);
      });
    }
    if (const auto done = read_private(folder / "done.txt")) {
      const std::string code(base::trim(base::utf8_lossy(*done)));
      // An empty done.txt may have been created but not yet written, so polling goes on until it
      // holds a code.
      if (!code.empty()) {
        exit_code = code;
        break;
      }
    }
    if (boundaries_.clock.now() - wait_began > options_.compact_limit) break;
  }
  std::string compact_failure;
  if (!exit_code) {
    compact_failure = "the compact is still running after 4 hours; Tessaren stopped waiting (the compact itself keeps going)";
  } else if (*exit_code != "0" || base::to_lower(output).find("successfully compacted") == std::string::npos) {
    compact_failure = fmt::format("the compact did not finish (diskpart exit {}): {}", *exit_code, output_tail(output));
  }
  if (compact_failure.empty()) {
    const std::uint64_t after = vhdx_bytes();
    std::uint64_t before = 0;
    with([&](ReclaimStatus& s) {
      s.compact_percent = 100;
      s.vhdx_after = after;
      before = s.vhdx_before;
    });
    set_step("compact", "done", fmt::format("{} to {}", gigabytes(before), gigabytes(after)));
  } else {
    error = compact_failure;
    set_step("compact", "failed", compact_failure);
  }

  set_pct(90);
  // Without the marker, the next start of the program does not pick this job up again. The hold
  // ends before the start and the check below, which need workspace commands.
  remove_marker(folder);
  workspace::set_disk_maintenance(false);

  set_step("start", "running", "");
  auto start_again = [this] { return boundaries_.start_workspace(); };
  const auto started =
      co_await base::within(boundaries_.clock, options_.start_limit, base::post_blocking("disk-reclaim start", start_again));
  // Two results are nested here: the outer one is empty when start_limit ran out, the inner one
  // carries the start's own error.
  if (!started) {
    set_step("start", "failed", "still starting after 10 minutes");
    if (error.empty()) error = "the workspace did not start again within 10 minutes";
  } else if (!*started) {
    set_step("start", "failed", started->error());
    if (error.empty()) error = "the workspace did not start again: " + started->error();
  } else {
    set_step("start", "done", "");
  }

  set_pct(97);
  set_step("verify", "running", "");
  auto check = [this] { return boundaries_.root_exec(std::string(kDiskCheck)); };
  const auto checked = co_await base::post_blocking("disk-reclaim verify", check);
  if (!checked) {
    // A check that could not run is no evidence of damage, so it sets no warning and does not
    // spoil the result.
    set_step("verify", "skipped", fmt::format("could not check ({})", checked.error()));
  } else if (auto found = disk_check_warning(*checked)) {
    warning = *found;
    set_step("verify", "failed", warning);
  } else {
    set_step("verify", "done", "the workspace disk mounted read-write with no errors");
  }

  const std::uint64_t free_after = co_await base::post_blocking("disk-reclaim free", measure_free);
  // The outcome is written in one change, so a reader cannot see the job as done while its result
  // is still missing.
  with([&](ReclaimStatus& s) {
    s.free_after = free_after;
    s.percent = 100;
    s.running = false;
    s.done = true;
    s.ok = error.empty() && warning.empty();
    s.error = error;
    s.warning = warning;
  });
  base::log("[disk-reclaim] finished: {} (free on the drive {} -> {})", error.empty() ? std::string("ok") : error,
            gigabytes(free_before), gigabytes(free_after));
}

// Decides between three cases: a result is already there, the tool is still running, or the run
// ended without a result. In the last case the marker and the hold are cleared and no record is
// opened. The folder is taken by value because the coroutine outlives its caller's local path.
boost::asio::awaitable<void> DiskReclaim::resume_body(std::filesystem::path folder) {
  const bool finished = private_file_exists(folder / "done.txt");
  if (!finished) {
    auto ask = [this] { return boundaries_.powershell("[bool](Get-Process diskpart -ErrorAction SilentlyContinue)"); };
    const auto answer = co_await base::post_blocking("disk-reclaim diskpart", ask);
    const bool running = answer && base::iequals(base::trim(*answer), "true");
    // Looks for done.txt a second time, since the tool may have finished between the first look
    // and the process query. A failed query counts as not running.
    if (!running && !private_file_exists(folder / "done.txt")) {
      base::log(
          "[disk-reclaim] a compact Tessaren started ended without a result (the PC restarted?); the workspace "
          "starts normally");
      remove_marker(folder);
      workspace::set_disk_maintenance(false);
      co_return;
    }
  }
  base::log("[disk-reclaim] {}",
            finished ? "a compact Tessaren started finished while Tessaren was closed: reading its result, then "
                       "starting and checking the workspace"
                     : "a compact Tessaren started is still running: holding the workspace until it finishes");
  if (!begin()) {
    workspace::set_disk_maintenance(false);
    co_return;
  }
  // begin measured the image as it is now, perhaps already compacted. The second word of the
  // marker replaces that figure, so a marker whose second word is 64424509440 is reported as
  // starting from 60.0 GB. A missing or unreadable word keeps the measured size.
  if (const auto started = read_private(folder / "started.txt")) {
    const std::string text = base::utf8_lossy(*started);
    const auto tokens = base::split_ascii_whitespace(text);
    if (tokens.size() >= 2) {
      if (const auto before = parse_u64(tokens[1])) {
        with([&](ReclaimStatus& s) { s.vhdx_before = *before; });
      }
    }
  }
  set_step("trim", "done", "done before Tessaren restarted");
  set_step("stop", "done", "done before Tessaren restarted");
  co_await run_job();
}

// A missing marker is the normal case and returns without a log line. The marker itself must be a
// regular file of this user, in a folder that passes private_folder.
std::optional<boost::asio::awaitable<void>> DiskReclaim::resume_if_running() {
  const std::filesystem::path folder = this->folder();
  struct stat marker {};
  if (::lstat((folder / "started.txt").c_str(), &marker) != 0) return std::nullopt;
  if (!private_folder(folder) || !S_ISREG(marker.st_mode) || marker.st_uid != ::geteuid()) {
    base::log("{}", kNotPrivate);
    return std::nullopt;
  }
  // Set here and not in resume_body, because an awaitable does not run until it is awaited or
  // spawned. The hold is thus in place on return; the caller has to run the returned job, as that
  // is what lifts it.
  workspace::set_disk_maintenance(true);
  return resume_body(folder);
}

// The task runs on its own and uses this object throughout, so the object must outlive it.
void DiskReclaim::resume_task() {
  if (auto job = resume_if_running()) base::spawn_task("disk-reclaim", std::move(*job));
}

}  // namespace td::health
