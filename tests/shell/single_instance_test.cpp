/*
 * Checks how a start of the program learns whether it is the first. SingleInstance::acquire yields
 * an error, an instance that listens, or an empty result once the arguments went to the running
 * one, so the tests look at two layers: the outer for failure, the inner for the role. Each test
 * works in a fresh TempDir, so the shared name instance-test can't meet a lock left by another
 * test.
 */
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "shell/single_instance.h"
#include "shell/temp_dir.h"

namespace td::shell {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Carries starts from the listener's thread to the test's; starts is touched only while mutex is
// held.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SecondStart> starts;

  void add(SecondStart start) {
    std::lock_guard lock(mutex);
    starts.push_back(std::move(start));
    changed.notify_all();
  }
};

TEST(SingleInstance, SecondStartHandsItsArgumentsToTheFirst) {
  TempDir dir;
  const auto folder = dir.path() / "run";
  // Declared before first and so destroyed after it: the handler refers to it for as long as the
  // instance may listen.
  Received received;
  auto first = SingleInstance::acquire(base::system_clock(), folder, "instance-test", {{"prog"}, "/"},
                                       [&](SecondStart start) { received.add(std::move(start)); });
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);

  struct stat info{};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions, here the owner's alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((*first)->socket_path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const SecondStart second{{"prog", "tessaren://open/x", "--show"}, "/somewhere"};
  auto handed = SingleInstance::acquire(base::system_clock(), folder, "instance-test", second, [](SecondStart) {
    ADD_FAILURE() << "the second start must not listen";
  });
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_FALSE(*handed);  // handed over: the caller ends

  // The hand-over is confirmed before the handler runs on the listener's thread.
  std::unique_lock lock(received.mutex);
  // The predicate covers a start that was added before the wait began, when its notification is
  // already gone.
  ASSERT_TRUE(received.changed.wait_for(lock, std::chrono::seconds(10), [&] { return !received.starts.empty(); }));
  EXPECT_EQ(received.starts[0].args, second.args);
  EXPECT_EQ(received.starts[0].cwd, "/somewhere");
}

TEST(SingleInstance, AfterTheFirstEndsTheNextStartRunsItself) {
  TempDir dir;
  const auto folder = dir.path() / "run";
  {
    // The end of the inner scope destroys this instance, which must free the name for the next
    // acquire.
    auto first = SingleInstance::acquire(base::system_clock(), folder, "instance-test", {{"prog"}, "/"}, {});
    ASSERT_TRUE(first && *first);
  }
  auto again = SingleInstance::acquire(base::system_clock(), folder, "instance-test", {{"prog"}, "/"}, {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(*again);
}

TEST(SingleInstance, LockHeldButNobodyListeningIsAnError) {
  TempDir dir;
  const auto folder = dir.path() / "run";
  // Stays in scope to the end of the test, so its hold on the name outlasts the second attempt.
  auto first = SingleInstance::acquire(base::system_clock(), folder, "instance-test", {{"prog"}, "/"}, {});
  ASSERT_TRUE(first && *first);
  // Another name's socket is absent: simulate a holder that never listens by removing ours.
  std::filesystem::remove((*first)->socket_path());
  auto second = SingleInstance::acquire(base::system_clock(), folder, "instance-test", {{"prog"}, "/"}, {}, std::chrono::milliseconds(200));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("does not answer"), std::string::npos) << second.error();
}

TEST(SingleInstance, FolderOpenToOthersIsRefused) {
  TempDir dir;
  const auto folder = dir.path() / "open";
  // The mode is set by a separate chmod, since the umask would cut one given at creation.
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0777);
  auto result = SingleInstance::acquire(base::system_clock(), folder, "instance-test", {{"prog"}, "/"}, {});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("not a private folder"), std::string::npos) << result.error();
}

TEST(SingleInstance, DefaultPlaceFollowsTheRuntimeDirectoryAndTheConfiguration) {
  TempDir dir;
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    EXPECT_EQ(SingleInstance::default_dir("dev.velk.tessaren", "/cfg"), dir.path() / "dev.velk.tessaren");
  }
  {
    // A relative value is passed over, and the fallback comes back as it is, without the id
    // appended.
    ScopedEnv runtime("XDG_RUNTIME_DIR", "relative/path");
    EXPECT_EQ(SingleInstance::default_dir("dev.velk.tessaren", "/cfg"), "/cfg");
  }
  // A dot segment makes no difference to the name, but another folder does, even with the same
  // file name.
  EXPECT_EQ(SingleInstance::default_name("/a/tessaren-desktop"), SingleInstance::default_name("/a/./tessaren-desktop"));
  EXPECT_NE(SingleInstance::default_name("/a/tessaren-desktop"), SingleInstance::default_name("/b/tessaren-desktop"));
}

}  // namespace
}  // namespace td::shell
