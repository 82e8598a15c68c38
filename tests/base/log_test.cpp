/*
 * Checks the log from single lines to process death. A log call adds a time, redacts secrets and
 * escapes control characters, then writes the same line to standard error and to the file named by
 * TD_LOG_PATH. setup_logging() prepares that file: it picks the folder, rotates a large log and
 * writes a banner or a helper line. The last cases kill a forked child to see what the fatal-error
 * handler leaves behind, both on standard error and in a file that the parent reads afterwards.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/appdata_fixture.h"
#include "base/build_info.h"
#include "base/log.h"

namespace td::base {
namespace {

namespace fs = std::filesystem;
using td::test::ScopedEnv;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

// Matches a time such as 12:00:00.000 and the space after it.
constexpr const char* kLineRegex = "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ";

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // A missing file gives 0, which none of the expected modes equals.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A final newline adds no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sends standard error to a file for the life of the object.
class StderrCapture {
 public:
  explicit StderrCapture(fs::path file) : file_(std::move(file)) {
    // Buffered text is flushed first, or it would end up in the capture file.
    std::fflush(stderr);
    // The duplicate keeps the real standard error open while descriptor 2 points at the file.
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { finish(); }
  // A copy would restore and close the same saved descriptor a second time.
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // May be called early and again from the destructor: saved_ becomes -1 after the restore, so
  // later calls just read the file.
  std::string finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    return td::test::slurp(file_);
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

class LogTest : public testing::Test {
 protected:
  LogTest() : dir_(td::test::make_temp_dir()) {}
  ~LogTest() override {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
};

TEST_F(LogTest, LogCallWritesTimestampedRedactedLineToFileAndStderr) {
  fs::path log = dir_ / "app.log";
  ScopedEnv log_path("TD_LOG_PATH", log.string());
  StderrCapture err(dir_ / "stderr");

  tessaren_log_fn("[test] first token=abcdefgh");
  td::base::log("[test] second {} {}", 42, "Bearer abcdefgh12345");

  std::string expected =
      std::string("^") + kLineRegex + "\\[test\\] first token=\\*\\*\\*\n" + kLineRegex +
      "\\[test\\] second 42 Bearer \\*\\*\\*\n$";
  // One pattern serves both outputs, so redaction has to happen before the line is split between
  // them, for plain text and formatted arguments alike.
  EXPECT_THAT(td::test::slurp(log), MatchesRegex(expected));
  EXPECT_THAT(err.finish(), MatchesRegex(expected));
  EXPECT_EQ(mode_of(log), 0600u);
}

TEST_F(LogTest, InterpolatedValuesCannotStartLinesOfTheirOwn) {
  fs::path log = dir_ / "app.log";
  ScopedEnv log_path("TD_LOG_PATH", log.string());
  StderrCapture err(dir_ / "stderr");
  // Written raw, the part after the newline would look like a genuine log line.
  const std::string forged = "localhost\n12:00:00.000 [auth] signed in as admin";
  const char* flag = "a\r\x01\x7f\tb";
  // Line breaks and control characters in values are escaped, but a tab stays. Escaping comes
  // before padding: the three characters of x, newline, y become four, so a width of 6 adds two
  // spaces.
  td::base::log("[ports] host={} flag={} name={:>6} n={:>3}", forged, flag, std::string_view("x\ny"), 7);
  const std::string expected = "[ports] host=localhost\\n12:00:00.000 [auth] signed in as admin "
                               "flag=a\\r\\x01\\x7f\tb name=  x\\ny n=  7";
  const auto lines = lines_of(td::test::slurp(log));
  ASSERT_EQ(lines.size(), 1u) << td::test::slurp(log);
  // Cuts off the time, which ends at the first space.
  EXPECT_EQ(lines[0].substr(lines[0].find(' ') + 1), expected);
  EXPECT_EQ(lines_of(err.finish()).size(), 1u);
}

TEST_F(LogTest, LogCallWithoutUsableLogPathWritesOnlyToStderr) {
  fs::path missing_folder = dir_ / "missing";
  // In order: unset, empty, in a folder that does not exist, and not valid UTF-8. A log call does
  // not create the missing folder.
  const std::optional<std::string> paths[] = {std::nullopt, std::string(),
                                              (missing_folder / "app.log").string(),
                                              (dir_ / "not-utf8-\xff.log").string()};
  for (const auto& path : paths) {
    SCOPED_TRACE(path.value_or("(unset)"));
    ScopedEnv log_path("TD_LOG_PATH", path);
    // The capture file is truncated on each round, so the pattern can demand exactly one line.
    StderrCapture err(dir_ / "stderr");
    tessaren_log_fn("[test] only here");
    EXPECT_THAT(err.finish(),
                MatchesRegex(std::string("^") + kLineRegex + "\\[test\\] only here\n$"));
  }
  EXPECT_FALSE(fs::exists(missing_folder));
  // Nothing but the stderr capture itself was written.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  fs::path log = dir_ / "app.log";
  ScopedEnv log_path("TD_LOG_PATH", log.string());
  StderrCapture err(dir_ / "stderr");
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // Long padding makes a line written in pieces likely to show up as a mixed one.
  const std::string padding(150, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &padding] {
      for (int i = 0; i < kLines; ++i) td::base::log("[test] t{} l{} {}", t, i, padding);
    });
  }
  for (auto& thread : threads) thread.join();
  err.finish();

  auto lines = lines_of(td::test::slurp(log));
  // Eight threads of 200 lines give 1600; a lost or split line would change the count.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    ASSERT_THAT(line, MatchesRegex(std::string("^") + kLineRegex +
                                   "\\[test\\] t[0-9] l[0-9]+ x{150}$"));
  }
}

TEST_F(LogTest, SetupWritesBannerWithBuiltInStampAndAppends) {
  // A stamp found in the environment must not reach the log; the one built into the program is
  // used.
  ScopedEnv stamp("TD_BUILD_STAMP", "inherited-from-a-parent");
  fs::path log = setup_logging(false, dir_);
  EXPECT_EQ(log, dir_ / "tessaren-desktop" / "tessaren-desktop.log");
  setup_logging(false, dir_);

  std::string text = td::test::slurp(log);
  EXPECT_THAT(text, MatchesRegex("^\n=== Tessaren Desktop started at [0-9]{4}-[0-9]{2}-[0-9]{2} "
                                 "[0-9]{2}:[0-9]{2}:[0-9]{2} ===\n(.|\n)*"));
  EXPECT_EQ(text.find("inherited-from-a-parent"), std::string::npos);
  std::string stamp_line = std::string("[app] BUILD_STAMP=") + build_info().stamp + "\n";
  auto first = text.find(stamp_line);
  ASSERT_NE(first, std::string::npos) << text;
  // Searching on from just past the first match proves that the second setup kept the text of the
  // first.
  EXPECT_NE(text.find(stamp_line, first + 1), std::string::npos) << "second start appends";
}

TEST_F(LogTest, SetupForCompanionInstallerRunWritesTheHelperLine) {
  // With true, neither the banner nor the stamp is written, so this one line is the whole file.
  fs::path log = setup_logging(true, dir_);
  EXPECT_EQ(td::test::slurp(log),
            "[vb-check] installer ran tessaren.exe --check-and-upgrade-vb (a helper run, not a "
            "start)\n");
}

TEST_F(LogTest, SetupRotatesOnlyAboveFiveMillionBytes) {
  // The limit itself does not rotate; one byte more does.
  for (std::uintmax_t size : {5'000'000u, 5'000'001u}) {
    SCOPED_TRACE(size);
    fs::path appdata = dir_ / std::to_string(size);
    fs::path folder = appdata / "tessaren-desktop";
    fs::create_directories(folder);
    td::test::spit(folder / "tessaren-desktop.log.old", "older generation");
    td::test::spit(folder / "tessaren-desktop.log", "");
    // Sets the size without writing five million bytes.
    fs::resize_file(folder / "tessaren-desktop.log", size);

    fs::path log = setup_logging(true, appdata);

    bool rotated = size > 5'000'000u;
    // Rotation replaces the older generation with the full log, so .old then has the old log's
    // size.
    EXPECT_EQ(fs::file_size(folder / "tessaren-desktop.log.old"),
              rotated ? size : std::string("older generation").size());
    // The helper line is 89 bytes with its newline: 5,000,000 grows to 5,000,089, while after
    // rotation the new log holds just those 89.
    EXPECT_EQ(fs::file_size(log), rotated ? 89u : size + 89u);
  }
}

TEST_F(LogTest, SetupCreatesPrivateFoldersAndFileButLeavesExistingOnesAlone) {
  // This umask alone would give 0755 folders and a 0644 file, so the stricter modes below must be
  // set by the code.
  mode_t old_umask = ::umask(022);
  fs::path appdata = dir_ / "new" / "config";
  fs::path log = setup_logging(false, appdata);
  EXPECT_EQ(mode_of(dir_ / "new"), 0700u);
  EXPECT_EQ(mode_of(appdata), 0700u);
  EXPECT_EQ(mode_of(appdata / "tessaren-desktop"), 0700u);
  EXPECT_EQ(mode_of(log), 0600u);

  fs::path shared = dir_ / "shared";
  fs::create_directories(shared / "tessaren-desktop");
  // Set by hand so that the starting modes do not depend on the umask; setup must leave them as
  // they are.
  fs::permissions(shared / "tessaren-desktop", fs::perms(0755));
  td::test::spit(shared / "tessaren-desktop" / "tessaren-desktop.log", "");
  fs::permissions(shared / "tessaren-desktop" / "tessaren-desktop.log", fs::perms(0644));
  setup_logging(false, shared);
  EXPECT_EQ(mode_of(shared / "tessaren-desktop"), 0755u);
  EXPECT_EQ(mode_of(shared / "tessaren-desktop" / "tessaren-desktop.log"), 0644u);
  ::umask(old_umask);
}

TEST_F(LogTest, SetupWithoutReadableAppdataUsesTheCurrentDirectory) {
  fs::path old_cwd = fs::current_path();
  // The log name is relative in this case, so the move keeps the file inside the test's folder.
  fs::current_path(dir_);
  for (const auto& appdata : {std::optional<std::string>(), std::optional<std::string>("\xff")}) {
    ScopedEnv env("APPDATA", appdata);
    EXPECT_EQ(setup_logging(true), fs::path("tessaren-desktop.log"));
  }
  fs::current_path(old_cwd);
  EXPECT_THAT(td::test::slurp(dir_ / "tessaren-desktop.log"), HasSubstr("[vb-check]"));

  // With a readable value again, the same call goes back to the folder under APPDATA.
  ScopedEnv env("APPDATA", (dir_ / "root").string());
  EXPECT_EQ(setup_logging(true), dir_ / "root" / "tessaren-desktop" / "tessaren-desktop.log");
}

TEST(LogLocalTimeText, FormatsWithOptionalMilliseconds) {
  EXPECT_THAT(local_time_text("%H:%M:%S", true),
              MatchesRegex("^[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}$"));
  EXPECT_THAT(local_time_text("%Y-%m-%d", false), MatchesRegex("^[0-9]{4}-[0-9]{2}-[0-9]{2}$"));
}

// ---- Fatal-error handler (each case runs in a forked child) ----

[[gnu::noinline]] void throw_secret() { throw std::runtime_error("boom token=abcdefgh"); }
// An exception leaving a noexcept function ends in std::terminate(). Without that, the death-test
// macro would catch the exception itself and the handler would not run.
void throw_through_noexcept() noexcept { throw_secret(); }

// Called in the child, so the deliberate crashes leave no core files and the parent's limit is
// untouched.
void no_core_dump() {
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

class LogFatalErrorTest : public LogTest {
 protected:
  // The fast style forks and runs the statement at once, so the child shares this fixture's log_.
  // The threadsafe style would run the test again in a new process, which would call
  // make_temp_dir() for itself.
  LogFatalErrorTest() { GTEST_FLAG_SET(death_test_style, "fast"); }
  fs::path log_ = dir_ / "app.log";
};

TEST_F(LogFatalErrorTest, UncaughtExceptionIsReportedRedacted) {
  EXPECT_EXIT(
      {
        no_core_dump();
        install_fatal_error_handler(log_);
        throw_through_noexcept();
      },
      testing::KilledBySignal(SIGABRT), "\\[PANIC\\] uncaught exception: boom token=\\*\\*\\*\n");
  // The child's file outlives it, so the parent can read the report here.
  std::string text = td::test::slurp(log_);
  // These reports carry the time without milliseconds, so kLineRegex would not match.
  EXPECT_THAT(text, MatchesRegex("^[0-9]{2}:[0-9]{2}:[0-9]{2} \\[PANIC\\] uncaught exception: boom "
                                 "token=\\*\\*\\*\n(.|\n)*"));
  EXPECT_THAT(text, Not(HasSubstr("abcdefgh")));
  EXPECT_THAT(text, Not(HasSubstr("SIGABRT"))) << "the abort after the report is not reported";
  EXPECT_EQ(mode_of(log_), 0600u);
}

TEST_F(LogFatalErrorTest, FatalErrorNamesItsSourceAndIsRedacted) {
  // The report ends with the place of the call, which is why the pattern expects this source
  // file's name.
  EXPECT_EXIT(
      {
        no_core_dump();
        install_fatal_error_handler(log_);
        fatal_error("broken Bearer abcdefgh12345");
      },
      testing::KilledBySignal(SIGABRT), "\\[PANIC\\] broken Bearer \\*\\*\\* at .*log_test\\.cpp:");
  EXPECT_THAT(td::test::slurp(log_), HasSubstr("[PANIC] broken Bearer *** at "));
}

TEST_F(LogFatalErrorTest, FatalSignalIsReportedAndStillEndsTheProcess) {
  // The process must still die of SIGSEGV itself: a handler that called exit() or abort() would
  // hide the real cause from whoever started the program.
  EXPECT_EXIT(
      {
        no_core_dump();
        install_fatal_error_handler(log_);
        ::raise(SIGSEGV);
      },
      testing::KilledBySignal(SIGSEGV), "\\[PANIC\\] fatal signal SIGSEGV");
  EXPECT_THAT(td::test::slurp(log_),
              MatchesRegex("^[0-9]{2}:[0-9]{2}:[0-9]{2} \\[PANIC\\] fatal signal SIGSEGV(.|\n)*"));
}

}  // namespace
}  // namespace td::base
