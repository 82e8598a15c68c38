#pragma once

// Runs the real root helper (the script the build assembles) and its shell functions.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/child_process.h"

namespace td::helper::testing {

inline constexpr const char* kMachine = "Velk-Workspace";

struct Outcome {
  int status = -1;  // exit status, 128 + signal, or -1 when it could not run
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::pair<std::string, std::string>> env{};
  std::optional<std::string> input{};
  std::chrono::milliseconds limit{std::chrono::minutes(3)};
};

inline std::string helper_script() { return TD_BINARY_DIR "/src/helper/tessaren-workspace"; }

inline bool is_root() { return ::geteuid() == 0; }

inline Outcome run_argv(std::vector<std::string> argv, const RunOptions& options = {}) {
  td::base::ChildLaunch launch;
  launch.argv = std::move(argv);
  launch.env = options.env;
  // The helper reads these as "who asked"; a test under sudo must not pass its own along.
  launch.env_remove = {"SUDO_UID", "SUDO_GID", "SUDO_USER", "SUDO_COMMAND"};
  launch.stdin_data = options.input;
  auto result = td::base::run(launch, options.limit);
  Outcome o;
  if (!result) {
    o.err = result.error();
    return o;
  }
  if (result->exit_code) o.status = *result->exit_code;
  else if (result->term_signal) o.status = 128 + result->term_signal;
  o.out = std::move(result->out);
  o.err = std::move(result->err);
  return o;
}

inline Outcome run_helper(const std::vector<std::string>& args, const RunOptions& options = {}) {
  std::vector<std::string> argv{helper_script()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_argv(std::move(argv), options);
}

// Runs a bash snippet with the helper's functions defined (sourcing the helper runs nothing);
// the snippet's own arguments follow as $1, $2, ...
inline Outcome run_functions(const std::string& snippet, const std::vector<std::string>& args = {},
                             const RunOptions& options = {}) {
  std::vector<std::string> argv{"bash", "-c", "source \"$1\" || exit 99; shift; " + snippet,
                                "bash", helper_script()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_argv(std::move(argv), options);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh directory (mkdtemp) removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "td-helper-test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace td::helper::testing
