#pragma once

// The release-download stand-in (tests/standins/image-server/image_server.py) on a free loopback
// port, serving one file, and the surroundings of an image download: a private data folder, the
// image source pointed at the stand-in, a downloader of its own with short time limits whose waits
// its clock notes, and the recorded telemetry.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "base/child_process.h"
#include "fake_tools.h"
#include "noting_clock.h"
#include "core/telemetry/telemetry.h"
#include "workspace/image/image_download.h"
#include "workspace/image/image_source.h"

namespace td::workspace::testing {

class ImageServer {
 public:
  ImageServer(const fs::path& dir, const fs::path& file) : dir_(dir) {
    base::ChildLaunch launch;
    // The system interpreter starts fastest (a version manager's shim adds a second or so).
    launch.argv = {fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3", TD_SOURCE_DIR "/tests/standins/image-server/image_server.py", file.string(),
                 control().string(), port_file().string(), request_log().string()};
    launch.stdout_mode = base::OutputMode::discard;
    launch.stderr_mode = base::OutputMode::inherit;
    launch.kill_grace = std::chrono::milliseconds(200);
    auto child = base::Child::spawn(launch);
    if (!child) throw std::runtime_error("image server: " + child.error());
    child_.emplace(std::move(*child));
    for (int i = 0; i < 1000 && !fs::exists(port_file()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port_ = std::stoi(read_file(port_file()));
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Actions for the next requests, one per request in order.
  void script(const std::vector<std::string>& actions) {
    std::string text;
    for (const auto& a : actions) text += a + "\n";
    write_file(control(), text);
  }

  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : lines(read_file(request_log()))) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  fs::path control() const { return dir_ / "control"; }
  fs::path port_file() const { return dir_ / "port"; }
  fs::path request_log() const { return dir_ / "requests.log"; }

  fs::path dir_;
  std::optional<base::Child> child_;
  int port_ = 0;
};

inline std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// What one download reported through its two callbacks.
struct Reports {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::pair<double, std::string>> progress;

  DownloadLineSink line_sink() {
    return [this](const std::string& text) {
      std::lock_guard lk(mutex);
      lines.push_back(text);
    };
  }
  DownloadProgressSink progress_sink() {
    return [this](double pct, const std::string& text) {
      std::lock_guard lk(mutex);
      progress.emplace_back(pct, text);
    };
  }
  bool has_line(const std::string& text) {
    std::lock_guard lk(mutex);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  bool has_progress(double pct, const std::string& prefix) {
    std::lock_guard lk(mutex);
    for (auto& [p, t] : progress) {
      if (p == pct && t.starts_with(prefix)) return true;
    }
    return false;
  }
};

class DownloadEnv {
 public:
  static constexpr size_t kImageSize = 3 * 1024 * 1024;

  // Serves a fresh random file, or the given one.
  explicit DownloadEnv(const fs::path& file = {})
      : data_env_("XDG_DATA_HOME", (env_.root() / "data").string()),
        served_(file.empty() ? env_.root() / "served.tar.gz" : file) {
    fs::create_directories(env_.root() / "server");
    if (file.empty()) {
      image_ = random_bytes(kImageSize, 7);
      write_file(served_, image_);
    }
    server_.emplace(env_.root() / "server", served_);
    digest_ = sha256_of(served_);
    point_at(server_->base_url(), true);
    // Long enough for a loaded machine; the test of the limits themselves shortens them.
    options_.head_limit = std::chrono::seconds(10);
    options_.piece_limit = std::chrono::seconds(10);
    options_.connect_limit = std::chrono::seconds(5);
    options_.request_limit = std::chrono::seconds(60);
    downloader_.emplace(ImageDownloader::Boundaries{.clock = clock_}, options_);
    telemetry::setup_recorder().install({[this](const telemetry::SetupEvent& e) {
      if (e.kind == telemetry::SetupEvent::Kind::progress) return;
      std::lock_guard lk(mutex_);
      telemetry_.push_back(e);
    }});
  }
  // Limits of one second, for the tests of a silent or stalled server.
  void short_limits() {
    options_.head_limit = std::chrono::seconds(1);
    options_.piece_limit = std::chrono::seconds(1);
    downloader_.emplace(ImageDownloader::Boundaries{.clock = clock_}, options_);
  }
  ~DownloadEnv() {
    set_image_source_settings(std::nullopt);
    telemetry::setup_recorder().reset();
  }

  void point_at(const std::string& base, bool allow_http) {
    ImageSourceSettings s;
    s.release_base = base;
    s.sha256 = digest_;
    s.allow_loopback_http = allow_http;
    set_image_source_settings(s);
  }

  static std::string sha256_of(const fs::path& file) {
    auto r = base::run({.argv = {"sha256sum", file.string()}});
    return r->out.substr(0, 64);
  }

  WorkspaceEnv& env() { return env_; }
  ImageServer& server() { return *server_; }
  const std::string& image() const { return image_; }
  const std::string& digest() const { return digest_; }
  // The downloader the test drives: its retry waits pass at once on the clock, which notes them.
  ImageDownloader& downloader() { return *downloader_; }
  NotingClock& clock() { return clock_; }
  const ImageDownloader::Options& options() const { return options_; }
  std::vector<long> waits() const { return clock_.blocking_seconds(); }
  std::vector<telemetry::SetupEvent> telemetry() {
    std::lock_guard lk(mutex_);
    return telemetry_;
  }

 private:
  WorkspaceEnv env_;
  ScopedEnv data_env_;
  std::string image_;  // empty when a given file is served
  fs::path served_;
  std::optional<ImageServer> server_;
  std::string digest_;
  std::mutex mutex_;
  NotingClock clock_;
  ImageDownloader::Options options_;
  std::optional<ImageDownloader> downloader_;
  std::vector<telemetry::SetupEvent> telemetry_;
};

}  // namespace td::workspace::testing
