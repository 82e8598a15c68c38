// The running program's desktop shell integration on a 1600x1000 display of its own, with a private
// session bus whose StatusNotifierWatcher is our stand-in: the main window back where it was saved,
// the routes of the host check, start at login and the GPU, a Plasma pin moved to the current
// entry, and the tray: one registration, its menu over dbusmenu, and Quit from it ending the run.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/private_folder.h"
#include "support/window_manager.h"
#include "app/app_process.h"
#include "base/child_process.h"
#include "net/http_client.h"
#include "program_log.h"
#include "standins/status-notifier-watcher/watcher.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using td::testing_support::AppHome;
using td::testing_support::AppProcess;
using td::testing_support::announced_control_port;
using td::testing_support::program_log;
using td::testing_support::read_text;

// Fixture that starts one program instance per test inside a prepared desktop. SetUp seeds the
// saved files, puts the watcher on the bus and starts the window manager before launching the
// program, because the tests check what it does with them during startup. A skip or a failed
// ASSERT in SetUp also keeps the test body from running.
class DesktopShellProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TD_SHELL_DISPLAY_TESTS")) {
      GTEST_SKIP() << "run through the integration_desktop_shell_own_display entry (a 1600x1000 display of its own)";
    }
    // The address is dereferenced further down for the watcher and the program's environment, so a
    // missing bus has to end the setup here.
    if (!bus_.address()) GTEST_SKIP() << "no dbus-daemon";
    const fs::path config = home_.config();
    // Not a first run, and a window saved at 120,80 1400x900 on this one monitor.
    std::ofstream(config / "first-run-intro-done") << "1";
    // The saved rectangle fits the display: 120 + 1400 = 1520 of 1600 across and 80 + 900 = 980 of
    // 1000 down. The monitors entry names that same display, and the first test expects an exact
    // restore from the two together.
    std::ofstream(config / "window-state.json")
        << R"({"x":120,"y":80,"width":1400,"height":900,"maximized":false,"monitors":["1600x1000@0,0"]})";
    // This folder becomes the program's HOME and holds the desktop's own files; the program's
    // configuration sits apart from it, under home_.config().
    const fs::path& home = home_dir_.path();
    ASSERT_FALSE(home.empty());
    fs::create_directories(home / ".local/share/applications");
    std::ofstream(home / ".local/share/applications/dev.velk.tessaren.desktop") << "[Desktop Entry]\n";
    fs::create_directories(home / ".config");
    // The pin names the old entry, velk-tessaren.desktop, while the applications folder holds
    // dev.velk.tessaren.desktop. The first test expects the launcher line to be rewritten from one
    // to the other.
    std::ofstream(home / ".config/plasma-org.kde.plasma.desktop-appletsrc")
        << "launchers=applications:velk-tessaren.desktop\n";
    watcher_.emplace(*bus_.address());

    window_manager_ = td::test::start_window_manager();
    ASSERT_TRUE(window_manager_) << "openbox did not start, or did not manage the screen";

    // HOME and the bus address point the program at the seeded folder and the private bus, and the
    // keyfile backend makes GSettings store its values in a file instead of the desktop's dconf
    // database.
    std::map<std::string, std::string> env = {
        {"DBUS_SESSION_BUS_ADDRESS", *bus_.address()},
        {"GSETTINGS_BACKEND", "keyfile"},
        {"TD_TEST_HOST_SETUP_MS", "300"},
        {"HOME", home.string()},
    };
    app_.emplace(home_, std::vector<std::string>{}, env, TD_APP_BINARY);
    port_ = announced_control_port(home_);
    ASSERT_GT(port_, 0) << program_log(home_);
  }

  // Leaving out the body differs from passing an empty string; the GPU check below relies on a
  // POST that has none.
  json call(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt) {
    return td::testing_support::control_call(port_, method, path, std::move(body), std::chrono::seconds(120));
  }

  // Polls until the condition holds (a guard against a hang, not a measured wait).
  template <class F>
  static bool eventually(F done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it runs at least once. The limit is looked at
    // between attempts, so one slow attempt can run past it.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // Searches the whole log from the start of the run, so a line written before the call counts as
  // well.
  bool logged(const std::string& line) {
    return eventually([&] { return program_log(home_).find(line) != std::string::npos; }, std::chrono::seconds(90));
  }

  // A run that fails or exits non-zero gives an empty string, which the callers take as no window
  // found.
  std::string xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto ran = td::base::run({.argv = std::move(args)}, std::chrono::milliseconds(20000));
    return ran && ran->success() ? ran->out : std::string();
  }

  // Unlike xdotool above, this keeps the error output and the launch error, so a failed call shows
  // up in the message of the assertion that prints the result.
  std::string gdbus(std::vector<std::string> args) {
    args.insert(args.begin(), {"gdbus", "call", "--address", *bus_.address()});
    auto ran = td::base::run({.argv = std::move(args)}, std::chrono::milliseconds(20000));
    return ran ? ran->out + ran->err : ran.error();
  }

  // Members are destroyed in reverse order: the program goes first, then the window manager and
  // the watcher, then the folders, and the bus last. The optional ones are filled by SetUp once
  // what they depend on exists.
  td::test::PrivateSessionBus bus_;
  AppHome home_;
  td::test::PrivateFolder home_dir_{"desktop-shell-home"};
  std::optional<td::test::ServedStatusNotifierWatcher> watcher_;
  std::optional<td::base::Child> window_manager_;
  std::optional<AppProcess> app_;
  int port_ = 0;
};

TEST_F(DesktopShellProcess, WindowRoutesPinsAndTheTray) {
  ASSERT_TRUE(logged("[window-state] restored exactly -> 120,80 1400x900")) << program_log(home_);

  // Three moves within the debounce: the file keeps the old place until the last has settled, then
  // holds the new one with the same size.
  const std::string window = xdotool({"search", "--sync", "--onlyvisible", "--pid", std::to_string(app_->pid())});
  ASSERT_FALSE(window.empty());
  // xdotool prints one window id per line; the first is taken. Without a newline, find gives npos
  // and substr keeps the whole text.
  const std::string id = window.substr(0, window.find('\n'));
  const fs::path state = home_.config() / "window-state.json";
  const std::string before = read_text(state);
  for (const char* x : {"200", "260", "320"}) xdotool({"windowmove", id, x, "150"});
  // The pause has to stay shorter than the program's debounce, or the file may already have
  // changed when it is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(read_text(state), before);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_text(state) == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const json moved = json::parse(read_text(state), nullptr, false);
  ASSERT_TRUE(moved.is_object()) << read_text(state);
  // 300 lies between the second move (260) and the third (320): a file written for the second
  // place fails, while the final one may be up to 20 pixels short.
  EXPECT_GE(moved["x"].get<int>(), 300) << moved.dump();
  EXPECT_EQ(moved["width"], 1400) << moved.dump();
  EXPECT_EQ(moved["height"], 900) << moved.dump();
  EXPECT_EQ(moved["monitors"], json::array({"1600x1000@0,0"}));

  const json boot = call("GET", "/startup/launch-on-boot");
  // Comparing the dumped text is stable because nlohmann::json keeps object keys sorted by
  // default.
  EXPECT_EQ(boot.dump(), json({{"_hints", {{"note", "Off by default; on when this computer joins a Velk mesh (a toast "
                                                    "says so); a choice in Settings > Startup always wins (user_choice). "
                                                    "Change it in Settings > Startup."}}},
                               {"effective", false},
                               {"note", ""}})
                             .dump());
  // The policy file is read as plain JSON: one that begins with a byte-order mark is none.
  const fs::path policy = home_.config() / "launch-on-boot-policy.json";
  { std::ofstream(policy) << "\xEF\xBB\xBF{\"effective\":true}"; }
  EXPECT_EQ(call("GET", "/startup/launch-on-boot")["effective"], false);
  { std::ofstream(policy) << "{\"effective\":true}"; }
  // The same program instance now answers differently, so a changed policy file takes effect
  // without a restart.
  EXPECT_EQ(call("GET", "/startup/launch-on-boot")["effective"], true);
  fs::remove(policy);

  const json gpu = call("GET", "/gpu");
  EXPECT_EQ(gpu["adapters"], json::array());
  EXPECT_TRUE(gpu["high_gpu"].is_null() && gpu["low_gpu"].is_null());
  EXPECT_EQ(gpu["_hints"]["note"], "Not applied on Linux: the system picks the GPU, so the preference changes nothing here.");
  for (const char* value : {"low", "auto", "high"}) {
    const json set = call("POST", "/gpu", json{{"preference", value}}.dump());
    EXPECT_EQ(set, (json{{"ok", true}, {"preference", value}, {"restart_needed", true}}));
    EXPECT_EQ(read_text(home_.config() / "gpu-preference.txt"), value);
  }
  EXPECT_EQ(call("POST", "/gpu", R"({"preference":"HIGH"})"),
            (json{{"ok", false}, {"error", "unknown GPU preference 'HIGH': use auto, high or low"}}));
  // With no body the preference counts as empty and gets the same refusal as an unknown word.
  EXPECT_EQ(call("POST", "/gpu")["error"], "unknown GPU preference '': use auto, high or low");

  const json check = call("GET", "/linux/host-check");
  EXPECT_EQ(check["version"], "0.1.6") << check.dump();
  ASSERT_TRUE(check["items"].is_array()) << check.dump();
  // Seventeen items make 16 the last index, so the two id checks pin both ends of the list.
  EXPECT_EQ(check["items"].size(), 17u);
  EXPECT_EQ(check["items"][0]["id"], "h264");
  EXPECT_EQ(check["items"][16]["id"], "workspace_tz");
  EXPECT_EQ(check["_hints"]["related"], "/doctor");
  const fs::path script = home_dir_.path() / ".cache/velk-tessaren/host-setup/tessaren-host-setup.sh";
  struct stat info {};
  ASSERT_EQ(::stat(script.c_str(), &info), 0);
  // The mask keeps the permission bits plus setuid, setgid and sticky and drops the file type:
  // 0100755 becomes 0755. A special bit would fail the comparison.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  const json setup = call("POST", "/linux/host-setup");
  EXPECT_EQ(setup["ok"], false);
  EXPECT_EQ(setup["error"], "host preparation is switched off (TD_TEST_HOST_SETUP=check-only)");
  ASSERT_TRUE(logged("[host-setup] check: needs root for [")) << program_log(home_);
  // The absence of a root step means something only after the check has logged its result, hence
  // the wait just before.
  EXPECT_EQ(program_log(home_).find("[host-setup] root step"), std::string::npos);

  ASSERT_TRUE(logged("[pins] KDE Plasma launchers: the old Tessaren pin now points at dev.velk.tessaren.desktop (done"))
      << program_log(home_);
  EXPECT_EQ(read_text(home_dir_.path() / ".config/plasma-org.kde.plasma.desktop-appletsrc"),
            "launchers=applications:dev.velk.tessaren.desktop\n");

  ASSERT_TRUE(logged("[app] Tray icon installed")) << program_log(home_);
  const auto registrations = watcher_->watcher().registrations();
  // Must be an ASSERT, since registrations[0] is used from here on.
  ASSERT_EQ(registrations.size(), 1u);
  // Parent 0 is the menu's root, depth -1 asks for all levels and the empty list for all
  // properties. The "--" stops gdbus from reading -1 as an option.
  const std::string layout =
      gdbus({"--dest", registrations[0], "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.GetLayout",
             "--", "0", "-1", "[]"});
  std::vector<std::string> labels;
  std::string quit_id;
  // Captures an item's id and label: "(5, {'label': <'Settings'>" gives 5 and Settings. The int32
  // prefix is optional because gdbus may annotate the type, and entries without a leading label,
  // such as separators, do not match.
  const std::regex item(R"(\((?:int32 )?(\d+), \{'label': <'([^']*)'>)");
  for (auto it = std::sregex_iterator(layout.begin(), layout.end(), item); it != std::sregex_iterator(); ++it) {
    labels.push_back((*it)[2]);
    if ((*it)[2] == "Quit Tessaren") quit_id = (*it)[1];
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Open Tessaren", "Annotate screen", "Dictate to AI", "Open Velk Bridge",
                                              "Settings", "Quit Tessaren"}))
      << layout;
  ASSERT_FALSE(quit_id.empty()) << layout;
  // The reply is not examined; the program's exit and its last log lines show whether the click
  // worked.
  gdbus({"--dest", registrations[0], "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.Event", "--", quit_id,
         "clicked", "<0>", "0"});
  const auto status = app_->wait(std::chrono::seconds(30));
  ASSERT_TRUE(status) << program_log(home_);
  // Read after the program has ended, so the closing lines are already in it.
  const std::string log = program_log(home_);
  EXPECT_NE(log.find("[exit] quit requested (tray Quit, or the close button set to quit in Settings)"), std::string::npos);
  EXPECT_NE(log.find("[exit] quitting now (Velk Bridge released, workspace handled); exit code 0"), std::string::npos);
}


// Dictation asked to show the program (as the tray's row asks) brings a minimised main window back
// before it listens; pw-record finds no audio server here, so the recording ends without speech.
TEST_F(DesktopShellProcess, DictationAskedToShowBringsTheMainWindowBack) {
  if (!fs::exists("/usr/bin/pw-record")) GTEST_SKIP() << "needs pipewire-bin";
  ASSERT_TRUE(logged("[window-state] restored exactly")) << program_log(home_);
  const std::string pid = std::to_string(app_->pid());
  // The id is taken while the window is still visible, because --onlyvisible no longer lists it
  // once it is minimised.
  const std::string found = xdotool({"search", "--sync", "--onlyvisible", "--pid", pid});
  ASSERT_FALSE(found.empty());
  const std::string id = found.substr(0, found.find('\n'));
  // The start may bring its window forward once more after placing it (a loaded machine lets the
  // test minimise it first): minimised again until it stays so.
  EXPECT_TRUE(eventually(
      [&] {
        xdotool({"windowminimize", "--sync", id});
        return xdotool({"search", "--onlyvisible", "--pid", pid}).find(id) == std::string::npos;
      },
      std::chrono::seconds(30)))
      << program_log(home_);

  const json started = call("POST", "/dictate", R"({"show":true})");
  EXPECT_EQ(started.value("state", ""), "listening") << started.dump();
  // Looks for the same id as before, so a newly opened window would not satisfy it.
  EXPECT_TRUE(eventually([&] { return xdotool({"search", "--onlyvisible", "--pid", pid}).find(id) != std::string::npos; },
                         std::chrono::seconds(30)))
      << program_log(home_);
  EXPECT_TRUE(logged("[dictate] stopped after")) << program_log(home_);
}

}  // namespace
