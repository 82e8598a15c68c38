#pragma once

// A private X server with a window manager for the tests with windows, the shell set up with the
// command page fixture, the capability tables and the command table, and a "td" window.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/capabilities.h"
#include "app/commands/command_table.h"
#include "app/commands/app_commands.h"
#include "app/commands_test_support.h"
#include "shell/app_shell.h"
#include "shell/asset_table.h"
#include "shell/origins.h"
#include "shell/shell.h"
#include "support/requirement.h"
#include "support/no_browsers.h"
#include "workspace/test_runner.h"
#include "support/test_sign_in.h"
#include "support/test_telemetry.h"

namespace td::app::testing {

const shell::AssetTable& command_page_assets();

// Starts a child that ends with this process.
inline pid_t spawn_child(const std::vector<std::string>& argv, int keep_fd = -1) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != keep_fd) ::close(fd);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// This process's own Xvfb and openbox (so tests in parallel never share a window manager).
// Answers false when neither a private nor an existing display is available.
inline bool private_display() {
  static const bool ready = [] {
    if (::access("/usr/bin/Xvfb", X_OK) == 0) {
      int fds[2];
      if (::pipe(fds) == 0) {
        spawn_child({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                    fds[1]);
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) ::setenv("DISPLAY", (":" + number).c_str(), 1);
      }
    }
    if (!have_display()) return false;
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    if (::access("/usr/bin/openbox", X_OK) == 0) spawn_child({"openbox", "--sm-disable"});
    return true;
  }();
  return ready;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!private_display()) TD_REQUIREMENT_MISSING() << "needs Xvfb or a display";
    static testing_support::TempDir web_data;
    auto& shell = shell::Shell::instance();
    if (!shell.initialized()) {
      shell::ShellOptions options;
      options.data_dir = web_data.path() / "EBWebView";
      options.cache_dir = web_data.path() / "WebKitCache";
      options.assets = &command_page_assets();
      ASSERT_TRUE(shell.init(options));
      shell.set_capability_check(capability_allows);
      // As long-lived as the shell that calls it.
      static const CommandTable table(
          {.opener = td::test::opener_without_browsers(),
           .waits = workspace::testing::system_waits(),
           .telemetry = td::test::test_telemetry(),
           .runner = workspace::program_runner(),
           .sign_in = td::test::test_sign_in().state,
           .claude_auth = td::test::test_sign_in().claude,
           .offline_log = td::test::test_sign_in().offline_log});
      shell.set_invoke_handler(table.invoke_handler(app));
      // Wait for the window manager, which maximise, full screen and focus need.
      GdkScreen* screen = gdk_screen_get_default();
      pump_until([&] {
        return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"));
      }, std::chrono::seconds(10));
    }
  }

  void TearDown() override {
    for (const auto& label : shell::Shell::instance().window_labels()) shell::Shell::instance().window(label)->destroy();
    pump_until([] { return shell::Shell::instance().window_labels().empty(); }, std::chrono::seconds(5));
  }

  std::shared_ptr<shell::Window> open(const std::string& label, bool maximized = false) {
    shell::WindowOptions options;
    options.label = label;
    options.url = shell::app_url("/index.html");
    options.title = label;
    options.maximized = maximized;
    auto window = shell::Shell::instance().create_window(options);
    EXPECT_TRUE(window) << (window ? "" : window.error());
    return window ? *window : nullptr;
  }

  nlohmann::json eval(shell::Window& window, const std::string& script) {
    std::optional<shell::EvalResult> result;
    window.eval(script, [&](shell::EvalResult r) { result = std::move(r); });
    EXPECT_TRUE(pump_until([&] { return result.has_value(); }));
    return result && *result ? **result : nlohmann::json();
  }

  // The page's results once it has made every call.
  nlohmann::json page_results(shell::Window& window) {
    nlohmann::json results;
    pump_until([&] {
      results = eval(window, "window.__results ? JSON.stringify(window.__results) : ''");
      return results.is_string() && !results.get<std::string>().empty();
    });
    return results.is_string() && !results.get<std::string>().empty() ? nlohmann::json::parse(results.get<std::string>())
                                                                      : nlohmann::json();
  }

  nlohmann::json page_events(shell::Window& window) {
    const auto text = eval(window, "JSON.stringify(window.__events || [])");
    return text.is_string() ? nlohmann::json::parse(text.get<std::string>()) : nlohmann::json::array();
  }

  // Gives the window the keyboard (through the window manager) and types keys into it.
  void press(shell::Window& window, const std::string& keys) {
    window.focus();
    ASSERT_TRUE(pump_until([&] { return window.is_focused(); }, std::chrono::seconds(10))) << "no focus";
    const std::string command = "xdotool key --clearmodifiers " + keys;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // Let the key events arrive and be handled.
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  }

  PrivateAppData data;
  shell::AppHandle app = shell::make_app_shell();
};

}  // namespace td::app::testing
