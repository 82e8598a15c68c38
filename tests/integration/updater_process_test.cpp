// The running program as an AppImage copy updating itself from a release service stand-in over
// HTTPS: the check over the control API finds and stages the new build, the install puts its
// bytes in place of the copy, records it and relaunches, and the stand-in never sees the session.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "base/sha256.h"
#include "net/http_client.h"
#include "program_log.h"
#include "shell/temp_dir.h"
#include "workspace/wiki_standin.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using td::testing_support::AppHome;
using td::testing_support::AppProcess;
using td::testing_support::announced_control_port;
using td::testing_support::program_log;
using td::testing_support::read_text;
using td::testing_support::TempDir;

template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class UpdaterProcess : public ::testing::Test {
 protected:
  json call(const std::string& method, const std::string& target, const std::string& body = "{}") {
    td::net::HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    request.timeout = std::chrono::seconds(60);
    request.body = body;
    request.headers.add("Content-Type", "application/json");
    const auto response = td::net::fetch(request);
    EXPECT_TRUE(response) << target << ": " << (response ? "" : response.error());
    return response ? json::parse(response->body, nullptr, false) : json();
  }

  AppHome home_;
  TempDir stand_in_dir_;
  td::workspace::testing::WikiStandIn release_{stand_in_dir_.path()};
  std::optional<AppProcess> app_;
  int port_ = 0;
};

TEST_F(UpdaterProcess, AnAppImageCopyChecksStagesInstallsAndRelaunches) {
  // The new build: a program that notes that it started.
  const fs::path started = home_.root() / "new-build-started";
  const std::string new_build = "#!/bin/sh\necho started > '" + started.string() + "'\n";
  release_.put("/releases/Tessaren-1.0.771.AppImage", new_build);
  release_.put("/releases/version.json",
               json{{"manifest_version", 1},
                    {"version", "1.0.771"},
                    {"fleet_url", release_.base_url() + "/fleet"},
                    {"linux",
                     {{"appimage",
                       {{"installer_url", release_.base_url() + "/releases/Tessaren-1.0.771.AppImage"},
                        {"installer_sha256", td::base::sha256_hex(new_build)},
                        {"installer_size", new_build.size()}}}}}}
                   .dump());
  release_.put("/fleet/ping", json{{"notice", {{"id", "maintenance-1"}, {"text", "Maintenance tonight"}}}}.dump());
  // The signed-in session, which must not reach this service.
  std::ofstream(home_.config() / "tessaren-session.txt") << "secret-session-token";
  // The copy this program runs as.
  const fs::path appimage = home_.root() / "apps" / "Tessaren.AppImage";
  fs::create_directories(appimage.parent_path());
  fs::copy_file(TD_APP_BINARY, appimage);
  // The staging folder goes with the test's home.
  fs::create_directories(home_.root() / "tmp");

  fs::create_directories(home_.root() / "bin");
  fs::create_symlink(fs::path(TD_SOURCE_DIR) / "tests/fixtures/fake-machinectl", home_.root() / "bin" / "machinectl");
  const char* path = std::getenv("PATH");
  app_.emplace(home_, std::vector<std::string>{},
               std::map<std::string, std::string>{
                   {"PATH", (home_.root() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                   {"FAKE_MACHINECTL_MODE", "nobus"},
                   {"APPIMAGE", appimage.string()},
                   {"TMPDIR", (home_.root() / "tmp").string()},
                   {"TD_VERSION_JSON_URL", release_.base_url() + "/releases/version.json"},
                   {"TD_TEST_CA_BUNDLE", release_.ca_file().string()},
                   // The relaunch goes the detached-shell way: no user manager of this test's.
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}},
               TD_APP_BINARY);
  port_ = announced_control_port(home_);
  ASSERT_GT(port_, 0) << program_log(home_);

  call("POST", "/updater/check");
  const fs::path status_file = home_.config() / "updater-status.json";
  ASSERT_TRUE(eventually([&] {
    const json status = json::parse(read_text(status_file), nullptr, false);
    return status.is_object() && status["staged"] == true;
  })) << program_log(home_);
  const json status = json::parse(read_text(status_file));
  EXPECT_EQ(status["tier"], "override");
  EXPECT_EQ(status["current_version"], "1.0.770-62");
  EXPECT_EQ(status["latest_version"], "1.0.771");
  EXPECT_EQ(status["update_available"], true);
  const json marker = json::parse(read_text(home_.config() / "staged-update.json"));
  EXPECT_EQ(marker["sha256"], td::base::sha256_hex(new_build));
  struct stat file_info{}, folder_info{};
  const fs::path staged = marker["path"].get<std::string>();
  ASSERT_EQ(::lstat(staged.c_str(), &file_info), 0);
  ASSERT_EQ(::lstat(staged.parent_path().c_str(), &folder_info), 0);
  EXPECT_EQ(file_info.st_mode & 07777, 0600u);
  EXPECT_EQ(folder_info.st_mode & 07777, 0700u);
  EXPECT_EQ(folder_info.st_uid, ::geteuid());
  EXPECT_EQ(staged.parent_path().parent_path(), home_.root() / "tmp");

  auto logged = [&](const std::string& line) { return program_log(home_).find(line) != std::string::npos; };
  ASSERT_TRUE(eventually([&] { return logged("[updater] fleet notice maintenance-1 (info): Maintenance tonight"); }))
      << program_log(home_);
  const json installing = call("POST", "/updater/install");
  EXPECT_EQ(installing["triggered"], true) << installing.dump();
  const std::string exiting =
      "[updater] linux: 1.0.771 installed; relauncher started for " + appimage.string() + "; exiting";
  ASSERT_TRUE(eventually([&] { return logged(exiting); })) << program_log(home_);
  EXPECT_EQ(app_->wait(std::chrono::seconds(30)), 0) << program_log(home_);
  EXPECT_EQ(read_text(appimage), new_build);
  EXPECT_EQ(fs::status(appimage).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(json::parse(read_text(home_.config() / "linux-installed-package.json"))["sha256"],
            td::base::sha256_hex(new_build));
  const json relaunch = json::parse(read_text(home_.config() / "update-relaunch.json"));
  EXPECT_EQ(relaunch["from"], "1.0.770");
  EXPECT_EQ(relaunch["to"], "1.0.771");
  EXPECT_TRUE(eventually([&] { return fs::exists(started); })) << "the new build starts after the program exits";

  int pings = 0;
  std::istringstream requests(release_.requests());
  for (std::string line; std::getline(requests, line);) {
    if (line.empty()) continue;
    const json request = json::parse(line);
    EXPECT_EQ(request["authorization"], "") << line;
    EXPECT_EQ(line.find("secret-session-token"), std::string::npos) << line;
    if (request["path"] == "/fleet/ping") {
      ++pings;
      const json body = json::parse(request["body"].get<std::string>());
      EXPECT_EQ(body["product"], "tessaren");
      EXPECT_EQ(body["os"], "linux");
      EXPECT_EQ(body["tier"], "override");
    }
  }
  EXPECT_GE(pings, 1);
  const std::string log = program_log(home_);
  EXPECT_EQ(log.find("[updater] fleet notice maintenance-1"), log.rfind("[updater] fleet notice maintenance-1"))
      << "the notice shows once";
  EXPECT_EQ(json::parse(read_text(home_.config() / "fleet-notices-seen.json")), json::array({"maintenance-1"}));
}

}  // namespace
