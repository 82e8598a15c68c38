#pragma once

// The icon service stand-in (tests/standins/icon-search) on a free loopback port, knowing the
// icons given by name and SVG body; the icon picker of a running program searches it once the
// program's "icons.json" names it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/child_process.h"

namespace td::test {

class IconSearchStandin {
 public:
  IconSearchStandin(const std::filesystem::path& dir, const nlohmann::json& icons) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "icons.json") << icons.dump();
    base::ChildLaunch launch;
    launch.argv = {"/usr/bin/python3", TD_SOURCE_DIR "/tests/standins/icon-search/icon_search.py",
                   (dir_ / "icons.json").string(), (dir_ / "port").string(), (dir_ / "requests.log").string()};
    launch.stdout_mode = base::OutputMode::discard;
    launch.stderr_mode = base::OutputMode::inherit;
    launch.kill_grace = std::chrono::milliseconds(200);
    auto child = base::Child::spawn(launch);
    if (child) child_.emplace(std::move(*child));
    for (int i = 0; i < 500 && !std::filesystem::exists(dir_ / "port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string port = text(dir_ / "port");
    port_ = port.empty() ? 0 : std::stoi(port);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // One JSON line per request: {"method", "path", "status", "origin"}.
  std::string requests() const { return text(dir_ / "requests.log"); }

 private:
  static std::string text(const std::filesystem::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path dir_;
  std::optional<base::Child> child_;
  int port_ = 0;
};

}  // namespace td::test
