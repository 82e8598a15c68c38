#pragma once

// A private configuration folder and log, and the cloud stand-in
// (tests/standins/cloud/fake_cloud.py) on a free loopback port with the program pointed at it.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_cloud.h"
#include "cloud/auth_proxy.h"
#include "cloud/cloud_hooks.h"
#include "cloud/cloud_service.h"
#include "cloud/sign_in_intents.h"
#include "net/http_client.h"

namespace td::cloud::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class ScopedVar {
 public:
  ScopedVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using FakeCloud = td::test::FakeCloud;

class CloudEnv : public ::testing::Test {
 protected:
  CloudEnv()
      : root_(make_root()),
        appdata_("APPDATA", (root_ / "appdata").string()),
        log_("TD_LOG_PATH", (root_ / "td.log").string()),
        cloud_(root_) {
    fs::create_directories(root_ / "appdata");
    set_cloud_settings(CloudSettings{cloud_.base_url(), cloud_.base_url(), true});
    SignInTiming timing;
    timing.early_pause = std::chrono::milliseconds(20);
    timing.late_pause = std::chrono::milliseconds(20);
    timing.foreground_pause = std::chrono::milliseconds(0);
    sign_in_timing().install(timing);
    reset_offline_log();
    reset_sign_in_state();
  }
  ~CloudEnv() override {
    reset_sign_in_state();
    sign_in_timing().reset();
    set_cloud_settings(std::nullopt);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static fs::path make_root() {
    char tmpl[] = "/tmp/td-cloud-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    return tmpl;
  }

  fs::path config(const std::string& name) const { return root_ / "appdata" / "tessaren-desktop" / name; }
  void save(const std::string& name, const std::string& text) const {
    fs::create_directories(config("").parent_path());
    write_file(config(name), text);
  }
  std::string log_text() const { return read_file(root_ / "td.log"); }
  bool logged(const std::string& text) const { return log_text().find(text) != std::string::npos; }
  static unsigned mode_of(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  fs::path root_;
  ScopedVar appdata_;
  ScopedVar log_;
  FakeCloud cloud_;
};

}  // namespace td::cloud::testing
