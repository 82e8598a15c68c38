// The update check, staging and the AppImage install against a release service stand-in over
// HTTPS (its own test authority, trusted through TD_TEST_CA_BUNDLE): which manifest a login
// follows, what the status says, the fleet check-in and its notice, the verified stage in a
// private folder, the refusals (wrong hash or size, plain http, another origin), and the install
// with its records.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/ai.h"
#include "base/sha256.h"
#include "base/tasks.h"
#include "shell/recording_app_shell.h"
#include "shell/temp_dir.h"
#include "core/telemetry/telemetry.h"
#include "support/test_clock.h"
#include "updater/engine/engine.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/test_runner.h"
#include "workspace/wiki_standin.h"
#include "support/test_telemetry.h"

namespace td::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using td::testing_support::read_text;
using td::testing_support::ScopedEnv;
using td::testing_support::TempDir;
using workspace::testing::WikiStandIn;

// The installer's whole body. The hashes and sizes the tests expect are computed from this
// constant rather than written out, and the tests compare the installed file with it byte for
// byte.
constexpr const char* kInstaller = "#!/bin/sh\necho new build 1.0.771\n";

// Reads text holding one JSON document per line, skipping empty lines. json::parse throws on a
// malformed line, which fails the running test instead of dropping the line.
std::vector<json> lines_of(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

// Waits for a condition a background task brings about (the limit only guards a hang).
template <class Condition>
bool eventually(Condition condition) {
  // 2000 tries with a 10 ms sleep after each give up after about 20 seconds. The false at the end
  // is the only sign of a timeout, so callers must assert the result.
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class UpdateCheck : public ::testing::Test {
 protected:
  UpdateCheck() {
    // Tests write the session file and wiki.json here before any check has run, and an ofstream
    // does not create missing folders.
    fs::create_directories(data());
    wiki_.put("/installers/Tessaren-1.0.771.AppImage", kInstaller);
  }
  // The check-ins and re-checks a test started end before its stand-in and folders go.
  ~UpdateCheck() override { base::wait_for_spawned_tasks(std::chrono::seconds(30)); }
  // Must stay in step with appdata_: APPDATA names the "config" folder, and the updater's status,
  // marker and record files are looked for in this folder beneath it.
  fs::path data() const { return dir_.path() / "config" / "tessaren-desktop"; }
  std::string log() const { return read_text(dir_.path() / "log.txt"); }
  // A manifest offering 1.0.771 as an AppImage, with a fleet endpoint on the stand-in.
  json manifest(std::string sha = base::sha256_hex(kInstaller), std::optional<std::uint64_t> size = std::nullopt,
                std::string url = "") const {
    json appimage{{"installer_url", url.empty() ? wiki_.base_url() + "/installers/Tessaren-1.0.771.AppImage" : url},
                  {"installer_sha256", sha}};
    // The key is left out entirely when no size is given, so the default manifest is checked by
    // hash alone.
    if (size) appimage["installer_size"] = *size;
    return json{{"manifest_version", 1},
                {"version", "1.0.771"},
                {"fleet_url", wiki_.base_url() + "/fleet/"},
                {"linux", {{"appimage", appimage}}}};
  }
  void offer(const std::string& path, const json& doc) const { wiki_.put(path, doc.dump()); }
  std::expected<UpdaterStatus, std::string> check(Updater& updater) {
    return updater.check_for_update(app_, status_, "1.0.770-62");
  }
  // Every check made through these helpers reports the same current version, 1.0.770-62, even
  // after an install has replaced the file on disk.
  std::expected<UpdaterStatus, std::string> check() { return check(updater_); }
  // An updater of this AppImage copy whose waits pass at once on the test's clock; a successful
  // install is counted instead of relaunching.
  Updater::Boundaries appimage_boundaries() {
    // Starts from the real host functions and replaces only the kind, so an install in these tests
    // really does rewrite the file that $APPIMAGE names.
    InstallHost host = system_install_host();
    host.kind = [] { return LinuxKind::AppImage; };
    workspace::MachineExec machine;
    // Answers the skill convergence with a noise line and a count padded by spaces. The session
    // test expects "(3 insiders-tier-* skills)" in the log, so the 3 has to be picked out of this
    // text.
    machine.dexec_long = [this](const std::string&, uint64_t) {
      ++convergences_;
      return workspace::ExecResult("installed velk/insiders\nINSIDERS_SKILLS= 3 \n");
    };
    // The JSON is wrapped in a noise line, leading spaces and a CRLF, so the reader has to find
    // the object within the output. The empty engine_floor is there for the check-in, which must
    // leave it out.
    workspace::EditorRoute editor{.run = [this](const std::string&, uint64_t) {
      ++version_reads_;
      return workspace::RouteResult::output(
          "some noise\n  {\"code_server\":\"4.96.4\",\"vscode\":\"1.96.4\","
          "\"engine_floor\":\"\",\"image\":\"img-7\"}\r\n");
    }};
    // The lambdas capture the fixture, and its clock is passed in too, so an updater built from
    // these boundaries must end before the fixture does.
    return {.clock = clock_,
            .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()),
            .telemetry = test::test_telemetry(),
            .host = std::move(host),
            .relaunch_and_exit = [this](const shell::AppHandle&, const std::string&) { ++relaunches_; },
            .machine = std::move(machine),
            .editor = std::move(editor)};
  }
  std::vector<json> requests() const { return lines_of(wiki_.requests()); }
  // The AppImage this copy runs as, holding the old build.
  fs::path old_appimage() {
    const fs::path appimage = dir_.path() / "Tessaren.AppImage";
    // Opening the stream truncates the file, so a second call puts the old build back over an
    // installed one. The automatic install test calls this twice for that reason.
    std::ofstream(appimage) << "old build";
    // emplace ends the previous override before it makes the new one, so repeated calls do not
    // stack up.
    appimage_env_.emplace("APPIMAGE", appimage.string());
    return appimage;
  }

  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", (dir_.path() / "config").string()};
  ScopedEnv tmpdir_{"TMPDIR", dir_.path().string()};
  ScopedEnv log_path_{"TD_LOG_PATH", (dir_.path() / "log.txt").string()};
  WikiStandIn wiki_{dir_.path() / "wiki"};
  ScopedEnv ca_{"TD_TEST_CA_BUNDLE", wiki_.ca_file().string()};
  // The workspace as the insiders' skill convergence reaches it.
  std::atomic<int> convergences_{0};
  // The editor's versions as the workspace answers them for the fleet check-in.
  std::atomic<int> version_reads_{0};
  // Empty until old_appimage() is called, so a test that sets $APPIMAGE itself is not disturbed.
  std::optional<ScopedEnv> appimage_env_;
  int relaunches_ = 0;
  // Handed to updater_ by appimage_boundaries(), so it has to be declared before it.
  test::TestClock clock_;
  // A coalescing window of zero lets two check-nows in a row both run. The refusal test needs
  // that, and the coalescing test builds its own updater to get the default window back.
  Updater updater_{appimage_boundaries(), {.check_now_coalesce = std::chrono::milliseconds(0)}};
  std::shared_ptr<shell::RecordingAppShell> app_ = std::make_shared<shell::RecordingAppShell>();
  // Shared between the test and the updater calls: tests read flags such as installing from it and
  // also set them to stage a situation.
  StatusHandle status_ = [] {
    UpdaterStatus start;
    start.current_version = "1.0.770-62";
    return std::make_shared<SharedStatus>(start);
  }();
};

// Follows one update from check to stage to check-in, with a session file present throughout so
// that any request carrying the session would show.
TEST_F(UpdateCheck, AnOverrideManifestIsFollowedStagedAndCheckedIn) {
  std::ofstream(data() / "tessaren-session.txt") << "secret-session\n";
  offer("/override/version.json", manifest());
  // The notice has no level, and the log line expected below says "(info)", so a missing level
  // counts as info.
  wiki_.put("/fleet/ping", json{{"notice", {{"id", "n-1"}, {"text", "Maintenance tonight"}}}}.dump());
  ScopedEnv override_url{"TD_VERSION_JSON_URL", wiki_.base_url() + "/override/version.json"};

  auto status = check();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->tier, "override");
  EXPECT_EQ(status->latest_version, "1.0.771");
  EXPECT_TRUE(status->update_available);
  EXPECT_TRUE(status->latest_is_public);
  const json file = json::parse(read_text(data() / "updater-status.json"));
  EXPECT_EQ(file["tier"], "override");
  EXPECT_EQ(file["current_version"], "1.0.770-62");
  EXPECT_EQ(file["latest_version"], "1.0.771");

  ASSERT_TRUE(updater_.download_and_stage(app_, "1.0.770-62", status_));
  auto marker = read_staged_marker();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->version, "1.0.771");
  EXPECT_EQ(marker->sha256, base::sha256_hex(kInstaller));
  EXPECT_EQ(read_text(marker->path), kInstaller);
  // lstat does not follow links, so a symlink in place of the file or folder would show its own
  // mode. The mask 07777 also takes in the setuid, setgid and sticky bits, so the modes must be
  // exactly 0600 and 0700.
  struct stat file_info{}, folder_info{};
  ASSERT_EQ(::lstat(marker->path.c_str(), &file_info), 0);
  ASSERT_EQ(::lstat(fs::path(marker->path).parent_path().c_str(), &folder_info), 0);
  EXPECT_EQ(file_info.st_mode & 07777, 0600u);
  EXPECT_EQ(folder_info.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::path(marker->path).parent_path().filename().string().starts_with("velk-tessaren-update-"));
  EXPECT_EQ(json::parse(read_text(data() / "updater-status.json"))["staged"], true);
  int staged_events = 0;
  for (const auto& call : app_->calls_of("emit")) {
    if (call.event == "update-staged") {
      ++staged_events;
      EXPECT_EQ(call.payload, json({{"version", "1.0.771"}}));
    }
  }
  EXPECT_EQ(staged_events, 1);
  // This second call must not download again: the telemetry list further down still holds a single
  // "downloading" and a single "downloaded".
  EXPECT_TRUE(updater_.download_and_stage(app_, "1.0.770-62", status_)) << "a good stage is kept";

  // The check-in runs in the background. Waiting for its notice lets the first round finish its
  // exchange before the second check starts, and last_write_time below throws if that round has
  // not yet written the cache file.
  ASSERT_TRUE(eventually([&] { return log().find("[updater] fleet notice n-1 (info): Maintenance tonight") != std::string::npos; }));
  // The updater ages the editor-versions cache on its own clock: the cache is as old as that clock says.
  const auto on_updater_clock = [&](std::chrono::seconds age) {
    // File times are kept on file_clock, whose epoch may differ from the system clock's, so the
    // time is converted rather than cast.
    return std::chrono::file_clock::from_sys(clock_.wall_now() - age);
  };
  // Age zero makes the cache fresh by the updater's clock whatever real time it was written at, so
  // the next check has no cause to ask the editor again.
  fs::last_write_time(data() / "editor-versions.json", on_updater_clock(std::chrono::seconds(0)));
  EXPECT_TRUE(check());
  // The fleet endpoint hears two check-ins and, from telemetry, each stage of the update once.
  auto fleet_bodies = [&](bool events) {
    // Check-ins and telemetry arrive at the same path and are told apart by the "event" key alone.
    // The body is a JSON text inside the request record, hence the second parse.
    std::vector<json> bodies;
    for (const auto& r : requests()) {
      if (r["path"] != "/fleet/ping") continue;
      json body = json::parse(r["body"].get<std::string>());
      if (body.contains("event") == events) bodies.push_back(body);
    }
    return bodies;
  };
  // Both kinds arrive from background tasks, so both counts are awaited together. The comparison
  // is exact: a surplus request already in would keep it false until the wait runs out.
  ASSERT_TRUE(eventually([&] { return fleet_bodies(false).size() == 2 && fleet_bodies(true).size() == 3; }))
      << fleet_bodies(false).size() << " check-ins, " << fleet_bodies(true).size() << " events";
  std::vector<std::string> stages;
  for (const json& event : fleet_bodies(true)) {
    EXPECT_EQ(event["event"], "update");
    EXPECT_EQ(event["to_version"], "1.0.771");
    stages.push_back(event["state"]);
  }
  // The list is in order of arrival, so it checks the sequence as well as the fact that the second
  // check did not report "available" again.
  EXPECT_EQ(stages, (std::vector<std::string>{"available", "downloading", "downloaded"}));
  // An override address gets no session, although a session file exists, and neither does the
  // installer download or the fleet endpoint.
  for (const auto& r : requests()) {
    EXPECT_EQ(r["authorization"], "") << r.dump();
    if (r["path"] == "/fleet/ping" && !json::parse(r["body"].get<std::string>()).contains("event")) {
      json body = json::parse(r["body"].get<std::string>());
      EXPECT_EQ(body["machine"], telemetry::machine_name());
      EXPECT_EQ(body["install_id"], telemetry::install_id());
      EXPECT_EQ(body["product"], "tessaren");
      EXPECT_EQ(body["os"], "linux");
      EXPECT_EQ(body["tier"], "override");
      EXPECT_EQ(body["code_server"], "4.96.4");
      EXPECT_EQ(body["image"], "img-7");
      EXPECT_FALSE(body.contains("engine_floor")) << "an empty version is left out";
      // Searches the raw body rather than a named field, so the session would be found under
      // whatever key it was sent.
      EXPECT_EQ(r["body"].get<std::string>().find("secret-session"), std::string::npos);
    }
  }
  // The first and last match differ only when the line occurs at least twice; with no match both
  // are npos and with one they are equal. So this waits for the second check-in's answer.
  ASSERT_TRUE(eventually([&] { return log().find("fleet ping HTTP 200") != log().rfind("fleet ping HTTP 200"); }));
  const std::string text = log();
  // Equal positions mean at most one occurrence, and the earlier wait has shown there is at least
  // one. The second answer, now in, carried the same notice and added no line.
  EXPECT_EQ(text.find("fleet notice n-1"), text.rfind("fleet notice n-1")) << "the notice shows once";
  EXPECT_EQ(json::parse(read_text(data() / "fleet-notices-seen.json")), json::array({"n-1"}));
  EXPECT_EQ(version_reads_, 1) << "the second check read the day-old cache";
  EXPECT_EQ(json::parse(read_text(data() / "editor-versions.json"))["vscode"], "1.96.4");
  // A cache a day old is read again.
  fs::last_write_time(data() / "editor-versions.json", on_updater_clock(std::chrono::seconds(86'400)));
  EXPECT_TRUE(updater_.editor_versions_cached().is_object());
  // The count goes from 1 to 2: an age of 86'400 seconds is already enough for the versions to be
  // asked for again.
  EXPECT_EQ(version_reads_, 2);
}

// Runs the check with no session, with a session, and with a session the service refuses, then
// follows a redirect to see which origins receive the token.
TEST_F(UpdateCheck, TheSessionPicksInsidersOrPublicAndStaysWithTheMakersOrigin) {
  // The stand-in is the maker's wiki service here.
  std::ofstream(data() / "wiki.json") << json{{"base", wiki_.base_url()}}.dump();
  json public_manifest = manifest();
  public_manifest["version"] = "1.0.771";
  offer("/api/v1/pages/tessaren/files/version.json", public_manifest);
  json insiders = manifest();
  // One version above public, so the status shows which manifest was followed and latest_is_public
  // has to come out false.
  insiders["version"] = "1.0.772";
  insiders.erase("fleet_url");
  offer("/api/v1/pages/velk/insiders/files/tessaren/version.json", insiders);

  auto without = check();
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(without->tier, "public") << "no session file";
  for (const auto& r : requests()) EXPECT_EQ(r["authorization"], "");

  // The spaces and newline around the token must be trimmed: the header expected below is exactly
  // "Bearer the-token".
  std::ofstream(data() / "tessaren-session.txt") << "  the-token \n";
  auto with = check();
  ASSERT_TRUE(with) << with.error();
  EXPECT_EQ(with->tier, "insiders");
  EXPECT_EQ(with->latest_version, "1.0.772");
  EXPECT_FALSE(with->latest_is_public) << "public offers 1.0.771 only";
  // The two paths are judged differently: one insiders request with the token is enough, while
  // every request for the public manifest must be without it, including those made while a session
  // exists.
  bool insiders_carried_token = false;
  for (const auto& r : requests()) {
    if (r["path"] == "/api/v1/pages/velk/insiders/files/tessaren/version.json") {
      insiders_carried_token = insiders_carried_token || r["authorization"] == "Bearer the-token";
    }
    if (r["path"] == "/api/v1/pages/tessaren/files/version.json") {
      EXPECT_EQ(r["authorization"], "") << "public: none";
    }
  }
  EXPECT_TRUE(insiders_carried_token);
  ASSERT_TRUE(check()) << "a second insiders check within the day";
  // The convergence is a background task, so its count is read only after its log line has
  // appeared.
  ASSERT_TRUE(eventually([&] { return log().find("[updater] insiders skills converged in the workspace (3 insiders-tier-* skills)") != std::string::npos; }));
  EXPECT_EQ(convergences_, 1) << "converged once a day";

  wiki_.put("/api/v1/pages/velk/insiders/files/tessaren/version.json.status", "403");
  auto refused = check();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->tier, "public") << "a 403 probe gives the public manifest";

  // The session never leaves along a redirect to another origin.
  TempDir other_dir;
  WikiStandIn other(other_dir.path());
  other.put("/elsewhere.AppImage", kInstaller);
  const fs::path both = other_dir.path() / "both.pem";
  std::ofstream(both) << read_text(wiki_.ca_file()) << read_text(other.ca_file());
  ScopedEnv both_trusted{"TD_TEST_CA_BUNDLE", both.string()};
  wiki_.put("/installers/moved.AppImage", "");
  wiki_.put("/installers/moved.AppImage.status", "302");
  wiki_.put("/installers/moved.AppImage.location", other.base_url() + "/elsewhere.AppImage");
  const auto info = *parse_manifest(manifest(base::sha256_hex(kInstaller), std::nullopt,
                                             wiki_.base_url() + "/installers/moved.AppImage").dump());
  // Called directly with a parsed manifest, so no check or stage adds requests of its own to what
  // is examined here.
  auto got = updater_.download_verified(app_, info.linux_builds->appimage.value(), "1.0.771", DownloadFor::stage);
  ASSERT_TRUE(got) << got.error();
  bool moved_with_token = false;
  for (const auto& r : requests()) moved_with_token = moved_with_token || (r["path"] == "/installers/moved.AppImage" && r["authorization"] == "Bearer the-token");
  EXPECT_TRUE(moved_with_token) << "the maker's own address gets the session";
  // Asserted before indexing, and exact: the redirect was followed once, with no second try.
  ASSERT_EQ(lines_of(other.requests()).size(), 1u);
  EXPECT_EQ(lines_of(other.requests())[0]["authorization"], "") << "another origin gets none";
}

// Each case must end with its own error text and leave neither a marker nor a downloaded file.
TEST_F(UpdateCheck, RefusalsLeaveNothingStaged) {
  ScopedEnv override_url{"TD_VERSION_JSON_URL", wiki_.base_url() + "/override/version.json"};
  // As long as a real SHA-256 in hex, so it is refused for not matching and not for its form.
  const std::string wrong(64, 'a');
  offer("/override/version.json", manifest(wrong));
  // The check itself succeeds although the file is bad: the stage runs afterwards in the
  // background, and its failure reaches the log rather than this result.
  auto status = updater_.check_now_inner(app_, status_);
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(eventually([&] { return log().find("[updater] background stage after manual check failed:") != std::string::npos; }));
  EXPECT_NE(log().find(fmt::format("[updater] background stage after manual check failed: SHA256 mismatch: manifest={} "
                                   "actual={}",
                                   wrong, base::sha256_hex(kInstaller))),
            std::string::npos)
      << log();
  EXPECT_FALSE(fs::exists(data() / "staged-update.json"));
  EXPECT_EQ(json::parse(read_text(data() / "updater-status.json"))["staged"], false);

  struct Case {
    json manifest;
    std::string error;
  };
  // An https address that redirects to plain http. The refusal has to name the target, which shows
  // that the rule holds for each hop and not just for the address in the manifest.
  wiki_.put("/installers/plain.AppImage", "");
  wiki_.put("/installers/plain.AppImage.status", "302");
  wiki_.put("/installers/plain.AppImage.location", "http://127.0.0.1:9/x.AppImage");
  // The hash is right in every case, so only the size or the address can be the cause. The
  // installer is 33 bytes long: the first case gives "expected 5, got 33" and the second "expected
  // 34, got 33", one too long and one too short.
  const std::vector<Case> cases = {
      {manifest(base::sha256_hex(kInstaller), 5), fmt::format("size mismatch: expected 5, got {}", std::string(kInstaller).size())},
      {manifest(base::sha256_hex(kInstaller), std::string(kInstaller).size() + 1),
       fmt::format("size mismatch: expected {}, got {}", std::string(kInstaller).size() + 1, std::string(kInstaller).size())},
      {manifest(base::sha256_hex(kInstaller), std::nullopt, "http://127.0.0.1:9/x.AppImage"),
       "download: refusing a non-https address http://127.0.0.1:9/x.AppImage"},
      {manifest(base::sha256_hex(kInstaller), std::nullopt, wiki_.base_url() + "/installers/plain.AppImage"),
       "download: refusing a non-https address http://127.0.0.1:9/x.AppImage"},
      {manifest(base::sha256_hex(kInstaller), std::nullopt, wiki_.base_url() + "/installers/none.AppImage"),
       "download HTTP 404 Not Found"},
  };
  for (const auto& c : cases) {
    const auto m = *parse_manifest(c.manifest.dump());
    auto got = updater_.download_verified(app_, *m.linux_builds->appimage, "1.0.771", DownloadFor::stage);
    ASSERT_FALSE(got) << c.manifest.dump();
    EXPECT_EQ(got.error(), c.error);
  }
  // Looks for any entry whose parent has the staging prefix, which is the same prefix the stage
  // test checks. A refused download must take its file away with it.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.is_regular_file() && entry.path().filename() == "x.AppImage");
    if (entry.path().parent_path().filename().string().starts_with("velk-tessaren-update-")) {
      ADD_FAILURE() << "left behind: " << entry.path();
    }
  }

  // Shadows the outer override. Scoped values unwind in reverse order, so the earlier address
  // comes back first and the original value last.
  ScopedEnv missing{"TD_VERSION_JSON_URL", wiki_.base_url() + "/override/none.json"};
  auto not_found = updater_.check_now_inner(app_, status_);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error(), "HTTP 404 Not Found");
  // A failed check is also written to the status file, so the error is there for a reader who did
  // not make the call.
  EXPECT_EQ(json::parse(read_text(data() / "updater-status.json"))["last_check_error"], "HTTP 404 Not Found");
  ScopedEnv plain{"TD_VERSION_JSON_URL", "http://127.0.0.1:9/version.json"};
  EXPECT_EQ(check().error(), "fetch: refusing a non-https address http://127.0.0.1:9/version.json");
}

TEST_F(UpdateCheck, AnAppImageWhoseLocationIsNotTextIsNotReplaced) {
  const fs::path installer = dir_.path() / "new.AppImage";
  std::ofstream(installer) << kInstaller;
  // The byte 0xff never occurs in valid UTF-8, so the path is a legal Linux file name but not
  // text. The file is not created beforehand, so its absence afterwards proves nothing was written
  // there.
  const std::string target = (dir_.path() / "Tessaren\xff.AppImage").string();
  ScopedEnv appimage_env{"APPIMAGE", target};
  auto installed = updater_.linux_install(app_, installer);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "this AppImage did not say where it lives ($APPIMAGE)");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(data() / "linux-installed-package.json"));
}

TEST_F(UpdateCheck, TheStagedAppImageIsInstalledInPlaceAndRecorded) {
  ScopedEnv override_url{"TD_VERSION_JSON_URL", wiki_.base_url() + "/override/version.json"};
  offer("/override/version.json", manifest());
  const fs::path appimage = dir_.path() / "apps" / "Tessaren.AppImage";
  fs::create_directories(appimage.parent_path());
  std::ofstream(appimage) << "old build";
  ScopedEnv appimage_env{"APPIMAGE", appimage.string()};
  // Declared before the updater because the relaunch lambda holds it by reference.
  std::vector<std::string> relaunched;
  Updater::Boundaries boundaries = appimage_boundaries();
  // Replaces the fixture's counter so that the relaunch record is written too, and the version
  // handed to the relaunch can be compared.
  boundaries.relaunch_and_exit = [&](const shell::AppHandle&, const std::string& v) {
    write_relaunch_record("1.0.770", v);
    relaunched.push_back(v);
  };
  Updater updater(std::move(boundaries));
  ASSERT_TRUE(check(updater));
  ASSERT_TRUE(updater.download_and_stage(app_, "1.0.770-62", status_));
  auto applied = updater.apply_staged(app_, status_);
  ASSERT_TRUE(applied) << applied.error() << log();
  EXPECT_EQ(read_text(appimage), kInstaller);
  // The staged file was private, mode 0600, so the install has to widen the mode; without the
  // execute bits the new build could not start.
  EXPECT_EQ(fs::status(appimage).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(json::parse(read_text(data() / "linux-installed-package.json"))["sha256"], base::sha256_hex(kInstaller));
  const json record = json::parse(read_text(data() / "update-relaunch.json"));
  EXPECT_EQ(record["from"], "1.0.770");
  EXPECT_EQ(record["to"], "1.0.771");
  EXPECT_EQ(relaunched, std::vector<std::string>{"1.0.771"});
  EXPECT_FALSE(fs::exists(data() / "staged-update.json"));
  std::vector<std::string> events;
  for (const auto& call : app_->calls_of("emit")) events.push_back(call.event);
  EXPECT_NE(std::find(events.begin(), events.end(), "td-updating"), events.end());
  EXPECT_NE(log().find("[updater] linux: AppImage replaced in place at " + appimage.string()), std::string::npos);

  // Now that it is installed, the same manifest offers nothing.
  auto again = check(updater);
  // The check still passes 1.0.770-62 as the current version, so the version comparison alone
  // would offer 1.0.771 again. What the install left behind has to suppress it.
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->update_available);
}

// Tries each guard in turn before the real install, which downloads, verifies and replaces the
// file without a staged marker in between.
TEST_F(UpdateCheck, TheOnePassInstallGuardsItselfAndTellsThePages) {
  ScopedEnv override_url{"TD_VERSION_JSON_URL", wiki_.base_url() + "/override/version.json"};
  json upper = manifest(base::to_lower(base::sha256_hex(kInstaller)));
  // Puts the hash in upper case, so the install succeeds only if the comparison ignores case. The
  // cast to unsigned char is needed because toupper is undefined for negative values.
  upper["linux"]["appimage"]["installer_sha256"] = [] {
    std::string sha = base::sha256_hex(kInstaller);
    for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return sha;
  }();
  offer("/override/version.json", upper);
  const fs::path appimage = old_appimage();
  EXPECT_EQ(updater_.download_and_install(app_, "1.0.770-62", status_).error(), "no manifest cached: run a check first");
  ASSERT_TRUE(check());
  // The current version is passed as 1.0.771, equal to the offer: equal is not newer.
  EXPECT_EQ(updater_.download_and_install(app_, "1.0.771", status_).error(), "manifest version 1.0.771 is not newer than current 1.0.771");
  // Plays an install already running. The refused call must not clear the flag on its way out, or
  // a third call could start beside the running one.
  status_->change([](UpdaterStatus& s) { s.installing = true; });
  EXPECT_EQ(updater_.download_and_install(app_, "1.0.770-62", status_).error(), "Install already in progress");
  EXPECT_TRUE(status_->copy().installing) << "the running install keeps its flag";
  status_->change([](UpdaterStatus& s) { s.installing = false; });

  auto installed = updater_.download_and_install(app_, "1.0.770-62", status_);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_FALSE(status_->copy().installing);
  EXPECT_EQ(read_text(appimage), kInstaller);
  EXPECT_EQ(relaunches_, 1);
  std::vector<json> phases;
  for (const auto& call : app_->calls_of("emit")) {
    if (call.event == "update-install-progress" || call.event == "td-updating") phases.push_back(call.payload);
  }
  // Compared as a whole, so the order counts: the pages hear "td-updating", the payload with only
  // a version, after the "running" phase.
  EXPECT_EQ(phases, (std::vector<json>{
                        {{"phase", "download"}, {"url", wiki_.base_url() + "/installers/Tessaren-1.0.771.AppImage"}},
                        {{"phase", "verified"}, {"sha256", base::sha256_hex(kInstaller)}},
                        {{"phase", "running"}},
                        {{"version", "1.0.771"}},
                    }));
  const auto emitted = app_->calls_of("emit");
  EXPECT_TRUE(std::none_of(emitted.begin(), emitted.end(),
                           [](const auto& call) { return call.event == "update-stage-progress"; }))
      << "no download progress in one pass";
}

TEST_F(UpdateCheck, TheAutomaticInstallWaitsUntilNoAgentIsMidTurn) {
  ScopedEnv override_url{"TD_VERSION_JSON_URL", wiki_.base_url() + "/override/version.json"};
  offer("/override/version.json", manifest());
  const fs::path appimage = old_appimage();
  ASSERT_TRUE(check());
  // Busy for 45 checks, then idle.
  std::atomic<int> asked{0};
  // Replaces the list of busy agents for the length of this test. The counter rises before the
  // comparison, so calls 1 to 45 report one busy agent and call 46 reports none.
  base::ScopedInstall<ai::BusyTurns> busy{ai::busy_turns(), ai::BusyTurns{.list = [&] {
                                            return ++asked <= 45 ? std::vector<std::string>{"claude 1a2b3c4d"}
                                                                 : std::vector<std::string>{};
                                          }}};
  // Its minute between the checks passes at once on the test's clock.
  auto installed = updater_.download_and_install(app_, "1.0.770-62", status_, true);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(asked, 46) << "installed at the first check that found none busy";
  const std::string text = log();
  std::size_t waits = 0;
  // Counts the waiting lines. With 45 busy checks a line is due on checks 1 and 31; the next would
  // be on the 61st, which is never reached.
  for (auto at = text.find("[updater] auto-install waiting: claude 1a2b3c4d (checks every minute)");
       at != std::string::npos; at = text.find("[updater] auto-install waiting:", at + 1)) {
    ++waits;
  }
  EXPECT_EQ(waits, 2u) << "logged on the first check and on the 31st";
  EXPECT_EQ(read_text(appimage), kInstaller);

  // Without the wait, busy agents do not hold the install up.
  asked = 0;
  offer("/override/version.json", manifest());
  old_appimage();
  ASSERT_TRUE(check());
  ASSERT_TRUE(updater_.download_and_install(app_, "1.0.770-62", status_));
  // Zero means the list was not consulted at all, rather than consulted and ignored.
  EXPECT_EQ(asked, 0);
}

TEST_F(UpdateCheck, ACheckNowWithinTwentySecondsOfTheLastIsCoalesced) {
  ScopedEnv override_url{"TD_VERSION_JSON_URL", wiki_.base_url() + "/override/version.json"};
  json offered = manifest();
  offered["linux"]["appimage"]["installer_sha256"] = std::string(64, 'b');  // nothing gets staged
  offered.erase("fleet_url");
  offer("/override/version.json", offered);
  // Counts how often the manifest was fetched, which tells a coalesced check from one that ran and
  // gave the same answer.
  auto manifest_reads = [&] {
    int n = 0;
    for (const auto& r : requests()) n += r["path"] == "/override/version.json";
    return n;
  };
  // The last check-now time is the updater's: its first check runs.
  Updater updater(appimage_boundaries());
  auto first = updater.check_now_inner(app_, status_);
  ASSERT_TRUE(first) << first.error();
  auto second = updater.check_now_inner(app_, status_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->latest_version, "1.0.771") << "the status of the first check";
  EXPECT_EQ(manifest_reads(), 1);
  EXPECT_NE(log().find("[updater] Check now coalesced: the last check was under 20s ago"), std::string::npos);
  // The first check starts a background stage on this updater: it ends before the updater does.
  EXPECT_TRUE(base::wait_for_spawned_tasks(std::chrono::seconds(30)));
}

TEST_F(UpdateCheck, AChangedStagedFileIsNotRun) {
  ScopedEnv override_url{"TD_VERSION_JSON_URL", wiki_.base_url() + "/override/version.json"};
  offer("/override/version.json", manifest());
  const fs::path appimage = old_appimage();
  ASSERT_TRUE(check());
  ASSERT_TRUE(updater_.download_and_stage(app_, "1.0.770-62", status_));
  // Only the content changes; the marker, the path and the folder stay as the stage left them, so
  // the re-check has to hash the file again to notice.
  std::ofstream(read_staged_marker()->path) << "tampered";
  ASSERT_TRUE(updater_.apply_staged(app_, status_));
  EXPECT_NE(log().find("failed its re-check"), std::string::npos);
  EXPECT_EQ(read_text(appimage), kInstaller) << "downloaded again and installed the published file";
  EXPECT_EQ(relaunches_, 1);

  // A marker pointing outside a staging folder of ours is not used.
  const fs::path outside = dir_.path() / "planted.AppImage";
  std::ofstream(outside) << kInstaller;
  // The content and hash are right here, so the refusal rests on where the file lies.
  EXPECT_FALSE(staged_file_ok({"1.0.771", outside.string(), base::sha256_hex(kInstaller)}, std::nullopt));
}


// The update's relaunch through the user manager: its second unit name is the update's own and
// the new build gets the watched starts; the unit taken is named in the log.
TEST(UpdateRelaunch, ARefusedUnitNameFallsToTheUpdatesOwnName) {
  TempDir dir;
  ScopedEnv log_path{"TD_LOG_PATH", (dir.path() / "log.txt").string()};
  const fs::path recorder = dir.path() / "systemd-run";
  fs::copy_file(fs::path(TD_SOURCE_DIR) / "tests/fixtures/relaunch/systemd_run_recorder.sh", recorder);
  // One exit status for each call of the recorder: the first unit name is refused with 1, the
  // second accepted with 0.
  std::ofstream(dir.path() / "statuses") << "1\n0\n";

  app::RelaunchHost host = update_relaunch_host();
  host.systemd_run = recorder.string();
  // A path that does not exist, so the relaunch cannot pick an installed program and does not
  // depend on what this machine has.
  host.installed_program = (dir.path() / "absent").string();
  host.running_executable = "/opt/td/velk-tessaren";
  ASSERT_TRUE(app::linux_relaunch_detached(host));

  // Each recorded call is a file with one argument per line, so an argument's index is its line
  // number counted from zero.
  const auto args = [&](const char* call) {
    std::vector<std::string> out;
    std::istringstream in(read_text(dir.path() / call));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  const auto first = args("call-1");
  const auto second = args("call-2");
  // Guards the index 6 below, where the unit name stands in both calls.
  ASSERT_GT(first.size(), 7u);
  ASSERT_GT(second.size(), 7u);
  // Both unit names carry this process's id, so the expected names are built at run time.
  const std::string pid = std::to_string(::getpid());
  EXPECT_TRUE(first[6].starts_with("app-tessaren-")) << first[6];
  EXPECT_TRUE(first[6].ends_with("@" + pid + ".service")) << first[6];
  EXPECT_EQ(second[6], "velk-tessaren-relaunch-" + pid);
  const std::string log = read_text(dir.path() / "log.txt");
  EXPECT_NE(log.find("[updater] linux: relauncher unit velk-tessaren-relaunch-" + pid), std::string::npos) << log;
  // The ordinary exit's wording must be absent: the log line comes from the update's own relaunch
  // host.
  EXPECT_EQ(log.find("[exit] relaunching through user unit"), std::string::npos) << log;
}

}  // namespace
}  // namespace td::updater
