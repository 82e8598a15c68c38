/*
 * Checks the draining of a JSON list of paths queued for deletion at a later start. Each test
 * writes a queue file, calls flush_pending_deletions and compares the logged lines, the files left
 * on disk and the queue itself. Paths outside the allowed folders are refused, failing ones are
 * retried up to a set number of attempts, and the queue file stays only if some path could not be
 * deleted or the file could not be read as text. The fixture collects log lines in memory and lets
 * tests replace the delete step.
 */
#include "entry/pending_deletions.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_clock.h"
#include "test_support.h"

namespace td::entry {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;
using testing::write_file;

class PendingDeletions : public ::testing::Test {
 protected:
  PendingDeletions() {
    // No pause between attempts keeps the failing cases fast; three attempts is the count the
    // retry tests rely on.
    settings_.retry_wait = std::chrono::milliseconds(0);
    settings_.attempts = 3;
    settings_.log = [this](std::string_view message) { lines_.emplace_back(message); };
    // The whole temporary folder is allowed by default; tests about refusal narrow this to a
    // subfolder.
    settings_.allowed_roots = {dir_.path()};
  }

  void queue(const std::vector<std::string>& paths) { write_file(queue_file_, nlohmann::json(paths).dump()); }

  TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path queue_file_ = dir_ / "pending-deletions.json";
  DrainSettings settings_;
  std::vector<std::string> lines_;
  test::TestClock clock_;
};

TEST_F(PendingDeletions, DeletesQueuedPathsAndTheQueue) {
  const fs::path gone = dir_ / "never-there";
  const fs::path folder = dir_ / "WebKit";
  const fs::path file = dir_ / "cookies.db";
  write_file(folder / "a" / "b.bin", "x");
  write_file(file, "y");
  // A link whose target is missing still has to be deleted as an entry of its own and not be taken
  // for already gone.
  fs::create_symlink(dir_ / "missing-target", dir_ / "dangling");
  queue({gone.string(), folder.string(), file.string(), (dir_ / "dangling").string()});

  flush_pending_deletions(queue_file_, clock_, settings_);

  EXPECT_THAT(lines_, ElementsAre("draining 4 queued path(s)", "  already-gone: " + gone.string(),
                                  "  OK (attempt 1): " + folder.string(), "  OK (attempt 1): " + file.string(),
                                  "  OK (attempt 1): " + (dir_ / "dangling").string()));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(file));
  // fs::exists on the path itself would follow the link and report false even if it were still
  // there; symlink_status looks at the link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "dangling")));
  EXPECT_FALSE(fs::exists(queue_file_));
}

TEST_F(PendingDeletions, EmptyOrInvalidQueueIsDroppedSilently) {
  // The fourth text holds one good path and a number: a single wrong element discards the list,
  // without even a draining line.
  for (const std::string content : {"[]", "not json", "{\"a\":1}", "[\"/x\", 3]", ""}) {
    SCOPED_TRACE(content);
    write_file(queue_file_, content);
    flush_pending_deletions(queue_file_, clock_, settings_);
    EXPECT_FALSE(fs::exists(queue_file_));
    EXPECT_THAT(lines_, IsEmpty());
  }
}

TEST_F(PendingDeletions, MissingOrUnreadableQueueIsLeftAlone) {
  // No queue file was written yet, which is the normal case of nothing to do.
  flush_pending_deletions(queue_file_, clock_, settings_);
  EXPECT_THAT(lines_, IsEmpty());

  // not UTF-8: unreadable as text, kept for a later start
  write_file(queue_file_, "[\"/tmp/\xff\"]");
  flush_pending_deletions(queue_file_, clock_, settings_);
  EXPECT_TRUE(fs::exists(queue_file_));
  EXPECT_THAT(lines_, IsEmpty());
}

TEST_F(PendingDeletions, UndeletablePathKeepsTheWholeQueue) {
  const fs::path stuck = dir_ / "held-by-engine";
  const fs::path loose = dir_ / "loose";
  write_file(stuck / "data", "x");
  write_file(loose, "y");
  queue({stuck.string(), loose.string()});
  const std::string before = testing::read_file(queue_file_);

  int attempts_on_stuck = 0;
  // Only the stuck path fails; the other goes through the real delete step, so one drain covers
  // both outcomes.
  settings_.remove = [&](const fs::path& path) {
    if (path == stuck) {
      ++attempts_on_stuck;
      return std::make_error_code(std::errc::device_or_resource_busy);
    }
    return DrainSettings::remove_path(path);
  };
  flush_pending_deletions(queue_file_, clock_, settings_);

  // The failing path uses up settings_.attempts and does not stop the drain: the path after it is
  // still deleted.
  EXPECT_EQ(attempts_on_stuck, 3);
  const std::string busy = std::make_error_code(std::errc::device_or_resource_busy).message();
  EXPECT_THAT(lines_, ElementsAre("draining 2 queued path(s)", "  FAIL after retries: " + stuck.string() + " - " + busy,
                                  "  OK (attempt 1): " + loose.string(),
                                  "some paths survived: keeping the queue for the next launch"));
  // The file is kept byte for byte, including the path that was just deleted; a later drain would
  // find that one already gone.
  EXPECT_EQ(testing::read_file(queue_file_), before);
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_FALSE(fs::exists(loose));
}

// Marks a file immutable (root on a file system with inode flags), so not even root can delete it.
bool set_immutable(const fs::path& path, bool on) {
  // The flag is set through an open descriptor, for which read access is enough.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // Reads the current flags first, so that changing the immutable bit leaves the others as they
  // were. A file system without such flags fails here, a user without the privilege at the second
  // call, and both give false.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST_F(PendingDeletions, ImmutableFileSurvivesEveryAttempt) {
  const fs::path folder = dir_ / "profile";
  const fs::path held = folder / "held.db";
  write_file(held, "x");
  if (!set_immutable(held, true)) GTEST_SKIP() << "this file system or user cannot mark files immutable";
  // Clears the flag on every way out of the test, failed assertions included. It runs before the
  // fixture's members are destroyed; otherwise the temporary folder could not be removed.
  struct Unlock {
    fs::path path;
    ~Unlock() { set_immutable(path, false); }
  } unlock{held};
  queue({folder.string()});
  const std::string before = testing::read_file(queue_file_);

  flush_pending_deletions(queue_file_, clock_, settings_);

  // Must stop the test on failure, because the lines are indexed next.
  ASSERT_EQ(lines_.size(), 3u);
  // Only the start is compared, since the rest is the system's own error text.
  EXPECT_THAT(lines_[1], ::testing::StartsWith("  FAIL after retries: " + folder.string() + " - "));
  EXPECT_EQ(lines_[2], "some paths survived: keeping the queue for the next launch");
  EXPECT_EQ(testing::read_file(queue_file_), before);
  EXPECT_TRUE(fs::exists(held));
}

TEST_F(PendingDeletions, PathThatVanishesWhileFailingCountsAsGone) {
  const fs::path racing = dir_ / "racing";
  write_file(racing, "x");
  queue({racing.string()});

  int calls = 0;
  settings_.remove = [&](const fs::path& path) {
    // Both attempts report an error, but after the second the path no longer exists. The drain
    // therefore has to look at the disk after a failure, and logs success at attempt 2 without a
    // third try.
    if (++calls == 2) fs::remove(path);  // someone else deletes it during the second attempt
    return std::make_error_code(std::errc::permission_denied);
  };
  flush_pending_deletions(queue_file_, clock_, settings_);

  EXPECT_THAT(lines_, ElementsAre("draining 1 queued path(s)", "  OK (gone by attempt 2): " + racing.string()));
  EXPECT_FALSE(fs::exists(queue_file_));
}

TEST_F(PendingDeletions, DrainLogGoesToStderrAndTheLogFile) {
  const fs::path log_file = dir_ / "tessaren-desktop.log";
  testing::ScopedEnv log_path("TD_LOG_PATH", log_file.string());
  ::testing::internal::CaptureStderr();
  DrainSettings::drain_log("  already-gone: /x", clock_);
  // Three spaces follow the tag: one separator and the two that indent the message itself.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[deferred-delete]   already-gone: /x\n");
  const std::string line = testing::read_file(log_file);
  // The file line has a time in front, which the standard error line lacks. MatchesRegex covers
  // the whole text, so exactly one line was written.
  EXPECT_THAT(line, ::testing::MatchesRegex("[0-9][0-9]:[0-9][0-9]:[0-9][0-9] \\[deferred-delete\\]   already-gone: /x\n"));
}

TEST_F(PendingDeletions, QueueLivesInTheConfigurationDirectory) {
  // The two variables move both the queue's folder and the profile's folder into the temporary
  // directory, so the default settings can be used without touching real user data.
  testing::ScopedEnv appdata("APPDATA", (dir_ / "config").string());
  testing::ScopedEnv local_appdata("LOCALAPPDATA", (dir_ / "local").string());
  const fs::path config = dir_ / "config" / "tessaren-desktop";
  const fs::path session = config / "tessaren-session.txt";
  const fs::path profile = dir_ / "local" / "dev.velk.tessaren" / "EBWebView";
  const fs::path elsewhere = dir_ / "local" / "other-app";
  write_file(session, "x");
  write_file(profile / "IndexedDB" / "a", "x");
  write_file(elsewhere / "keep", "x");
  write_file(config / "pending-deletions.json",
             nlohmann::json({session.string(), profile.string(), elsewhere.string()}).dump());
  ::testing::internal::CaptureStderr();
  // This overload takes no queue path or settings, so it shows which file and which allowed
  // folders apply by default.
  flush_pending_deletions(clock_);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(session));
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
  EXPECT_THAT(printed, ::testing::HasSubstr("[deferred-delete]   refused (not inside the application's folders): " +
                                            elsewhere.string() + "\n"));
  // A refused path is not worth another try, so it does not keep the queue alive.
  EXPECT_FALSE(fs::exists(config / "pending-deletions.json"));
}

// A queued path counts only by where it really leads: `..` and linked parent folders are resolved
// before it is judged, and the queue's own folder is not itself deletable.
TEST_F(PendingDeletions, OnlyPathsInsideTheAllowedFoldersAreDeleted) {
  const fs::path root = dir_ / "app";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(root);
  write_file(outside / "precious", "x");
  // The link lies inside the allowed folder but leads out of it, so it serves two cases: deleting
  // the link, and reaching through it.
  fs::create_symlink(outside, root / "link-out");
  settings_.allowed_roots = {root};
  struct Case {
    const char* name;
    std::string entry;
    fs::path target;  // what the entry leads to
    bool deleted;
  };
  // Comparing text alone would not do: app/../outside/precious starts with the allowed folder yet
  // leads to outside/precious. Parents are resolved but the last part is not, which is why
  // link-out itself may be deleted while link-out/precious is refused.
  const std::vector<Case> cases = {
      {"file inside", (root / "file").string(), root / "file", true},
      {"folder inside", (root / "folder").string(), root / "folder", true},
      {"link inside is deleted, not its target", (root / "link-out").string(), root / "link-out", true},
      {"dot-dot escape", (root / ".." / "outside" / "precious").string(), outside / "precious", false},
      {"through a linked parent", (root / "link-out" / "precious").string(), outside / "precious", false},
      {"outside", (outside / "precious").string(), outside / "precious", false},
      {"the folder itself", root.string() + "/", root, false},
      {"relative", "app/file", root / "file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    // Earlier cases delete these entries, so each round puts them back and does not depend on the
    // order of the table.
    write_file(root / "file", "x");
    write_file(root / "folder" / "sub" / "f", "x");
    // create_symlink throws if the name is taken, so the link is made again only after the case
    // that removed it.
    if (!fs::exists(fs::symlink_status(root / "link-out"))) fs::create_symlink(outside, root / "link-out");
    queue({c.entry});

    flush_pending_deletions(queue_file_, clock_, settings_);

    // Looks at the entry without following it, as the link case removes the link while its target
    // lives on.
    EXPECT_EQ(fs::exists(fs::symlink_status(c.target)), !c.deleted);
    ASSERT_EQ(lines_.size(), 2u);
    if (c.deleted) {
      EXPECT_EQ(lines_[1], "  OK (attempt 1): " + c.entry);
    } else {
      EXPECT_EQ(lines_[1], "  refused (not inside the application's folders): " + c.entry);
    }
    EXPECT_FALSE(fs::exists(queue_file_));
    // Holds for every case, including the deleted link that points to this folder.
    EXPECT_TRUE(fs::exists(outside / "precious"));
  }
}

TEST_F(PendingDeletions, RefusedPathsLeaveTheKeptQueue) {
  const fs::path stuck = dir_ / "app" / "held";
  write_file(stuck, "x");
  settings_.allowed_roots = {dir_ / "app"};
  queue({"/etc/passwd", stuck.string()});
  // Never deletes anything, so the allowed path is sure to fail and /etc/passwd would stay
  // untouched even if it got this far.
  settings_.remove = [](const fs::path&) { return std::make_error_code(std::errc::device_or_resource_busy); };

  flush_pending_deletions(queue_file_, clock_, settings_);

  // Here the queue is rewritten instead of kept as it was: two entries went in, and only the one
  // worth retrying remains.
  EXPECT_EQ(nlohmann::json::parse(testing::read_file(queue_file_)), nlohmann::json({stuck.string()}));
  EXPECT_EQ(lines_[1], "  refused (not inside the application's folders): /etc/passwd");
}

}  // namespace
}  // namespace td::entry
