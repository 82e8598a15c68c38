// The annotate shortcut of the running program on a 1600x1000 display with a window manager, the
// GNOME settings on a private keyfile: registered at start, the command it registers opens the
// freeze window once however often it fires, and turning it off removes the binding. The
// annotate page does not answer "ready" in this build, so the watchdog closes the window.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "base/child_process.h"
#include "net/http_client.h"
#include "program_log.h"
#include "support/window_manager.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using td::testing_support::AppHome;
using td::testing_support::AppProcess;
using td::testing_support::announced_control_port;
using td::testing_support::program_log;
using td::testing_support::read_text;

constexpr const char* kMediaKeys = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kOurPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/velk-tessaren-annotate/";

class DesktopToolsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TD_ANNOTATE_DISPLAY_TESTS")) {
      GTEST_SKIP() << "run through the integration_annotate_own_display entry (a 1600x1000 display of its own)";
    }
    settings_env_ = {{"HOME", (home_.root() / "home").string()},
                     {"XDG_CONFIG_HOME", (home_.root() / "config").string()},
                     {"GSETTINGS_BACKEND", "keyfile"},
                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.root() / "run/no-bus").string()}};
    window_manager_ = td::test::start_window_manager(settings_env_);
    ASSERT_TRUE(window_manager_) << "openbox did not start, or did not manage the screen";

    fs::create_directories(home_.root() / "bin");
    fs::create_symlink(fs::path(TD_SOURCE_DIR) / "tests/fixtures/fake-machinectl", home_.root() / "bin/machinectl");
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env(settings_env_.begin(), settings_env_.end());
    env.erase("HOME");
    env.erase("XDG_CONFIG_HOME");
    env["PATH"] = (home_.root() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
    env["FAKE_MACHINECTL_MODE"] = "nobus";
    env["XDG_CURRENT_DESKTOP"] = "GNOME";
    app_.emplace(home_, std::vector<std::string>{}, env, TD_APP_BINARY);
    port_ = announced_control_port(home_);
    ASSERT_GT(port_, 0) << program_log(home_);
  }

  json call(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt) {
    return td::testing_support::control_call(port_, method, path, std::move(body));
  }

  std::string gsettings(std::vector<std::string> args) {
    args.insert(args.begin(), "gsettings");
    td::base::ChildLaunch launch;
    launch.argv = args;
    launch.env = settings_env_;
    auto result = td::base::run(launch, std::chrono::seconds(30));
    if (!result || !result->success()) return "";
    return result->out.substr(0, result->out.find_last_not_of('\n') + 1);
  }

  // Waits until the program's log holds the line `times` times (the limit only guards a hang).
  bool logged(const std::string& line, std::size_t times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (count(line) < times) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  std::size_t count(const std::string& line) {
    const std::string log = program_log(home_);
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }

  AppHome home_;
  std::vector<std::pair<std::string, std::string>> settings_env_;
  std::optional<td::base::Child> window_manager_;
  std::optional<AppProcess> app_;
  int port_ = 0;
};

TEST_F(DesktopToolsProcess, TheShortcutRegistersOpensTheFreezeWindowOnceAndTurnsOff) {
  ASSERT_TRUE(logged("[annotate] Super+Alt+A keybinding via gsettings: registered=true")) << program_log(home_);
  const json status = call("GET", "/annotate/hotkey");
  EXPECT_EQ(status["registered"], true) << status.dump();
  EXPECT_EQ(status["method"], "gsettings");
  EXPECT_EQ(status["taken"], false);
  EXPECT_TRUE(status.contains("taken_by") && status["taken_by"].is_null());
  EXPECT_TRUE(status["_hints"].contains("note")) << status.dump();
  ASSERT_NE(gsettings({"get", kMediaKeys, "custom-keybindings"}).find(kOurPath), std::string::npos);

  // The command the desktop would run for Super+Alt+A.
  std::string command = gsettings({"get", std::string(kMediaKeys) + ".custom-keybinding:" + kOurPath, "command"});
  ASSERT_GE(command.size(), 2u);
  command = command.substr(1, command.size() - 2);
  td::base::ChildLaunch press;
  press.argv = {command};
  press.env = settings_env_;
  const auto pressed = td::base::run(press, std::chrono::seconds(30));
  ASSERT_TRUE(pressed && pressed->success()) << (pressed ? pressed->err : pressed.error());

  const std::string freeze =
      "[annotate] desktop freeze-frame 1600x1000 (mode multi): drag draws, Enter copies, Esc cancels";
  ASSERT_TRUE(logged("[annotate] Super+Alt+A pressed (desktop keybinding)")) << program_log(home_);
  ASSERT_TRUE(logged(freeze)) << program_log(home_);
  // Escape closes it. A window that has just opened may not take keys yet: pressed again while
  // nothing was logged.
  auto escape_closes = [&](std::size_t times) {
    bool closed = false;
    for (int attempt = 0; attempt < 5 && !closed; ++attempt) {
      td::base::ChildLaunch escape;
      escape.argv = {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Velk Annotate$", "windowfocus", "--sync",
                     "key", "Escape"};
      escape.env = settings_env_;
      (void)td::base::run(escape, std::chrono::seconds(10));
      for (int wait = 0; wait < 20 && !closed; ++wait) {
        closed = count("[annotate] Esc: closing the overlay") >= times;
        if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return closed;
  };

  // Pressed again while it is open: no second window; the page came up, so it stays.
  const json fired = call("POST", "/annotate/hotkey", R"({"fire":true})");
  EXPECT_EQ(fired, json({{"fired", true}, {"ok", true}}));
  ASSERT_TRUE(logged("[annotate] Super+Alt+A pressed (desktop keybinding)", 2)) << program_log(home_);
  EXPECT_EQ(count(freeze), 1u) << program_log(home_);
  EXPECT_EQ(count("[annotate] the overlay page never came up"), 0u) << program_log(home_);
  ASSERT_TRUE(escape_closes(1)) << program_log(home_);

  // Once it is closed the shortcut opens it again, and Escape closes it.
  (void)call("POST", "/annotate/hotkey", R"({"fire":true})");
  ASSERT_TRUE(logged(freeze, 2)) << program_log(home_);
  ASSERT_TRUE(escape_closes(2)) << program_log(home_);

  const json off = call("POST", "/annotate/hotkey", R"({"enabled":false})");
  EXPECT_EQ(off["enabled"], false) << off.dump();
  EXPECT_EQ(off["registered"], false);
  EXPECT_EQ(read_text(home_.config() / "annotate-hotkey.json"), R"({"enabled":false})");
  EXPECT_EQ(gsettings({"get", kMediaKeys, "custom-keybindings"}).find(kOurPath), std::string::npos);
}

}  // namespace

namespace {

// Dictation of the running program where no audio server runs (the home's own runtime folder):
// it starts listening, and pw-record's output ends at once, a recording without speech.
TEST(DictationProcess, StartsListeningAndWithoutAnAudioServerHearsNothing) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (the tests run under xvfb-run)";
  if (!fs::exists("/usr/bin/pw-record")) GTEST_SKIP() << "needs pipewire-bin";
  AppHome home;
  std::optional<AppProcess> app;
  td::testing_support::start_without_machines(home, app);
  const int port = announced_control_port(home);
  ASSERT_GT(port, 0) << program_log(home);
  td::net::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/dictate";
  request.body = "{}";
  request.headers.set("content-type", "application/json");
  const auto response = td::net::fetch(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(json::parse(response->body, nullptr, false),
            json({{"ok", true}, {"state", "listening"}, {"via", "pw-record + whisper.cpp on this computer"}}))
      << response->body;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const std::regex stopped(R"(\[dictate\] stopped after \d+\.\ds, 0 samples, speech heard: false)");
  while (!std::regex_search(program_log(home), stopped) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string log = program_log(home);
  EXPECT_NE(log.find("[dictate] listening (pw-record, default source)"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, stopped)) << log;
}

}  // namespace
