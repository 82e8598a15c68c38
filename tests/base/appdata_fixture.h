#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace td::test {

// Sets one environment variable for the life of the object and restores the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::filesystem::path make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "td-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A private APPDATA and log file for each test: the configuration directory is
// root/tessaren-desktop, and everything the code logs lands in root/test.log.
class AppDataTest : public ::testing::Test {
 protected:
  AppDataTest()
      : root_(make_temp_dir()),
        appdata_("APPDATA", root_.string()),
        log_path_("TD_LOG_PATH", (root_ / "test.log").string()) {}
  ~AppDataTest() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path config() const { return root_ / "tessaren-desktop"; }
  std::string log_text() const { return slurp(root_ / "test.log"); }
  void clear_log() const { std::filesystem::remove(root_ / "test.log"); }

  std::filesystem::path root_;
  ScopedEnv appdata_;
  ScopedEnv log_path_;
};

}  // namespace td::test
