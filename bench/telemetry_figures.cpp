// Telemetry's two figures, as ratios measured in one run:
//   - send per event on the calling thread, beside posting an empty task to the blocking pool;
//   - filing a whole problem report on the wiki stand-in, beside one upload of the same bytes.
// Run on demand: bench_telemetry (starts its own HTTPS wiki stand-in; needs python3 and openssl).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/tasks.h"
#include "cloud/session_files.h"
#include "telemetry/report/report.h"
#include "core/telemetry/telemetry.h"
#include "workspace/wiki_standin.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("td-telemetry-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "appdata");
  ::setenv("APPDATA", (root / "appdata").c_str(), 1);
  ::setenv("TD_LOG_PATH", (root / "bench.log").c_str(), 1);
  ::setenv("TESSAREN_WSL_HELPER", "/bin/true", 1);
  td::workspace::testing::WikiStandIn wiki(root / "wiki");
  ::setenv("TD_TEST_CA_BUNDLE", wiki.ca_file().c_str(), 1);
  wiki.put("/fleet/ping.status", "204");
  wiki.put("/api/v1/pages/velk/tessaren/attachments", R"({"url":"/files/a"})");
  wiki.put("/api/v1/pages/velk/tessaren/discussions", R"({"discussion":{"number":1}})");
  std::ofstream(td::base::dirs_path("fleet-url.txt")) << wiki.base_url() << "/fleet";
  std::ofstream(td::base::dirs_path("wiki.json")) << nlohmann::json{{"base", wiki.base_url()}}.dump();
  std::ofstream(td::cloud::session_file_path()) << "bench-session-token";

  constexpr int kEvents = 500;  // below the queue's bound
  auto start = Clock::now();
  for (int i = 0; i < kEvents; ++i) td::telemetry::send("bench", nlohmann::json{{"i", i}});
  const double send_s = seconds_since(start) / kEvents;
  start = Clock::now();
  for (int i = 0; i < kEvents; ++i) {
    std::promise<void> done;
    boost::asio::post(td::base::blocking_pool(), [&done] { done.set_value(); });
    done.get_future().wait();
  }
  const double post_s = seconds_since(start) / kEvents;
  std::printf("[figure] send per event %.1f us, empty task posted and run %.1f us: ratio %.1f\n", send_s * 1e6,
              post_s * 1e6, send_s / post_s);

  const std::string tail = td::telemetry::report::report_log_tail(307'200);
  const auto route = td::telemetry::report::report_wiki_route();
  start = Clock::now();
  (void)td::telemetry::report::report_upload(route, "bench-session-token", "tail.log", tail, "text/plain");
  const double upload_s = seconds_since(start);
  start = Clock::now();
  const auto filed = td::telemetry::report::file_problem_report(td::base::system_clock(), "bench", "", "setup", "", "bench", 1);
  const double report_s = seconds_since(start);
  std::printf("[figure] problem report %.3f s (%s), one upload of the log tail %.3f s: ratio %.1f\n", report_s,
              filed ? "filed" : filed.error().c_str(), upload_s, report_s / upload_s);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
