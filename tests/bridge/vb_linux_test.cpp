// The bridge app's Linux installer and launcher: the manifest, file-name, mount-table, autostart
// and process-path rules as tables, and whole installs of the stand-in AppImage (a real Linux
// program) from the wiki stand-in over HTTPS, and its hidden start.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/slot.h"
#include "core/bridge/bridge.h"
#include "bridge/supervision/supervision.h"
#include "bridge/supervision/vb_linux.h"
#include "bridge_home.h"
#include "private_network.h"
#include "shell/temp_dir.h"
#include "standin_bridge.h"
#include "support/requirement.h"
#include "workspace/wiki_standin.h"

namespace td::bridge::vb_linux {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using workspace::testing::ScopedEnv;
using workspace::testing::read_file;

const std::string kSha(64, 'a');

TEST(VbLinuxNames, TheVersionAnAppImageNameCarries) {
  const struct {
    std::string name;
    std::optional<std::string> version;
  } cases[] = {
      {"velk-bridge_1.4.2_linux_x86_64.AppImage", "1.4.2"},
      {"velk-bridge_1.4.2", "1.4.2"},
      {"velk-bridge_1.4", "1.4"},
      {"velk-bridge_1.4.2.AppImage", std::nullopt},
      {"velk-bridge_7_linux.AppImage", std::nullopt},
      {"velk-bridge_1.4.2-rc1_linux.AppImage", std::nullopt},
      {"velk-bridge_1..2_linux.AppImage", std::nullopt},
      {"velkbridge_1.4.2_linux.AppImage", std::nullopt},
      {"other_1.4.2_linux.AppImage", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(version_from_appimage_name(c.name), c.version) << c.name;
}

TEST(VbLinuxManifest, TheLinuxEntryAndItsRules) {
  const json base = {{"version", "1.4.0"},
                     {"linux", {{"version", " 1.4.2 "}, {"installer_url", " https://w/x.AppImage "},
                                {"installer_sha256", std::string(64, 'A')}}}};
  auto with = [&](const std::string& key, const json& value) {
    json m = base;
    if (value.is_null()) {
      m["linux"].erase(key);
    } else {
      m["linux"][key] = value;
    }
    return m;
  };
  const auto plain = linux_entry(base, "public");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->version, "1.4.2");
  EXPECT_EQ(plain->installer_url, "https://w/x.AppImage");
  EXPECT_EQ(plain->installer_sha256, std::string(64, 'a'));
  EXPECT_EQ(plain->installer_filename, "velk-bridge_1.4.2_linux_x86_64.AppImage");
  EXPECT_EQ(plain->channel, "public");
  EXPECT_EQ(plain->installer_size, 0u);

  EXPECT_EQ(linux_entry(with("version", nullptr), "public")->version, "1.4.0");
  json neither = with("version", nullptr);
  neither.erase("version");
  EXPECT_FALSE(linux_entry(neither, "public"));
  EXPECT_FALSE(linux_entry(json{{"version", "1"}}, "public"));
  EXPECT_FALSE(linux_entry(with("installer_url", " "), "public"));
  for (const std::string& digest : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    EXPECT_FALSE(linux_entry(with("installer_sha256", digest), "public")) << digest;
  }
  const struct {
    json name;
    std::string used;
  } names[] = {
      {"velk-bridge_2.0.1_linux_x86_64.AppImage", "velk-bridge_2.0.1_linux_x86_64.AppImage"},
      {"bridge_2.0.1_linux_x86_64.AppImage", "velk-bridge_1.4.2_linux_x86_64.AppImage"},
      {"velk-bridge_2.0.x_linux_x86_64.AppImage", "velk-bridge_1.4.2_linux_x86_64.AppImage"},
      {"velk-bridge_2.0.1_linux_x86_64.appimage", "velk-bridge_1.4.2_linux_x86_64.AppImage"},
      {"velk-bridge_2.0.1_a/b.AppImage", "velk-bridge_1.4.2_linux_x86_64.AppImage"},
      {7, "velk-bridge_1.4.2_linux_x86_64.AppImage"},
  };
  for (const auto& n : names) EXPECT_EQ(linux_entry(with("installer_filename", n.name), "x")->installer_filename, n.used);
  const struct {
    json size;
    std::uint64_t used;
  } sizes[] = {{1234, 1234}, {0, 0}, {-5, 0}, {1.5, 0}, {"1234", 0}};
  for (const auto& s : sizes) EXPECT_EQ(linux_entry(with("installer_size", s.size), "x")->installer_size, s.used) << s.size;
}

TEST(VbLinuxMounts, WhetherTmpIsARamDisk) {
  const struct {
    std::string table;
    bool tmpfs;
  } cases[] = {
      {"tmpfs /tmp tmpfs rw,nosuid 0 0\n", true},
      {"/dev/sda1 / ext4 rw 0 0\r\ntmpfs /tmp tmpfs rw 0 0\r\n", true},
      {"/dev/sda1 /tmp ext4 rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n", true},
      {"/dev/sda1 /tmp ext4 rw 0 0\n", false},
      {"tmpfs /tmp\n", false},
      {"tmpfs /run tmpfs rw 0 0\ntmpfs /tmp/x tmpfs rw 0 0\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tmp_is_tmpfs(c.table), c.tmpfs) << c.table;
}

TEST(VbLinuxAutostart, TheRunScriptLineGainsTmpdirOnce) {
  const std::string dir = "/h/.cache/velk-bridge-app/tmp";
  const struct {
    std::string entry;
    std::optional<std::string> rewritten;
  } cases[] = {
      {"[Desktop Entry]\nExec=/h/.local/share/velk-bridge-app/run.sh --hidden\nName=VB\n",
       "[Desktop Entry]\nExec=env TMPDIR=" + dir + " /h/.local/share/velk-bridge-app/run.sh --hidden\nName=VB\n"},
      {"[Desktop Entry]\r\nExec=/h/.local/share/velk-bridge-app/run.sh\r\n",
       "[Desktop Entry]\nExec=env TMPDIR=" + dir + " /h/.local/share/velk-bridge-app/run.sh\n"},
      {"Exec=/h/.local/share/velk-bridge-app/run.sh", "Exec=env TMPDIR=" + dir + " /h/.local/share/velk-bridge-app/run.sh"},
      {"Exec=env TMPDIR=/elsewhere /h/.local/share/velk-bridge-app/run.sh\n", std::nullopt},
      {"Exec=/usr/bin/other-app\n", std::nullopt},
      {"X-Exec=/h/.local/share/velk-bridge-app/run.sh\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto once = autostart_with_tmpdir(c.entry, dir);
    EXPECT_EQ(once, c.rewritten) << c.entry;
    // A second run finds nothing to change, so nothing is written again.
    if (once) {
      EXPECT_EQ(autostart_with_tmpdir(*once, dir), std::nullopt);
    }
  }
}

TEST(VbLinuxProcesses, TheBridgeExecutableInsideAnAppImage) {
  const struct {
    std::string path;
    bool bridge;
  } cases[] = {
      {"/tmp/.mount_VelkAbC/usr/bin/velk-bridge", true},
      {"/home/u/.cache/velk-bridge-app/tmp/appimage_extracted_1f2e/usr/bin/velk-bridge", true},
      {"/usr/bin/velk-bridge", false},
      {"/tmp/.mount_VelkAbC/usr/bin/velk-bridge-cli", false},
      {"/tmp/.mount_VelkAbC/usr/bin/velk-bridge (deleted)", false},
      {"/opt/x/usr/bin/velk-bridge", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_vb_app_exe(c.path), c.bridge) << c.path;
}

TEST(VbLinuxProcesses, OnlyNumberedEntriesOfTheProcessTableCount) {
  testing_support::TempDir proc;
  fs::create_directories(proc.path() / "self");
  fs::create_symlink("/tmp/.mount_X/usr/bin/velk-bridge", proc.path() / "self" / "exe");
  fs::create_directories(proc.path() / "42");
  fs::create_symlink("/usr/bin/velk-bridge", proc.path() / "42" / "exe");
  EXPECT_FALSE(process_running(proc.path()));
  fs::create_directories(proc.path() / "43");
  fs::create_symlink("/tmp/.mount_X/usr/bin/velk-bridge", proc.path() / "43" / "exe");
  EXPECT_TRUE(process_running(proc.path()));
  EXPECT_FALSE(process_running(proc.path() / "missing"));
  // One inside the workspace machine is not this computer's bridge.
  std::ofstream(proc.path() / "43" / "cgroup") << "0::/machine.slice/systemd-nspawn@Velk-Workspace.service/payload\n";
  EXPECT_FALSE(process_running(proc.path()));
}

TEST(VbInstallVersions, ReleaseVersionsCompareByNumberedPieces) {
  const struct {
    std::string a, b;
    bool less;
  } cases[] = {
      {"1.9", "1.10", true},   {"1.10", "1.9", false}, {"1.2", "1.2.0", false}, {"1.2.0", "1.2", false},
      {"1.2.3-beta", "1.2.1", true}, {"v2.0", "0.1", true}, {"+1.2", "1.3", true},
      {"99999999999999999999.1", "0.2", true}, {"", "0.0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(version_less(c.a, c.b), c.less) << c.a << " < " << c.b;
  EXPECT_EQ(numparts("1.2.3-beta"), (std::vector<std::uint64_t>{1, 2, 0}));
  EXPECT_EQ(numparts("1..x"), (std::vector<std::uint64_t>{1, 0, 0}));
}

std::string file_sha256(const fs::path& path) { return base::sha256_hex(read_file(path)); }

// A home of the test's own, the wiki stand-in serving the stand-in AppImage and a manifest that
// points at it, and short installer waits.
class VbInstall : public ::testing::Test {
 protected:
  VbInstall()
      : wiki_(dir_.path() / "wiki"),
        url_env_("TD_VB_VERSION_JSON_URL", wiki_.base_url() + "/vb/version.json"),
        ca_env_("TD_TEST_CA_BUNDLE", wiki_.ca_file().string()),
        mode_env_("TD_VB_STANDIN_MODE", std::nullopt) {
    fs::create_directories(home());
    bridge::testing::use_home(home());
    wiki_.put_copy("/files/vb.AppImage", TD_VB_APPIMAGE);
    publish(linux_release());
  }

  fs::path home() const { return dir_.path() / "home"; }
  json linux_release() const {
    return {{"installer_url", wiki_.base_url() + "/files/vb.AppImage"},
            {"installer_sha256", file_sha256(TD_VB_APPIMAGE)},
            {"installer_size", fs::file_size(TD_VB_APPIMAGE)},
            {"version", "1.4.2"}};
  }
  void publish(const json& linux_entry) const {
    wiki_.put("/vb/version.json", json{{"version", "1.4.2"}, {"linux", linux_entry}}.dump());
  }
  std::size_t requests() const {
    const std::string log = wiki_.requests();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  fs::path download_dir() const { return home() / ".cache/tessaren-desktop/vb-download"; }

  testing_support::TempDir dir_;
  workspace::testing::WikiStandIn wiki_;
  ScopedEnv url_env_, ca_env_, mode_env_;
  Installer installer_{{.clock = base::system_clock()},
                       {.poll = std::chrono::milliseconds(50),
                        .settle = std::chrono::milliseconds(300),
                        .limit = std::chrono::milliseconds(1500)}};
  std::expected<std::optional<std::string>, std::string> install_latest() { return installer_.install_latest(); }
  std::optional<std::uint32_t> installer_still_running() { return installer_.installer_still_running(); }
};

TEST_F(VbInstall, AFreshInstallThenNothingMoreToDo) {
  const auto installed_now = install_latest();
  ASSERT_TRUE(installed_now) << installed_now.error();
  EXPECT_EQ(*installed_now, std::optional<std::string>("1.4.2"));
  EXPECT_TRUE(installed());
  EXPECT_EQ(installed_version(), std::optional<std::string>("1.4.2"));
  EXPECT_FALSE(fs::exists(download_dir()));
  struct stat st {};
  ASSERT_EQ(::stat((home() / ".cache/tessaren-desktop/vb-install.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(read_file(home() / ".cache/tessaren-desktop/vb-install.log"),
              ::testing::HasSubstr("APPIMAGE_EXTRACT_AND_RUN=1"));
  const json flag = json::parse(read_file(base::dirs_path_pub("vb-installed-by-vt.flag")), nullptr, false);
  EXPECT_EQ(flag.dump(), json({{"installed_by", "tessaren"}, {"source", "override"}, {"vb_dir", app_dir().string()},
                               {"version", "1.4.2"}})
                             .dump());

  // Installed: answered without a word to the wiki.
  const std::size_t before = requests();
  const auto again = install_latest();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt);
  EXPECT_EQ(requests(), before);
}

TEST_F(VbInstall, ADownloadThatFailsItsChecksIsNeverRun) {
  json bad_digest = linux_release();
  bad_digest["installer_sha256"] = kSha;
  json bad_size = linux_release();
  bad_size["installer_size"] = 5;
  wiki_.put("/files/short", "abc");
  json not_elf = linux_release();
  not_elf["installer_url"] = wiki_.base_url() + "/files/short";
  not_elf.erase("installer_size");
  json plain_http = linux_release();
  plain_http["installer_url"] = "http://127.0.0.1:1/files/vb.AppImage";
  json missing = linux_release();
  missing["installer_url"] = wiki_.base_url() + "/files/none";
  const struct {
    json entry;
    std::string error;
  } cases[] = {
      {bad_digest, fmt::format("sha256 mismatch (published {}, downloaded {}): not installed", kSha,
                               file_sha256(TD_VB_APPIMAGE))},
      {bad_size, fmt::format("size mismatch (published 5, downloaded {})", fs::file_size(TD_VB_APPIMAGE))},
      {not_elf, "the download is not a Linux program (no ELF header)"},
      {plain_http, "download: not an https URL"},
  };
  for (const auto& c : cases) {
    publish(c.entry);
    const auto outcome = install_latest();
    ASSERT_FALSE(outcome) << c.error;
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_FALSE(fs::exists(download_dir() / "velk-bridge_1.4.2_linux_x86_64.AppImage.part")) << c.error;
    EXPECT_FALSE(fs::exists(download_dir() / "velk-bridge_1.4.2_linux_x86_64.AppImage")) << c.error;
    EXPECT_FALSE(installed());
  }
  publish(missing);
  const auto not_found = install_latest();
  ASSERT_FALSE(not_found);
  EXPECT_THAT(not_found.error(), ::testing::StartsWith("download: HTTP status 404"));
}

TEST_F(VbInstall, WhatTheInstallerItselfDoes) {
  const struct {
    std::string mode;
    std::string error;
  } cases[] = {
      {"fail", "vb --install exited 3"},
      {"no-run-sh", "vb --install finished but wrote no run.sh"},
  };
  for (const auto& c : cases) {
    ScopedEnv mode("TD_VB_STANDIN_MODE", c.mode);
    const auto outcome = install_latest();
    ASSERT_FALSE(outcome) << c.mode;
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_FALSE(fs::exists(download_dir())) << c.mode;
  }
}

TEST_F(VbInstall, AnInstallerThatKeepsRunning) {
  {
    ScopedEnv mode("TD_VB_STANDIN_MODE", "wait");
    const auto waiting = install_latest();
    ASSERT_FALSE(waiting);
    EXPECT_THAT(waiting.error(), ::testing::MatchesRegex("vb's installer \\(pid [0-9]+\\) is still running after 1 s "
                                                         "without installing \\(it may be waiting for a sign-in in the "
                                                         "browser\\); not waiting any longer"));
    const auto pid = installer_still_running();
    ASSERT_TRUE(pid);
    const auto again = install_latest();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(),
              fmt::format("vb's installer from the last try (pid {}) is still running; not starting another", *pid));
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    EXPECT_TRUE(bridge::testing::eventually([this] { return !installer_still_running(); }));
  }
  ScopedEnv mode("TD_VB_STANDIN_MODE", "linger");
  const auto lingering = install_latest();
  ASSERT_TRUE(lingering) << lingering.error();
  EXPECT_EQ(*lingering, std::optional<std::string>("1.4.2"));
  const auto pid = installer_still_running();
  ASSERT_TRUE(pid);
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
}

TEST_F(VbInstall, NothingPublishedAndNoManifest) {
  wiki_.put("/vb/version.json", R"({"version":"1.4.2","windows":{}})");
  const auto none = install_latest();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);

  ScopedEnv gone("TD_VB_VERSION_JSON_URL", wiki_.base_url() + "/vb/missing.json");
  const auto unread = install_latest();
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(), "no vb manifest could be read");

  // A manifest address that is not https is never asked.
  const std::size_t before = requests();
  ScopedEnv plain("TD_VB_VERSION_JSON_URL", "http://127.0.0.1:1/vb/version.json");
  EXPECT_EQ(install_latest().error(), "no vb manifest could be read");
  EXPECT_EQ(requests(), before);
}

TEST_F(VbInstall, TheHiddenStartRunsTheInstalledApp) {
  if (!bridge::testing::private_network()) TD_REQUIREMENT_MISSING() << "needs root for a network namespace of its own";
  struct EndLeftovers {
    fs::path home;
    ~EndLeftovers() { bridge::testing::end_processes_under(home); }
  } leftovers{home()};
  EXPECT_EQ(start_hidden(base::system_clock()).error(), "vb is not installed (no run.sh)");
  ASSERT_TRUE(install_latest());
  const auto started = start_hidden(base::system_clock());
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(bridge::testing::eventually([] { return is_alive(); })) << read_file(app_dir() / "run.sh");
  EXPECT_TRUE(process_running());
  // The host's table may hold other users' bridges; the one started here is there once.
  const auto processes = linux_vb_processes();
  const auto ours = std::count_if(processes.begin(), processes.end(), [&](const ProcessEntry& p) {
    return p.exe.starts_with(app_dir().string() + "/appimage_extracted");
  });
  EXPECT_EQ(ours, 1) << [&] {
    std::string all;
    for (const auto& p : processes) all += fmt::format("{} {}\n", p.pid, p.exe);
    return all;
  }();
  // The launcher's switches reached the app (the stand-in logs every request it answers).
  EXPECT_THAT(read_file(app_dir() / "bridge-requests.jsonl"), ::testing::HasSubstr("/health"));
  (void)bridge::shutdown();
  EXPECT_TRUE(bridge::testing::eventually([&] { return bridge::testing::processes_under(home()).empty(); }));
}

TEST_F(VbInstall, AnInstallFolderOthersMayWriteIsNotStarted) {
  fs::create_directories(app_dir());
  std::ofstream(app_dir() / "run.sh") << "#!/bin/sh\nexit 0\n";
  ::chmod((app_dir() / "run.sh").c_str(), 0755);
  ::chmod(app_dir().c_str(), 0777);
  EXPECT_EQ(start_hidden(base::system_clock()).error(), "vb's install folder is writable by others; not starting it");
  ::chmod(app_dir().c_str(), 0700);
  ::chmod((app_dir() / "run.sh").c_str(), 0757);
  EXPECT_EQ(start_hidden(base::system_clock()).error(), "vb's install folder is writable by others; not starting it");
  ::chmod((app_dir() / "run.sh").c_str(), 0644);
  EXPECT_THAT(start_hidden(base::system_clock()).error(), ::testing::HasSubstr("ermission denied"));
}

}  // namespace
}  // namespace td::bridge::vb_linux
