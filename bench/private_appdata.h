#pragma once

// A configuration folder and log of the benchmark's own, so that a run reads and writes nothing
// of the user's, removed again when the benchmark ends.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace td::bench {

class PrivateAppdata {
 public:
  PrivateAppdata() {
    std::string pattern = (std::filesystem::temp_directory_path() / "td-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    ::setenv("APPDATA", dir_.c_str(), 1);
    ::setenv("TD_LOG_PATH", (dir_ / "bench.log").c_str(), 1);
  }
  ~PrivateAppdata() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  PrivateAppdata(const PrivateAppdata&) = delete;
  PrivateAppdata& operator=(const PrivateAppdata&) = delete;

 private:
  std::filesystem::path dir_;
};

}  // namespace td::bench
