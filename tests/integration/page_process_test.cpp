// The running program's page processes: steered first in line for the out-of-memory killer, and a
// killed one brings the main window's page back (until it keeps dying).

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "net/http_client.h"
#include "support/requirement.h"

namespace {

using td::testing_support::AppHome;
using td::testing_support::AppProcess;
using td::testing_support::read_text;

std::string program_log(const AppHome& home) { return read_text(home.config() / "tessaren-desktop.log"); }

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Waits (a guard against a hang, not a measure) until the condition holds.
template <class Fn>
bool eventually(Fn done, std::chrono::seconds limit = std::chrono::seconds(90)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::vector<pid_t> page_processes_of(pid_t app) {
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(app) + "/task", error)) {
    std::istringstream ids(read_text(task.path() / "children"));
    for (pid_t pid; ids >> pid;) {
      if (trimmed(read_text("/proc/" + std::to_string(pid) + "/comm")) == "WebKitWebProces") pids.push_back(pid);
    }
  }
  return pids;
}

int control_port(const AppHome& home) {
  static const std::regex line(R"(\[control\] AI control API on http://127\.0\.0\.1:([0-9]+))");
  int port = 0;
  eventually([&] {
    std::smatch match;
    const std::string log = program_log(home);
    if (!std::regex_search(log, match, line)) return false;
    port = std::stoi(match[1]);
    return true;
  });
  return port;
}

nlohmann::json eval(const std::string& base, const std::string& js) {
  td::net::HttpRequest request;
  request.method = "POST";
  request.url = base + "/eval";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = nlohmann::json{{"js", js}}.dump();
  request.timeout = std::chrono::seconds(30);
  const auto response = td::net::fetch(request);
  if (!response) return nullptr;
  return nlohmann::json::parse(response->body, nullptr, false);
}

bool answers(const std::string& base, const std::string& js, const nlohmann::json& want) {
  return eventually([&] {
    const auto answer = eval(base, js);
    return answer.is_object() && answer.value("ok", false) && answer["value"] == want;
  });
}

TEST(PageProcesses, AreSteeredAndAKilledOneBringsTheMainPageBack) {
  if (std::getenv("DISPLAY") == nullptr) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
  AppHome home;
  // No user systemd and no workspace helper here: the scope call and the sweeps fail quickly.
  AppProcess app(home, {}, {{"TESSAREN_WSL_HELPER", "/bin/false"}}, TD_APP_BINARY);
  const int port = control_port(home);
  ASSERT_GT(port, 0) << program_log(home);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(eventually([&] { return program_log(home).find("[process-failed] watching webview 'td'") != std::string::npos; }));
  ASSERT_TRUE(answers(base, "1+1", 2)) << program_log(home);

  std::vector<pid_t> pages;
  ASSERT_TRUE(eventually([&] { return !(pages = page_processes_of(app.pid())).empty(); })) << "no page process";
  for (pid_t pid : pages) {
    EXPECT_TRUE(eventually([&] { return trimmed(read_text("/proc/" + std::to_string(pid) + "/oom_score_adj")) == "800"; }))
        << pid;
    // Each page process gets its own scope, or the first failure says so and stops the tries for
    // the run: a second page process alive at that moment is then never tried.
    EXPECT_TRUE(eventually([&] {
      const std::string log = program_log(home);
      return log.find("page process " + std::to_string(pid) + " in its own scope") != std::string::npos ||
             log.find("could not give page process " + std::to_string(pid) + " its own scope") != std::string::npos ||
             (log.find("its own scope (") != std::string::npos &&
              log.find("not trying again this run") != std::string::npos);
    })) << program_log(home);
  }

  for (int kill = 1; kill <= 4; ++kill) {
    const auto before = page_processes_of(app.pid());
    ASSERT_FALSE(before.empty());
    for (pid_t pid : before) ::kill(pid, SIGKILL);
    const std::string ended = "[process-failed] webview 'td': web process ended (crashed); page ";
    ASSERT_TRUE(eventually([&] { return count_of(program_log(home), ended) == std::size_t(kill); })) << program_log(home);
    if (kill == 4) break;
    ASSERT_TRUE(eventually([&] { return count_of(program_log(home), "[process-failed] reloaded webview 'td'") == std::size_t(kill); }));
    ASSERT_TRUE(answers(base, "1+1", 2)) << program_log(home);
  }
  const std::string log_after = program_log(home);
  EXPECT_NE(log_after.find("[orphans] the main window's web process ended (Crashed); recovering the page"), std::string::npos);
  EXPECT_TRUE(eventually([&] {
    return program_log(home).find("[orphans] main window page reloaded after its web process ended") != std::string::npos;
  }));
  // The fourth stop within 10 minutes is left alone, unless memory on this machine ran short at
  // that moment: a stop under low memory waits for memory instead of asking the limiter.
  EXPECT_TRUE(eventually([&] {
    const std::string log = program_log(home);
    return log.find("not reloading webview 'td' again: it stopped 3 times in 10 min") != std::string::npos ||
           log.find("[process-failed] memory is low: webview 'td' reloads when it is back") != std::string::npos;
  })) << read_text(home.root() / "output.txt");
}

}  // namespace
