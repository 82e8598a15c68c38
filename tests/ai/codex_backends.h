#pragma once

// The Codex backends a test started through the stand-in runtime launcher (each in a session of
// its own, recorded in <state root>/backend-<pid>/server.json): whether one still runs, what the
// records say, and ending every one of them.

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace td::ai::testing {

// Through the stream's buffer, which turns a failed read into a short result: a backend read
// from /proc can end mid-read (ESRCH), and a stream iterator throws on that.
inline std::string whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The process is there and not a zombie.
inline bool backend_running(long pid) {
  const std::string stat = whole_file(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The first server.json under the state root that parses (the launcher keeps one at a time).
inline nlohmann::json recorded_backend(const std::filesystem::path& state_root) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(state_root, ec)) {
    const auto state = nlohmann::json::parse(whole_file(entry.path() / "server.json"), nullptr, false);
    if (state.is_object()) return state;
  }
  return nlohmann::json();
}

inline void kill_recorded_backends(const std::filesystem::path& state_root) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           state_root, std::filesystem::directory_options::skip_permission_denied, ec)) {
    if (entry.path().filename() != "server.json") continue;
    const auto state = nlohmann::json::parse(whole_file(entry.path()), nullptr, false);
    if (state.is_object() && state.value("pid", nlohmann::json()).is_number_integer()) {
      ::kill(static_cast<pid_t>(state["pid"].get<long>()), SIGKILL);
    }
  }
}

}  // namespace td::ai::testing
