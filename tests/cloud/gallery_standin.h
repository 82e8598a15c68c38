/*
 * Runs a Python HTTPS server as a child process and lets a test set its answers and read back what
 * it received. Both sides meet in files of one folder: answers.json is written here, while the
 * port file and requests.log come from the script. The constructor waits for the port, so
 * base_url() can be used as soon as the object exists. Answers may be changed between requests
 * without a restart.
 */
#pragma once

// The public extension registry's gallery stand-in (tests/standins/gallery/gallery.py) over HTTPS
// on a free loopback port, speaking TLS with the certificate of a wiki stand-in, so that one test
// authority (TD_TEST_CA_BUNDLE) covers both.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "workspace/fake_tools.h"

namespace td::cloud::testing {

namespace fs = std::filesystem;
using nlohmann::json;

class GalleryStandIn {
 public:
  GalleryStandIn(const fs::path& dir, const fs::path& certs) : dir_(dir) {
    fs::create_directories(dir_);
    // An empty table has to exist before the child starts, since its path is handed over on the
    // command line.
    answer_all(json::object());
    base::ChildLaunch launch;
    launch.argv = {"/usr/bin/python3", TD_SOURCE_DIR "/tests/standins/gallery/gallery.py", answers().string(),
                   (certs / "server.pem").string(), (certs / "server.key").string(), (dir_ / "port").string(),
                   (dir_ / "requests.log").string()};
    launch.stdout_mode = base::OutputMode::discard;
    launch.stderr_mode = base::OutputMode::inherit;
    launch.kill_grace = std::chrono::milliseconds(200);
    auto child = base::Child::spawn(launch);
    if (!child) throw std::runtime_error("gallery stand-in: " + child.error());
    child_.emplace(std::move(*child));
    // Waits at most 1000 times 10 ms, about 10 s, for the script to report its port.
    for (int i = 0; i < 1000 && !fs::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port_ = std::stoi(workspace::testing::read_file(dir_ / "port"));
  }

  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // What the path answers: {"status", "headers", "body" | "body_b64", "delay"}.
  void answer(const std::string& path, json entry) {
    // Keeps the answers set for other paths; a second call for the same path replaces the first.
    entries_[path] = std::move(entry);
    answer_all(entries_);
  }
  void answer_json(const std::string& path, const json& body) {
    answer(path, {{"status", 200}, {"headers", {{"Content-Type", "application/json; charset=utf-8"}}}, {"body", body.dump(2)}});
  }
  // Reads the whole log again on each call, one JSON value per line in the order written. With no
  // log yet the list is empty.
  std::vector<json> requests() const {
    std::vector<json> lines;
    std::ifstream in(dir_ / "requests.log");
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

 private:
  fs::path answers() const { return dir_ / "answers.json"; }
  void answer_all(const json& all) const {
    // The stream is a temporary that closes at the end of this statement, so the text is complete
    // before the rename. The rename then swaps the file in one step, and the script never reads
    // half a table.
    std::ofstream(answers().string() + ".tmp") << all.dump();
    fs::rename(answers().string() + ".tmp", answers());
  }

  fs::path dir_;
  json entries_ = json::object();
  std::optional<base::Child> child_;
  int port_ = 0;
};

}  // namespace td::cloud::testing
