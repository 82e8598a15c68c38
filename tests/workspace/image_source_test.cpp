/*
 * Checks how the workspace image is identified, located, given room and verified, without
 * downloading anything. Tags are reduced to a number that decides whether an installed image is
 * current, while the configuration file and the built-in defaults together give the URL and
 * digest. The settings are held for the whole process, so tests that change the file reset them
 * before the next read. The cache tests run on real files under a private data folder, and the
 * disk check gets an invented amount of free space, so the host's own drive has no say in the
 * result.
 */
#include "workspace/image/image_source.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/dirs.h"
#include "fake_tools.h"
#include "workspace/stats/host_disk.h"

namespace td::workspace {
namespace {

using testing::ScopedEnv;
using testing::write_file;
namespace fs = std::filesystem;

TEST(ImageSource, ImageNumbers) {
  // Spaces and repeated v's before the digits are skipped and whatever follows the digits is
  // ignored. 4294967295 is the largest 32-bit value and still counts; a longer number gives no
  // result instead of wrapping round to a small one.
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
      {"v31-full", 31}, {"v32-arm64-test", 32}, {"  vv27  ", 27}, {"27", 27},
      {"full", std::nullopt}, {"", std::nullopt}, {"v99999999999", std::nullopt}, {"v4294967295", 4294967295u},
  };
  for (const auto& [tag, want] : cases) EXPECT_EQ(image_number(tag), want) << tag;
}

TEST(ImageSource, CurrentTags) {
  // The names expected below are those of the image for other processors, so the test stops here
  // on an arm64 host.
  ASSERT_FALSE(host_is_arm64());
  EXPECT_EQ(tarball_version(), "v31-full");
  EXPECT_EQ(tarball_asset_name(), "velk-golden-v31-full.tar.gz");
  // Being current does not mean equalling v31-full: 27 is accepted and 26 is not, whatever the
  // suffix. A tag without a number is never current.
  for (const char* tag : {"v31-full", "v27", "v27-beta", " v31-full"}) EXPECT_TRUE(image_is_current(tag)) << tag;
  for (const char* tag : {"v26-full", "", "full"}) EXPECT_FALSE(image_is_current(tag)) << tag;
}

TEST(ImageSource, UrlAndDigestComeFromTheConfiguration) {
  testing::WorkspaceEnv env;  // a private configuration folder
  // Drops settings an earlier test may have left, so that the defaults are what gets compared.
  set_image_source_settings(std::nullopt);
  EXPECT_EQ(tarball_url(), std::string(default_release_base()) + "/releases/download/v31-full/velk-golden-v31-full.tar.gz");
  EXPECT_EQ(tarball_sha256(), default_sha256(false));

  fs::create_directories(env.appdata());
  const std::string digest(64, 'b');
  // The base ends in a slash and the digest is in capitals on purpose: the URL must still have a
  // single slash at the join, and the digest must come back in small letters.
  write_file(env.appdata() / "workspace-image.json",
             R"({"release_base": "https://mirror.example/images/", "sha256": ")" + std::string(64, 'B') + "\"}");
  set_image_source_settings(std::nullopt);  // read afresh
  EXPECT_EQ(tarball_url(), "https://mirror.example/images/releases/download/v31-full/velk-golden-v31-full.tar.gz");
  EXPECT_EQ(tarball_sha256(), digest);
  EXPECT_FALSE(image_source_settings().allow_loopback_http);

  // A digest that is not 64 digits long is passed over for the built-in one and is not reported as
  // an error.
  write_file(env.appdata() / "workspace-image.json", R"({"sha256": "short"})");
  set_image_source_settings(std::nullopt);
  EXPECT_EQ(tarball_sha256(), default_sha256(false));
  set_image_source_settings(std::nullopt);
}

TEST(ImageSource, CachePathsFollowTheDataDirectory) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data");
    EXPECT_EQ(local_app_data_dir(), fs::path("/data"));
    EXPECT_EQ(cached_tarball_path(), fs::path("/data/Velk/TessarenDesktop/cache/velk-golden.tar.gz"));
    EXPECT_EQ(tarball_record_path(), fs::path("/data/Velk/TessarenDesktop/cache/velk-golden.tar.gz.part.json"));
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(local_app_data_dir(), fs::path("/home/u/.local/share"));
  }
  // Never a folder relative to the working directory: an empty or relative XDG_DATA_HOME counts as
  // unset, and without HOME the password database's home is used.
  for (const std::optional<std::string>& value : {std::optional<std::string>(""), std::optional<std::string>("data")}) {
    ScopedEnv xdg("XDG_DATA_HOME", value);
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(local_app_data_dir(), fs::path("/home/u/.local/share")) << *value;
  }
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_TRUE(local_app_data_dir().is_absolute()) << local_app_data_dir();
  EXPECT_EQ(local_app_data_dir(), base::home_dir() / ".local/share");
}

class CacheFiles : public ::testing::Test {
 protected:
  // The folder is made in the body, after xdg_ has set XDG_DATA_HOME, so the cache path resolves
  // inside the private root.
  CacheFiles() : xdg_("XDG_DATA_HOME", (env_.root() / "data").string()) { fs::create_directories(tarball_cache_dir()); }
  // The room check on a drive that has this much free (none: it cannot be measured).
  static std::expected<std::string, std::string> disk_check(std::optional<uint64_t> free) {
    return install_disk_check(HostDisk{[free]() -> std::optional<DiskSpace> {
      if (!free) return std::nullopt;
      return DiskSpace{"/var/lib/machines", *free, 0};
    }});
  }
  // Must stay declared before xdg_, whose initializer uses env_.root(): members are built in
  // declaration order.
  testing::WorkspaceEnv env_;
  ScopedEnv xdg_;
};

TEST_F(CacheFiles, DiskCheckCountsTheImageAlreadyHere) {
  // 6 GB against the 8 GB needed leaves the 2.0 GB that the message asks the user to free.
  auto tight = disk_check(uint64_t{6} << 30);
  ASSERT_FALSE(tight);
  EXPECT_EQ(tight.error(),
            "disk-almost-full: The disk holding /var/lib/machines has 6.0 GB free. Tessaren's workspace needs about 8 GB "
            "there: the workspace download, the workspace itself and room for it to grow. Free up at least 2.0 GB "
            "(emptying the Trash or clearing out your Downloads folder often does it), then press Check again. Setup "
            "waits and downloads nothing until there is room.");

  // The comma expression first creates the empty file, then yields its path; resize_file fails on
  // a file that does not exist.
  fs::resize_file((write_file(tarball_part_path(), ""), tarball_part_path()), uint64_t{1} << 30);  // sparse
  // 15 GB / 2 is 7.5 GB, less than the 8 GB needed. It passes because the 1 GB already downloaded
  // counts too: 7.5 + 1 = 8.5.
  auto roomy = disk_check((uint64_t{15} << 30) / 2);
  ASSERT_TRUE(roomy) << roomy.error();
  EXPECT_EQ(*roomy, "  ✓ /var/lib/machines has 7.5 GB free (the workspace needs about 8 GB)");
  EXPECT_EQ(golden_image_bytes_on_disk(), uint64_t{1} << 30);

  // A drive that cannot be measured does not block the set-up; the check succeeds with a note.
  EXPECT_EQ(disk_check(std::nullopt), "  · could not measure the free space on the workspace drive, carrying on");
  EXPECT_EQ(free_disk_bytes("/"), std::nullopt);
}

TEST_F(CacheFiles, DeleteTouchesOnlyTheImage) {
  EXPECT_FALSE(cached_tarball_exists());
  // Deleting when there is no image returns false, so true means that a file was really removed.
  EXPECT_FALSE(delete_cached_tarball());
  write_file(cached_tarball_path(), "img");
  write_file(tarball_part_path(), "part");
  EXPECT_TRUE(cached_tarball_exists());
  EXPECT_TRUE(delete_cached_tarball());
  EXPECT_FALSE(cached_tarball_exists());
  EXPECT_TRUE(fs::exists(tarball_part_path()));
}

TEST_F(CacheFiles, DigestCheck) {
  const fs::path file = env_.root() / "image";
  const std::string abc_sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  write_file(file, "abc");
  // Digests are compared without regard to case, so one written in capitals must match.
  std::string upper = abc_sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_tarball_sha256(file, upper));
  EXPECT_NE(env_.log().find("[wsl-tarball] SHA256 OK (3 bytes)"), std::string::npos);

  // Without its first digit the expected digest cannot match. The mismatch also deletes the file,
  // so a bad image is not left to be used later.
  auto wrong = verify_tarball_sha256(file, abc_sha.substr(1));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "tarball SHA256 mismatch: expected " + abc_sha.substr(1) + " got " + abc_sha);
  EXPECT_FALSE(fs::exists(file));

  // The mismatch above removed the file, so this call fails on reading and reports that, not a
  // wrong digest.
  auto missing = verify_tarball_sha256(file, abc_sha);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "verify_sha256 read \"" + file.string() + "\": No such file or directory");
}

}  // namespace
}  // namespace td::workspace
