#pragma once

// The cloud stand-in (tests/standins/cloud/fake_cloud.py) on a free loopback port, with its test
// hooks and request log.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "net/http_client.h"

namespace td::test {

class FakeCloud {
 public:
  explicit FakeCloud(const std::filesystem::path& dir) : port_file_(dir / "cloud-port") {
    namespace fs = std::filesystem;
    base::ChildLaunch launch;
    launch.argv = {fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3",
                   TD_SOURCE_DIR "/tests/standins/cloud/fake_cloud.py", port_file_.string()};
    launch.stdout_mode = base::OutputMode::discard;
    launch.stderr_mode = base::OutputMode::discard;
    launch.kill_grace = std::chrono::milliseconds(200);
    auto child = base::Child::spawn(launch);
    if (!child) throw std::runtime_error("fake cloud: " + child.error());
    child_.emplace(std::move(*child));
    for (int i = 0; i < 1000 && !fs::exists(port_file_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(port_file_);
    in >> port_;
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The chat bus the stand-in serves on the same port (cloud.json "bus_url").
  std::string bus_url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/bus"; }

  nlohmann::json hook(const std::string& name, const nlohmann::json& body) const {
    auto answer = net::post_json(base_url() + "/_test/" + name, body.dump(), std::chrono::seconds(5));
    return answer ? nlohmann::json::parse(*answer, nullptr, false) : nlohmann::json();
  }
  nlohmann::json get(const std::string& name) const {
    net::HttpRequest request;
    request.url = base_url() + "/_test/" + name;
    auto answer = net::fetch(request);
    return answer ? nlohmann::json::parse(answer->body, nullptr, false) : nlohmann::json::array();
  }
  // Every request the service got so far: [{method, path, headers, body}].
  nlohmann::json requests() const { return get("log"); }

 private:
  std::filesystem::path port_file_;
  std::optional<base::Child> child_;
  int port_ = 0;
};

}  // namespace td::test
