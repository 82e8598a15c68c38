// scripts/host-watch.sh on folders of the test's own standing in for the host's system folders.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/child_process.h"

namespace fs = std::filesystem;

namespace {

// Builds a small etc and usr tree in a fresh temporary folder, runs the script on it through bash
// and checks the exit status and both output streams. A recording has to come before the
// comparison that reads it, and the two runs share nothing but the manifest, which lies beside the
// trees and so is not listed itself. A test changes the trees between the two runs and expects one
// output line per change.
struct WatchRun {
  int status = -1;
  std::string out;
  std::string err;
};

class HostWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "td-host-watch.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Set only once mkdtemp has succeeded, so an empty dir_ tells TearDown that there is nothing
    // to remove.
    dir_ = pattern;
    fs::create_directories(etc() / "ssl");
    fs::create_directories(usr() / "bin");
    write(etc() / "hosts", "127.0.0.1 localhost\n");
    write(etc() / "ssl/openssl.cnf", "[ default ]\n");
    write(usr() / "bin/tool", "#!/bin/sh\n");
    fs::create_symlink("tool", usr() / "bin/alias");
    fs::create_directories(usr() / "libexec/velk-tessaren");
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  fs::path etc() const { return dir_ / "etc"; }
  fs::path usr() const { return dir_ / "usr"; }
  std::string manifest() const { return (dir_ / "host.manifest").string(); }

  // Written with 0644 whatever the umask, so that the listed modes are known.
  static void write(const fs::path& path, const std::string& text) {
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the mode is set and before a script run reads its size.
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, fs::perms(0644));
  }

  WatchRun watch(const std::string& mode, std::vector<std::pair<std::string, std::string>> env = {}) const {
    td::base::ChildLaunch launch;
    launch.argv = {"bash", TD_SOURCE_DIR "/scripts/host-watch.sh", mode, manifest()};
    // The third root does not exist: the run that expects status 0 and no output also shows that
    // an absent root is no error and no change.
    env.emplace_back("HOST_WATCH_ROOTS", etc().string() + ":" + usr().string() + ":" + (dir_ / "absent").string());
    // Only etc is hashed, so a file under usr is listed by type, mode, owner and size alone.
    env.emplace_back("HOST_WATCH_HASHED", etc().string());
    // Allow-listed as the suite's own changes are: the path and everything below it.
    env.emplace_back("HOST_WATCH_ALLOW", (usr() / "libexec/velk-tessaren").string());
    launch.env = std::move(env);
    auto r = td::base::run(launch, std::chrono::seconds(60));
    if (!r) return {};
    // A run that could not be made, or that gave no exit code, has status -1, which matches none
    // of the statuses 0, 1 and 2 the tests expect.
    return {r->exit_code.value_or(-1), r->out, r->err};
  }

  fs::path dir_;
};

}  // namespace

TEST_F(HostWatch, AnUntouchedHostComparesEqual) {
  ASSERT_EQ(watch("record").status, 0);
  auto same = watch("compare");
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_EQ(same.out, "");
}

TEST_F(HostWatch, EveryChangedPathIsNamedOnceAndAllowedPathsAreNot) {
  ASSERT_EQ(watch("record").status, 0);
  write(etc() / "hosts", "127.0.0.2 localhost\n");  // same size: only the hash tells
  fs::remove(etc() / "ssl/openssl.cnf");
  fs::permissions(usr() / "bin/tool", fs::perms(0755));
  fs::remove(usr() / "bin/alias");
  fs::create_symlink("elsewhere", usr() / "bin/alias");
  write(usr() / "bin/new tool\twith tab", "x");
  write(usr() / "libexec/velk-tessaren/tessaren-workspace", "#!/bin/bash\n");

  auto r = watch("compare");
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string e = etc().string(), u = usr().string();
  const std::string owner = std::to_string(::getuid()) + ":" + std::to_string(::getgid());
  const auto meta = [&](std::string mode, std::string rest) { return mode + " " + owner + " " + rest; };
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Seven changes were made, but replacing the alias link took two of them and the file under the
  // allowed folder is not reported, which leaves five lines, in path order.
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("changed " + e + "/hosts: " + meta("f 644", "20 sha256 "))) << lines[0];
  EXPECT_NE(lines[0].find(" => " + meta("f 644", "20 sha256 ")), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("removed " + e + "/ssl/openssl.cnf: " + meta("f 644", "12 sha256 "))) << lines[1];
  EXPECT_EQ(lines[2], "changed " + u + "/bin/alias: " + meta("l 777", "4 -> tool") + " => " + meta("l 777", "9 -> elsewhere"));
  // The tab in the name is expected as a backslash and a t, while the space stays as it is. The
  // size is 1 for the single "x".
  EXPECT_EQ(lines[3], "added " + u + "/bin/new tool\\twith tab: " + meta("f 644", "1"));
  EXPECT_EQ(lines[4], "changed " + u + "/bin/tool: " + meta("f 644", "10") + " => " + meta("f 755", "10"));
}

// SetUp writes no manifest, so comparing without recording first must fail with 2, which keeps
// errors apart from the 1 that means differences.
TEST_F(HostWatch, AMissingManifestOrModeIsAnError) {
  auto missing = watch("compare");
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "host-watch: no manifest at " + manifest() + "\n");
  auto bad = watch("snapshot");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "usage: host-watch.sh record|compare <manifest>\n");
}
