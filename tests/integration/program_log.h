#pragma once

// The running program's own log, and the ports it announces there.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "net/http_client.h"

namespace td::testing_support {

// The program keeps its own log in its configuration folder (the entry points TD_LOG_PATH there).
inline std::string program_log(const AppHome& home) { return read_text(home.config() / "tessaren-desktop.log"); }

// The port a log line of the running program announces (the pattern's first group), once it does;
// 0 when it has not within the limit.
inline int announced_port(const AppHome& home, const std::string& pattern,
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
  const std::regex line(pattern);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch match;
    const std::string log = program_log(home);
    if (std::regex_search(log, match, line)) return std::stoi(match[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

// The control port, which the program announces once its run has started.
inline int announced_control_port(const AppHome& home, std::chrono::seconds limit = std::chrono::seconds(60)) {
  return announced_port(home, R"(\[control\] AI control API on http://127\.0\.0\.1:([0-9]+))", limit);
}

// One request to the running program's control API: the answer's JSON (null when none came).
inline nlohmann::json control_call(int port, const std::string& method, const std::string& path,
                                   std::optional<std::string> body = std::nullopt,
                                   std::chrono::seconds timeout = std::chrono::seconds(60)) {
  td::net::HttpRequest request;
  request.method = method;
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.timeout = timeout;
  if (body) {
    request.body = *body;
    request.headers.set("content-type", "application/json");
  }
  const auto response = td::net::fetch(request);
  EXPECT_TRUE(response) << path << ": " << (response ? "" : response.error());
  if (!response) return nullptr;
  return nlohmann::json::parse(response->body, nullptr, false);
}

// Starts the program where machinectl answers like a host without a machine manager and the
// workspace helper does not answer, so that no machine of this host shows through.
inline void start_without_machines(AppHome& home, std::optional<AppProcess>& app) {
  std::filesystem::create_directories(home.root() / "bin");
  std::filesystem::create_symlink(std::filesystem::path(TD_SOURCE_DIR) / "tests/fixtures/fake-machinectl",
                                  home.root() / "bin" / "machinectl");
  const char* path = std::getenv("PATH");
  app.emplace(home, std::vector<std::string>{},
              std::map<std::string, std::string>{
                  {"PATH", (home.root() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                  {"FAKE_MACHINECTL_MODE", "nobus"}},
              TD_APP_BINARY);
}

}  // namespace td::testing_support
