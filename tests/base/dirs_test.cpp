/*
 * Checks where the program keeps its files and how it copes with odd surroundings. The fixture's
 * root_ stands in for APPDATA, and cases override variables with ScopedEnv, whose change ends with
 * its block. Two kinds of call are kept apart: config_dir() names the folder, while dirs_path()
 * also creates it before returning a path inside it. The last cases cover the start-up check of
 * the root variables and dirs_path_pub(), which may move a file as a side effect of giving its
 * path.
 */
#include "base/dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/appdata_fixture.h"

namespace td::base {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

class DirsTest : public test::AppDataTest {};

TEST_F(DirsTest, NamesFilesInsideAppDataAndCreatesTheFolderOwnerOnly) {
  EXPECT_EQ(config_dir(), root_ / "tessaren-desktop");
  // This must come before the first dirs_path() call, which creates the folder; naming it through
  // config_dir() has left the disk alone.
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_EQ(dirs_path("ports.json"), config() / "ports.json");
  struct stat st{};
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // st_mode also carries the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(reboot_state_path(), config() / "reboot-state.json");
}

TEST_F(DirsTest, CreatesMissingParentsOwnerOnly) {
  test::ScopedEnv deep("APPDATA", (root_ / "a" / "b").string());
  EXPECT_EQ(dirs_path("x"), root_ / "a" / "b" / "tessaren-desktop" / "x");
  const fs::path b = root_ / "a" / "b";
  // The parents are checked as well as the leaf: a plain recursive create would leave them with
  // whatever the umask allows.
  for (const fs::path& d : {root_ / "a", b, b / "tessaren-desktop"}) {
    struct stat st{};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

TEST_F(DirsTest, WithoutUsableAppDataTheFolderIsAPrivateOneNeverTheWorkingDirectory) {
  // The working directory belongs to the whole process. It is moved to root_ so that a folder made
  // by a relative path would land where the checks at the end look, and it is put back afterwards.
  fs::path old_cwd = fs::current_path();
  fs::current_path(root_);
  fs::path fallback;
  {
    test::ScopedEnv unset("APPDATA", std::nullopt);
    fallback = config_dir();
    EXPECT_TRUE(fallback.is_absolute()) << fallback;
    EXPECT_EQ(fallback.filename(), "tessaren-desktop");
    // The fallback is two levels deep, temp directory, private folder, then tessaren-desktop,
    // hence the two parent steps.
    EXPECT_EQ(fallback.parent_path().parent_path(), fs::temp_directory_path());
    struct stat st{};
    // The private parent must already exist here, before dirs_path() has asked for a file.
    ASSERT_EQ(::stat(fallback.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(dirs_path("f.json"), fallback / "f.json");
    EXPECT_TRUE(fs::is_directory(fallback));
  }
  // Unusable values must lead to the very folder found above, so the fallback stays the same from
  // call to call. The second value is absolute but not UTF-8.
  for (const std::string& value : {std::string(), std::string("/tmp/\xff\xfe"), std::string("."),
                                   std::string("relative/appdata")}) {
    test::ScopedEnv bad("APPDATA", value);
    EXPECT_EQ(config_dir(), fallback) << value;
  }
  // Nothing was made in the working directory.
  EXPECT_FALSE(fs::exists(root_ / ".tessaren-desktop"));
  EXPECT_FALSE(fs::exists(root_ / "tessaren-desktop"));
  fs::current_path(old_cwd);
}

TEST_F(DirsTest, DataRootsMustBeAbsoluteToStart) {
  // For value, nullopt means the variable is unset; for problem, it means the roots are accepted.
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases = {
      {"APPDATA", "", "APPDATA is set but empty"},
      {"APPDATA", ".", "APPDATA is '.', which is not an absolute path"},
      {"LOCALAPPDATA", "", "LOCALAPPDATA is set but empty"},
      {"LOCALAPPDATA", "data", "LOCALAPPDATA is 'data', which is not an absolute path"},
      {"HOME", "home/me", "HOME is 'home/me', which is not an absolute path"},
      {"XDG_CONFIG_HOME", "./config", "XDG_CONFIG_HOME is './config', which is not an absolute path"},
      {"XDG_DATA_HOME", "share", "XDG_DATA_HOME is 'share', which is not an absolute path"},
      {"XDG_DATA_HOME", std::string("/\xff"), "XDG_DATA_HOME is not valid UTF-8"},
      // An empty XDG folder is an unset one; unset is fine everywhere.
      {"XDG_DATA_HOME", "", std::nullopt},
      {"XDG_CONFIG_HOME", std::nullopt, std::nullopt},
      {"LOCALAPPDATA", std::nullopt, std::nullopt},
      {"HOME", "/home/me", std::nullopt},
  };
  // Start from roots that pass, so a problem reported in the loop comes from the one variable that
  // the round replaces.
  test::ScopedEnv local("LOCALAPPDATA", (root_ / "local").string());
  test::ScopedEnv home("HOME", root_.string());
  test::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  test::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(data_roots_problem(), std::nullopt);
  for (const auto& c : cases) {
    test::ScopedEnv set(c.name, c.value);
    EXPECT_EQ(data_roots_problem(), c.problem) << c.name << "=" << c.value.value_or("(unset)");
  }

  // The home folder is never a relative one.
  {
    test::ScopedEnv relative("HOME", "somewhere");
    EXPECT_TRUE(home_dir().is_absolute());
  }
  // HOME is root_ again once the block ends, and home_dir() follows it, so the earlier answer was
  // not kept.
  EXPECT_EQ(home_dir(), root_);
}

TEST_F(DirsTest, PublicNamesMoveOlderFiles) {
  // Only the old file: it is moved to the new name.
  spit(dirs_path("wsl-progress.txt"), "old");
  EXPECT_EQ(dirs_path_pub("wsl-progress.txt"), config() / "workspace-progress.txt");
  EXPECT_EQ(slurp(config() / "workspace-progress.txt"), "old");
  EXPECT_FALSE(fs::exists(config() / "wsl-progress.txt"));

  // Both exist: the old one stays where it is.
  spit(dirs_path("setup-steps-wsl.json"), "old");
  spit(dirs_path("setup-steps-workspace.json"), "new");
  EXPECT_EQ(dirs_path_pub("setup-steps-wsl.json"), config() / "setup-steps-workspace.json");
  EXPECT_EQ(slurp(config() / "setup-steps-workspace.json"), "new");
  EXPECT_EQ(slurp(config() / "setup-steps-wsl.json"), "old");

  // Neither exists, and other names pass unchanged.
  EXPECT_EQ(dirs_path_pub("setup-timing-wsl.json"), config() / "setup-timing-workspace.json");
  // Asking for a path creates no file under the new name.
  EXPECT_FALSE(fs::exists(config() / "setup-timing-workspace.json"));
  EXPECT_EQ(dirs_path_pub("ports.json"), config() / "ports.json");
}

}  // namespace
}  // namespace td::base
