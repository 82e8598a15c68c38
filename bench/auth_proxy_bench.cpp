// The pages' door to the cloud API beside a plain libcurl GET of the same address: GET /user
// against the cloud stand-in on loopback, with a saved session. The ratio of the two is the cost of
// the proxy's own work (reading the session file, the cookie, the answer's cookies, the profile
// cache). Run: bench_auth_proxy (python3 must be on PATH).

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "cloud/auth_proxy.h"
#include "cloud/cloud_service.h"
#include "net/http_client.h"
#include "support/fake_cloud.h"
#include "support/test_telemetry.h"

namespace {

struct Setup {
  std::filesystem::path root;
  std::optional<td::test::FakeCloud> cloud;
  Setup() {
    char tmpl[] = "/tmp/td-auth-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    ::setenv("APPDATA", root.c_str(), 1);
    ::setenv("TD_LOG_PATH", (root / "td.log").c_str(), 1);
    std::filesystem::create_directories(root / "tessaren-desktop");
    std::ofstream(root / "tessaren-desktop" / "tessaren-session.txt") << "S1";
    cloud.emplace(root);
    cloud->hook("session", {{"token", "S1"}});
    td::cloud::set_cloud_settings(td::cloud::CloudSettings{cloud->base_url(), cloud->base_url(), true});
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void AuthProxyGetUser(benchmark::State& state) {
  setup();
  // A new identity is reported on a test's sender, as the program's on its own.
  td::cloud::OfflineLog offline_log;
  const td::cloud::AuthProxyOptions options{.events = td::telemetry::program_cascade_recorder(td::test::test_telemetry()),
                                            .offline_log = offline_log};
  for (auto _ : state) {
    auto answer = td::cloud::auth_proxy("/user", "GET", nullptr, options);
    if (!answer || (*answer)["ok"] != true) state.SkipWithError("no answer");
  }
}
BENCHMARK(AuthProxyGetUser)->Unit(benchmark::kMicrosecond);

void DirectCurlGetUser(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    td::net::HttpRequest request;
    request.url = s.cloud->base_url() + "/user";
    request.headers.add("Cookie", "session_token=S1");
    auto answer = td::net::fetch(request);
    if (!answer || answer->status != 200) state.SkipWithError("no answer");
  }
}
BENCHMARK(DirectCurlGetUser)->Unit(benchmark::kMicrosecond);

}  // namespace
