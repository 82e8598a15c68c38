// The Codex runtime probe against the stand-in backend: the whole probe command (bash, base64,
// python3, the WebSocket questions) with the backend idle and no thread loaded, and with 100
// loaded idle threads (one "thread/read" each). The probe runs here with HOME at a temporary home,
// as the workspace runs it. A plain harness: the median of each, in milliseconds.
//
//   bench_codex_probe [rounds]

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/codex/codex_runtime.h"
#include "base/child_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string run_in(const fs::path& home, const std::string& command) {
  auto r = td::base::run({.argv = {"bash", "-c", command},
                          .env = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"},
                                  {"TMPDIR", (home.parent_path() / "t").string()}}});
  return r ? r->out : std::string();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double probe_ms(const fs::path& home, int rounds) {
  std::vector<double> times;
  const std::string command = td::ai::codex_probe_command(false);
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string out = run_in(home, command);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (out.find("\"probed\":true") == std::string::npos) std::fprintf(stderr, "probe without an answer: %s\n", out.c_str());
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const fs::path root = fs::temp_directory_path() / fmt::format("td-codex-bench-{}", ::getpid());
  const fs::path home = root / "home";
  fs::create_directories(root / "t");
  json list = json::array();
  for (const char* v : {"26.414.0", "26.415.1"}) {
    list.push_back({{"identifier", {{"id", "openai.chatgpt"}}}, {"version", v}});
    const fs::path native = home / fmt::format("ext/openai.chatgpt-{}-linux-x64/bin/codex", v);
    write(native, fmt::format("#!/bin/sh\nexec /usr/bin/python3 {}/tests/standins/codex-app-server/app_server.py \"$@\"\n",
                              TD_SOURCE_DIR));
    fs::permissions(native, fs::perms::owner_all);
  }
  write(home / ".local/share/code-server/extensions/extensions.json", list.dump());
  fs::create_directories(home / ".local/bin");
  fs::create_symlink(fs::path(TD_SOURCE_DIR) / "tests/standins/agent-clis/velk-codex-runtime",
                     home / ".local/bin/velk-codex-runtime");
  run_in(home, "VELK_CODEX_NATIVE=\"$HOME/ext/openai.chatgpt-26.414.0-linux-x64/bin/codex\" "
               "\"$HOME/.local/bin/velk-codex-runtime\" app-server");
  json server;
  for (const auto& entry : fs::directory_iterator(home / ".local/state/velk/codex-runtime")) {
    std::ifstream in(entry.path() / "server.json");
    server = json::parse(in, nullptr, false);
  }
  const std::string socket = server.value("socket", "");

  const double idle = probe_ms(home, rounds);
  json threads = json::array();
  for (int i = 0; i < 100; ++i) {
    threads.push_back({{"id", fmt::format("thread-{:03}", i)}, {"preview", fmt::format("Thread {}", i)}, {"status", "idle"}});
  }
  write(socket + ".json", json{{"threads", threads}}.dump());
  const double loaded = probe_ms(home, rounds);

  std::printf("codex probe, backend idle, no thread loaded: %.1f ms (median of %d)\n", idle, rounds);
  std::printf("codex probe, backend idle, 100 loaded threads: %.1f ms (median of %d)\n", loaded, rounds);
  if (server.contains("pid") && server["pid"].is_number_integer()) ::kill(server["pid"].get<int>(), SIGKILL);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
