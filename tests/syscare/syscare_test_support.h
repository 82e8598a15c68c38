#pragma once

// A host of the test's own for system care: every program and file of the host table points
// into a temporary folder, where nothing exists until the test writes a stand-in there. A stand-in
// program is a small shell script that records the arguments it was given; the code under test is
// handed this host (care()), with short waits on a test clock. HOME and the
// configuration folder are in the same folder, so nothing the code under test writes reaches the
// real home.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_file.h"
#include "base/text.h"
#include "support/editor_page_bus.h"
#include "support/test_clock.h"
#include "syscare/host_paths.h"

namespace td::test {

// Polls the condition until it holds or a minute has passed.
inline bool eventually(const std::function<bool()>& holds) {
  for (int i = 0; i < 2400; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return holds();
}

class StandInHost {
 public:
  StandInHost() {
    char pattern[] = "/tmp/td-syscare-XXXXXX";
    root_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::create_directories(root_ / "calls");
    std::filesystem::create_directories(root_ / "home");
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    saved_config_ = std::getenv("XDG_CONFIG_HOME") ? std::optional<std::string>(std::getenv("XDG_CONFIG_HOME")) : std::nullopt;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "home/.config").c_str(), 1);
    ::unsetenv("APPIMAGE");
    syscare::HostPaths paths;
    for (std::string* path :
         {&paths.sudo, &paths.env, &paths.apt_get, &paths.dnf, &paths.pkcon, &paths.df, &paths.flatpak,
          &paths.gsettings, &paths.needrestart, &paths.systemctl, &paths.gnome_session_quit,
          &paths.cinnamon_session_quit, &paths.qdbus, &paths.loginctl, &paths.pkill, &paths.baobab, &paths.setsid}) {
        *path = (root_ / "bin" / std::filesystem::path(*path).filename()).string();
    }
    for (std::string* path : {&paths.reboot_marker, &paths.meminfo, &paths.machines_dir, &paths.apt_lists,
                              &paths.system_autostart, &paths.apt_history, &paths.dpkg_status, &paths.dnf_log,
                              &paths.rpm_db}) {
      *path = (root_ / "host" / path->substr(1)).string();
    }
    paths_ = paths;
    care_.paths = paths;
    care_.timing.restart_delay = std::chrono::milliseconds(10);
    care_.timing.editor_unload_wait = std::chrono::milliseconds(10);
  }
  ~StandInHost() {
    ::setenv("HOME", saved_home_.c_str(), 1);
    if (saved_config_) ::setenv("XDG_CONFIG_HOME", saved_config_->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  const std::filesystem::path& root() const { return root_; }
  const syscare::HostPaths& paths() const { return paths_; }
  // The host the code under test is handed: the stand-ins' table, short waits on a test clock.
  syscare::CareHost& care() { return care_; }
  // The editor's page as the host's frame bus shows it (none until a test shows one).
  test::EditorPageBus& editor_page() { return editor_page_; }
  // Hands the code another table (a real program in the place of a stand-in).
  void use(const syscare::HostPaths& paths) { care_.paths = paths; }

  // A stand-in at `path` (one of paths()): records its arguments, one call per line, then runs
  // `body` (shell).
  void program(const std::string& path, const std::string& body = "exit 0") {
    const std::string name = std::filesystem::path(path).filename().string();
    std::ofstream out(path);
    out << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (root_ / "calls" / name).string() << "'\n" << body << "\n";
    out.close();
    ::chmod(path.c_str(), 0755);
  }
  // A host file of the table (a fixture), created with its folders.
  void file(const std::string& path, const std::string& content = "") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << content;
  }
  // The argument lines the stand-in of that path recorded, in call order.
  std::vector<std::string> calls(const std::string& path) const {
    auto text = base::read_text_file(root_ / "calls" / std::filesystem::path(path).filename());
    std::vector<std::string> lines;
    if (text) {
      for (auto line : base::split_lines(*text)) lines.emplace_back(line);
    }
    return lines;
  }

 private:
  std::filesystem::path root_;
  std::string saved_home_;
  std::optional<std::string> saved_config_;
  syscare::HostPaths paths_;
  // Its wall time starts at the real one: the checks compare it with the stand-in files' times.
  td::test::TestClock clock_{td::test::TestClock::Mode::skip, std::chrono::system_clock::now()};
  test::EditorPageBus editor_page_;
  syscare::CareHost care_{.clock = clock_, .frames = editor_page_.bus()};
};

}  // namespace td::test
