// The tests' spawn guard (tests/support/spawn_guard.h): which programs it keeps from starting, and
// that it does so on every way a test or the program under test starts one (the program's own
// child processes, posix_spawn and posix_spawnp, the exec family after a fork, GLib, a preloaded
// program), recording each refusal with the program's name, while the tests' stand-ins, named as
// browsers, start as ever.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/appdata_fixture.h"
#include "base/child_process.h"
#include "net/loopback_test_support.h"
#include "support/spawn_guard.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using td::test::test_dir;

const std::string kRecorder = TD_SOURCE_DIR "/tests/standins/browser/recorder";
const std::string kOpener = TD_SOURCE_DIR "/tests/standins/url-opener/xdg-open";

// A folder of the test's own with the recorder under a browser's name and a link under a harmless
// name to this computer's own URL opener.
fs::path fixture_bin() {
  const fs::path bin = test_dir() / "guard-bin";
  if (!fs::exists(bin)) {
    fs::create_directories(bin);
    fs::create_symlink(kRecorder, bin / "chromium");
    fs::create_symlink(kRecorder, bin / "google-chrome-stable");
    fs::create_symlink("/usr/bin/xdg-open", bin / "harmless");
  }
  return bin;
}

TEST(SpawnGuard, KeepsTheComputersBrowsersAndOpenersFromStartingAndTheTestsOwnFromNothing) {
  const fs::path bin = fixture_bin();
  struct Case {
    std::string program;
    bool refused;
  };
  const std::vector<Case> cases = {
      // This computer's browsers, installed or not, by their launchers, programs and Flatpak and
      // snap launchers, and its URL openers and default-handler queries.
      {"/usr/bin/chromium", true},
      {"/usr/lib/chromium/chromium", true},
      {"/usr/bin/firefox-esr", true},
      {"/usr/lib/firefox-esr/firefox-esr", true},
      {"/usr/bin/google-chrome-stable", true},
      {"/opt/google/chrome/chrome", true},
      {"/usr/bin/microsoft-edge-beta", true},
      {"/var/lib/flatpak/exports/bin/org.chromium.Chromium", true},
      {"/snap/bin/firefox", true},
      {"/usr/bin/x-www-browser", true},
      {"/usr/bin/xdg-open", true},
      {"/usr/bin/gio", true},
      {"/usr/bin/xdg-settings", true},
      {"/usr/bin/xdg-mime", true},
      // A link of the test's own that leads to one of them.
      {(bin / "harmless").string(), true},
      // The headless shell the page tests run, and the programs every test runs.
      {"/usr/bin/chromium-headless-shell", false},
      {"/usr/lib/chromium/chromium-headless-shell", false},
      {"/usr/bin/python3", false},
      {"/bin/sh", false},
      // The tests' stand-ins, whatever they are named.
      {(bin / "chromium").string(), false},
      {(bin / "google-chrome-stable").string(), false},
      {kOpener, false},
      {TD_SOURCE_DIR "/tests/standins/url-opener/gio", false},
  };
  for (const auto& c : cases) EXPECT_EQ(td_spawn_guard_refuses(c.program.c_str()) != 0, c.refused) << c.program;
}

// Each way of starting a program is refused for this computer's own and records the refusal with
// the program and its arguments; a stand-in named as a browser starts.
TEST(SpawnGuard, EveryWayOfStartingAProgramIsGuarded) {
  const fs::path bin = fixture_bin();
  // This computer's programs as Debian places them.
  const td::test::ScopedEnv path("PATH", std::string("/usr/bin:/bin"));
  const fs::path record = test_dir() / "guard-browser.jsonl";
  fs::remove(record);
  ::setenv("TD_BROWSER_RECORD", record.c_str(), 1);
  td::test::ExpectedSpawnRefusals refusals;
  std::vector<std::string> expected;

  // The program's own child processes.
  auto started = td::base::Child::spawn({.argv = {"/usr/bin/chromium", "--no-first-run", "https://example.com/a"}});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Permission denied");
  expected.push_back("/usr/bin/chromium, a browser or URL opener of this computer outside the test's fixture: "
                     "/usr/bin/chromium --no-first-run https://example.com/a");
  const auto stand_in = td::base::run({.argv = {(bin / "chromium").string(), "https://example.com/b"}},
                                      std::chrono::seconds(60));
  ASSERT_TRUE(stand_in);
  EXPECT_TRUE(stand_in->success());

  // posix_spawn and posix_spawnp (the p form looks the name up on PATH).
  pid_t pid = -1;
  char* const spawn_args[] = {const_cast<char*>("xdg-open"), const_cast<char*>("https://example.com/c"), nullptr};
  EXPECT_EQ(::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, spawn_args, environ), EACCES);
  expected.push_back("/usr/bin/xdg-open, a browser or URL opener of this computer outside the test's fixture: "
                     "xdg-open https://example.com/c");
  EXPECT_EQ(::posix_spawn(&pid, (bin / "harmless").c_str(), nullptr, nullptr, spawn_args, environ), EACCES);
  expected.push_back((bin / "harmless").string() + ", a browser");

  // The exec family in a forked child, which shares the record.
  const pid_t child = ::fork();
  if (child == 0) {
    char* const args[] = {const_cast<char*>("gio"), const_cast<char*>("open"), const_cast<char*>("https://example.com/d"),
                          nullptr};
    ::execvp("gio", args);
    ::_exit(errno == EACCES ? 3 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  expected.push_back("/usr/bin/gio, a browser or URL opener of this computer outside the test's fixture: gio open "
                     "https://example.com/d");

  // GLib's way, which the desktop's launch of a default handler takes.
  GError* error = nullptr;
  const gchar* glib_args[] = {"/usr/bin/firefox-esr", "https://example.com/e", nullptr};
  EXPECT_FALSE(g_spawn_sync(nullptr, const_cast<gchar**>(glib_args), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                            nullptr, nullptr, nullptr, &error));
  if (error) g_error_free(error);
  expected.push_back("/usr/bin/firefox-esr, a browser");
  // A desktop entry's program, which GLib starts through its helper (as the desktop's default
  // handler is started): the entry's program is the one judged.
  GAppInfo* host = g_app_info_create_from_commandline("/usr/bin/chromium %u", "chromium", G_APP_INFO_CREATE_SUPPORTS_URIS,
                                                      nullptr);
  ASSERT_NE(host, nullptr);
  GList* uris = g_list_append(nullptr, const_cast<char*>("https://example.com/g"));
  error = nullptr;
  EXPECT_FALSE(g_app_info_launch_uris(host, uris, nullptr, &error));
  if (error) g_error_free(error);
  expected.push_back("/usr/bin/chromium, a browser or URL opener of this computer outside the test's fixture: ");
  const std::string own_entry = (bin / "google-chrome-stable").string() + " %u";
  GAppInfo* own = g_app_info_create_from_commandline(own_entry.c_str(), "chrome", G_APP_INFO_CREATE_SUPPORTS_URIS, nullptr);
  ASSERT_NE(own, nullptr);
  g_list_free(uris);
  uris = g_list_append(nullptr, const_cast<char*>("https://example.com/h"));
  EXPECT_TRUE(g_app_info_launch_uris(own, uris, nullptr, nullptr));
  g_list_free(uris);
  g_object_unref(own);
  g_object_unref(host);

  const std::vector<std::string> lines = refusals.lines();
  ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], ::testing::StartsWith("spawn guard: ")) << lines[i];
    EXPECT_THAT(lines[i], HasSubstr(" was kept from starting " + expected[i])) << lines[i];
  }
  // The stand-ins ran: each recorded its start (the entry's one on its own time).
  std::vector<std::string> ran;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       ran.size() < 2 && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    ran.clear();
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) ran.push_back(line);
  }
  EXPECT_EQ(ran, (std::vector<std::string>{R"({"program": "chromium", "args": ["https://example.com/b"]})",
                                           R"({"program": "google-chrome-stable", "args": ["https://example.com/h"]})"}));
  ::unsetenv("TD_BROWSER_RECORD");
}

// A program a test starts with the guard's environment (as AppHome's is) is guarded too: its
// refusal reaches this program's record and its own output, and its own children run without the
// guard.
TEST(SpawnGuard, AProgramUnderTestIsGuardedAndItsChildrenAreNot) {
  td::test::ExpectedSpawnRefusals refusals;
  const std::string script =
      "import os, subprocess, sys\n"
      "print('preload=' + str(os.environ.get('LD_PRELOAD')) + ' record=' + str(os.environ.get('TD_SPAWN_GUARD_RECORD')))\n"
      "try:\n"
      "    subprocess.run(['/usr/bin/chromium', 'https://example.com/f'])\n"
      "    print('started')\n"
      "except PermissionError:\n"
      "    print('refused')\n"
      "print(subprocess.run(['sh', '-c', 'echo child preload=${LD_PRELOAD:-none}'], capture_output=True, text=True)"
      ".stdout.strip())\n";
  // Python itself, not a wrapper script of it that would be the guarded program instead.
  td::base::ChildLaunch launch{.argv = {"/usr/bin/python3", "-c", script}};
  for (auto& [name, value] : td::test::spawn_guard_environment()) launch.env.emplace_back(name, value);
  launch.combine_output = true;
  const auto ran = td::base::run(launch, std::chrono::seconds(60));
  ASSERT_TRUE(ran);
  EXPECT_THAT(ran->out, HasSubstr("preload=None record=None\n"));
  EXPECT_THAT(ran->out, HasSubstr("\nrefused\n"));
  EXPECT_THAT(ran->out, HasSubstr("\nchild preload=none"));
  // Its own output names the program too.
  EXPECT_THAT(ran->out, HasSubstr("was kept from starting /usr/bin/chromium"));
  const auto lines = refusals.lines();
  ASSERT_EQ(lines.size(), 1u) << ran->out;
  EXPECT_THAT(lines[0], HasSubstr("spawn guard: python3 (pid "));
  EXPECT_THAT(lines[0], HasSubstr(" was kept from starting /usr/bin/chromium, a browser or URL opener of this "
                                  "computer outside the test's fixture: /usr/bin/chromium https://example.com/f"));
}

}  // namespace
