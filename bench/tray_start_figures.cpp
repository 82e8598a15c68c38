// On demand (not a test): how long the running program takes from its start until its tray icon is
// registered with the desktop's StatusNotifierWatcher, as a ratio to the time until its control
// API first answers GET /health, in the same run. A private session bus carries our watcher
// stand-in. Usage: bench_tray_start [runs] (default 5), under a display (xvfb-run -a).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include "app/app_process.h"
#include "net/http_client.h"
#include "standins/status-notifier-watcher/watcher.h"

using Clock = std::chrono::steady_clock;
using td::testing_support::AppHome;
using td::testing_support::AppProcess;

namespace {

int announced_control_port(const AppHome& home) {
  const std::regex line(R"(\[control\] AI control API on http://127\.0\.0\.1:([0-9]+))");
  std::smatch match;
  const std::string log = td::testing_support::read_text(home.config() / "tessaren-desktop.log");
  return std::regex_search(log, match, line) ? std::stoi(match[1]) : 0;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  td::test::PrivateSessionBus bus;
  if (!bus.address()) {
    std::fprintf(stderr, "no dbus-daemon\n");
    return 2;
  }
  for (int run = 0; run < runs; ++run) {
    td::test::ServedStatusNotifierWatcher watcher(*bus.address());
    AppHome home;
    const auto start = Clock::now();
    AppProcess app(home, {}, {{"DBUS_SESSION_BUS_ADDRESS", *bus.address()}}, TD_APP_BINARY);
    std::optional<Clock::time_point> health;
    const auto deadline = start + std::chrono::seconds(60);
    while ((!health || !watcher.watcher().first_registration()) && Clock::now() < deadline) {
      if (!health) {
        if (const int port = announced_control_port(home)) {
          td::net::HttpRequest request;
          request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
          request.timeout = std::chrono::seconds(2);
          if (auto answer = td::net::fetch(request); answer && answer->status == 200) health = Clock::now();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto tray = watcher.watcher().first_registration();
    if (!health || !tray) {
      std::fprintf(stderr, "run %d: %s did not come within 60 s\n", run + 1, health ? "the tray" : "/health");
      return 1;
    }
    std::printf("run %d: start to tray registered %.0f ms, start to first /health %.0f ms, ratio %.2f\n", run + 1,
                ms(*tray - start), ms(*health - start), ms(*tray - start) / ms(*health - start));
    app.signal(SIGTERM);
    app.wait(std::chrono::seconds(20));
  }
  return 0;
}
