// What callers of GET /webview-proxy can cost the program: the real control server with this
// build's route table and the web-view routes, in this process, against the embedding tests'
// page server (tests/fixtures/control_ui/embed_server.py, a child process of its own).
//
//   bench_webview_proxy [clients] [MiB] [hanging]
//
// 1. `clients` (default 40) callers at once ask the proxy for a page of `MiB` (default 30) MiB and
//    read it to its end through a 64 KiB buffer; prints this process's peak resident memory
//    before and during (VmHWM, reset through /proc/self/clear_refs first) and how the callers
//    were answered.
// 2. `hanging` (default 20) callers ask the proxy for a page that never answers, and beside them
//    GET /auth-token is timed on fresh connections: median and worst of 20, before and beside.
//
// The page server is on loopback, which the program never fetches from; the benchmark lets its
// port through the way the embedding tests do.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cloud/session_routes.h"
#include "control_ui/ui_routes.h"
#include "control_bench.h"
#include "embed_bench.h"
#include "private_appdata.h"
#include "support/free_port.h"
#if __has_include("net/fetch_turns.h")
#include "net/fetch_turns.h"
#define TD_BENCH_FETCH_LIMITS 1
#elif __has_include("control_ui/embed_fetch.h")
#include "control/ui/embed_fetch.h"
#define TD_BENCH_FETCH_SETTINGS 1
#endif

namespace {

using namespace td::bench;

std::vector<Answer> at_once(int callers, std::uint16_t port, const std::string& target) {
  std::vector<Answer> answers(static_cast<std::size_t>(callers));
  std::vector<std::thread> threads;
  for (auto& answer : answers) threads.emplace_back([&answer, port, target] { answer = get(port, "127.0.0.1", target); });
  for (auto& thread : threads) thread.join();
  return answers;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 40;
  const int size_mib = argc > 2 ? std::atoi(argv[2]) : 30;
  const int hanging = argc > 3 ? std::atoi(argv[3]) : 20;
  td::bench::PrivateAppdata appdata;
  EmbedServer pages(td::testing_support::free_port());

#if defined(TD_BENCH_FETCH_LIMITS)
  // Never destroyed: a route's fetch may still run while the process ends.
  td::control::ui::install_embed_routes(
      *new td::control::ui::EmbedRoutes{
          *new td::net::CallerFetches(td::base::system_clock(), {.fixture_ports = {pages.port()}})});
#else
  td::control::ui::install_embed_routes();
#endif
  // GET /auth-token reads the session file on the blocking pool, as many routes do.
  td::cloud::install_session_routes();
#if defined(TD_BENCH_FETCH_LIMITS)
#elif defined(TD_BENCH_FETCH_SETTINGS)
  td::control::ui::EmbedFetchSettings settings = *td::control::ui::embed_fetch_settings().get();
  settings.fixture_ports = {pages.port()};
  td::control::ui::embed_fetch_settings().install(std::move(settings));
#endif
  auto server = td::bench::start_control();
  const std::uint16_t port = server->wait_bound().value_or(0);
  if (port == 0) return 1;

  // A first fetch, so that what every fetch sets up once (libcurl, the pools) is in the baseline.
  get(port, "127.0.0.1", "/webview-proxy?url=" + pages.url("/page%3Fbody%3Dx"));
  {
    std::ofstream("/proc/self/clear_refs") << "5";
  }
  const long before = status_kib("VmHWM:");
  const auto started = Clock::now();
  const auto answers = at_once(clients, port, "/webview-proxy?url=" + pages.url(fmt::format("/huge%3Fmb%3D{}", size_mib)));
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const long peak = status_kib("VmHWM:");
  std::uint64_t bytes = 0;
  for (const Answer& a : answers) bytes += a.bytes;
  fmt::print("{} callers x {} MiB: peak resident {:.0f} MiB before, {:.0f} MiB during (+{:.0f} MiB); answers {}; "
             "{:.0f} MiB passed on in {:.1f} s\n",
             clients, size_mib, mib(before), mib(peak), mib(peak - before), statuses(answers),
             static_cast<double>(bytes) / (1024.0 * 1024.0), seconds);

  time_get("alone", port, "/auth-token");
  std::vector<Answer> hung(static_cast<std::size_t>(hanging));
  std::vector<std::thread> threads;
  for (auto& answer : hung) {
    threads.emplace_back([&answer, port, &pages] { answer = get(port, "127.0.0.1", "/webview-proxy?url=" + pages.url("/hang")); });
  }
  // Every hanging caller has been taken in.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  time_get(fmt::format("beside {} hanging fetches", hanging), port, "/auth-token");
  get(pages.port(), "127.0.0.1", "/release");
  for (auto& thread : threads) thread.join();
  fmt::print("hanging callers' answers: {}\n", statuses(hung));
  return 0;
}
