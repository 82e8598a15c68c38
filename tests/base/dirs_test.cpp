#include "base/dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/appdata_fixture.h"

namespace td::base {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

class DirsTest : public test::AppDataTest {};

TEST_F(DirsTest, NamesFilesInsideAppDataAndCreatesTheFolderOwnerOnly) {
  EXPECT_EQ(config_dir(), root_ / "tessaren-desktop");
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_EQ(dirs_path("ports.json"), config() / "ports.json");
  struct stat st{};
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(reboot_state_path(), config() / "reboot-state.json");
}

TEST_F(DirsTest, CreatesMissingParentsOwnerOnly) {
  test::ScopedEnv deep("APPDATA", (root_ / "a" / "b").string());
  EXPECT_EQ(dirs_path("x"), root_ / "a" / "b" / "tessaren-desktop" / "x");
  const fs::path b = root_ / "a" / "b";
  for (const fs::path& d : {root_ / "a", b, b / "tessaren-desktop"}) {
    struct stat st{};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

TEST_F(DirsTest, FallsBackToRelativeFoldersWithoutUsableAppData) {
  fs::path old_cwd = fs::current_path();
  fs::current_path(root_);
  {
    test::ScopedEnv unset("APPDATA", std::nullopt);
    EXPECT_EQ(dirs_path("f.json"), fs::path(".tessaren-desktop") / "f.json");
    EXPECT_TRUE(fs::is_directory(root_ / ".tessaren-desktop"));
  }
  {
    test::ScopedEnv not_utf8("APPDATA", std::string("/tmp/\xff\xfe"));
    EXPECT_EQ(config_dir(), fs::path(".tessaren-desktop"));
  }
  {
    test::ScopedEnv empty("APPDATA", std::string());
    EXPECT_EQ(dirs_path("f.json"), fs::path("tessaren-desktop") / "f.json");
    EXPECT_TRUE(fs::is_directory(root_ / "tessaren-desktop"));
  }
  fs::current_path(old_cwd);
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
  EXPECT_FALSE(fs::exists(config() / "setup-timing-workspace.json"));
  EXPECT_EQ(dirs_path_pub("ports.json"), config() / "ports.json");
}

}  // namespace
}  // namespace td::base
