#pragma once

// The wiki stand-in (tests/standins/wiki-service) in its plain-HTTP form on a free loopback port,
// serving files by path: the pages read the wiki themselves, and a running program allows a plain
// loopback wiki only under TD_TEST_WIKI_HTTP=1.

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

class PlainWiki {
 public:
  explicit PlainWiki(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_ / "root");
    base::ChildLaunch launch;
    launch.argv = {"/usr/bin/python3", TD_SOURCE_DIR "/tests/standins/wiki-service/wiki_service.py",
                   (dir_ / "root").string(), "-", "-", (dir_ / "port").string(), (dir_ / "requests.log").string()};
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
  // Puts a JSON file at the URL path (leading "/").
  void put(const std::string& path, const nlohmann::json& value) const {
    const std::filesystem::path file = dir_ / "root" / path.substr(1);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << value.dump();
  }
  // One JSON line per request: {"method", "path", "status", ...}.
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
