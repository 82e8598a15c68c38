#pragma once

// Shared by the command, capability, watchdog, window-event and shortcut tests: a private
// configuration folder and log file, and the main-loop helpers of the tests with windows.

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "shell/main_loop_test_support.h"
#include "shell/temp_dir.h"

namespace td::app::testing {

// APPDATA and TD_LOG_PATH in a fresh folder for one test.
class PrivateAppData {
 public:
  PrivateAppData()
      : appdata_("APPDATA", (dir_.path() / "appdata").string()),
        log_("TD_LOG_PATH", (dir_.path() / "test.log").string()) {}
  std::filesystem::path config() const { return dir_.path() / "appdata" / "tessaren-desktop"; }
  std::string log() const {
    std::ifstream in(dir_.path() / "test.log");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  bool logged(std::string_view text) const { return log().find(text) != std::string::npos; }
  std::string read(std::string_view name) const {
    std::ifstream in(config() / std::string(name));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void write(std::string_view name, std::string_view text) const {
    std::filesystem::create_directories(config());
    std::ofstream(config() / std::string(name)) << text;
  }

 private:
  testing_support::TempDir dir_;
  testing_support::ScopedEnv appdata_;
  testing_support::ScopedEnv log_;
};

// These windows answer quickly; a shorter guard keeps a hang short.
inline bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  return td::test::pump_until(done, limit);
}

inline bool have_display() {
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

}  // namespace td::app::testing
