#pragma once

// The cloud service stand-in (tests/standins/cloud-service/cloud_service.py) over HTTPS on a free
// loopback port, with a certificate authority of its own made for the test: the program trusts it
// through TD_TEST_CA_BUNDLE, never by turning verification off. Pages put in its pages folder answer
// as HTML ("<name>.html" under any path).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/child_process.h"

namespace td::testing_support {

class CloudServiceStandIn {
 public:
  explicit CloudServiceStandIn(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(pages());
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string script =
        "set -e; cd '" + dir_.string() + "'; "
        "openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=td-test-ca 2>/dev/null; "
        "openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null; "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile server.ext 2>/dev/null";
    auto made = base::run({.argv = {"bash", "-c", script}});
    if (!made || !made->success()) throw std::runtime_error("cloud stand-in: no certificates");
    base::ChildLaunch launch;
    launch.argv = {"/usr/bin/python3", TD_SOURCE_DIR "/tests/standins/cloud-service/cloud_service.py",
                   (dir_ / "server.pem").string(), (dir_ / "server.key").string(), (dir_ / "port").string(),
                   log().string(), pages().string()};
    launch.stdout_mode = base::OutputMode::discard;
    launch.stderr_mode = base::OutputMode::inherit;
    launch.kill_grace = std::chrono::milliseconds(200);
    auto child = base::Child::spawn(launch);
    if (!child) throw std::runtime_error("cloud stand-in: " + child.error());
    child_.emplace(std::move(*child));
    for (int i = 0; i < 3000 && !std::filesystem::exists(dir_ / "port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream port(dir_ / "port");
    std::string text;
    std::getline(port, text);
    if (text.empty()) throw std::runtime_error("cloud stand-in did not start");
    host_ = "127.0.0.1:" + text;
  }

  // "127.0.0.1:<port>": what TD_FERRIN_HOST and TD_CLOUD_MIRROR_HOST name.
  const std::string& host() const { return host_; }
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  std::filesystem::path log() const { return dir_ / "requests.jsonl"; }
  // A page answered for any path ending in "/<name>" ("<name>.html").
  void put_page(const std::string& name, const std::string& html) const {
    std::ofstream(pages() / name, std::ios::binary) << html;
  }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }

 private:
  std::filesystem::path pages() const { return dir_ / "pages"; }

  std::filesystem::path dir_;
  std::optional<base::Child> child_;
  std::string host_;
};

}  // namespace td::testing_support
