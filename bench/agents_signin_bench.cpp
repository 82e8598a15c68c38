// Codex's terminal sign-in through the harness's dispatcher, with the rig's codex stand-in inside
// the stand-in editor extension (every shell line run for real through its exec route): from
// POST /agents/login to the first GET /agents/login-url that offers the captured page, and one
// login-url poll of a running session (the oracle within its window) against one bare /exec of
// `true` in the same run. Medians in ms and the poll's ratio to the bare exec. A plain harness on
// the tests' stand-in fixture; run as root or with user namespaces.
//
//   bench_agents_signin [--gtest_filter=...]   (TD_BENCH_ROUNDS, default 10)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents_bench.h"
#include "agents/harness/bar_facts.h"
#include "agents/harness/catalog.h"
#include "agents/harness/dispatcher.h"
#include "agents/harness/host_app.h"
#include "agents/harness/oracle.h"
#include "agents/harness/signin_session.h"
#include "agents/harness/upkeep.h"
#include "base/tasks.h"
#include "core/workspace/exec/editor_exec.h"
#include "workspace/extension_standin.h"

namespace td::agents::harness {
namespace {

namespace fs = std::filesystem;
using bench::Clock;
using nlohmann::json;
using namespace std::chrono_literals;

using bench::median;
using bench::ms_since;
using bench::forget_everything;

// No window to bring back, and a watcher that ends soon after each start.
// The harness's memory the sign-in and the requests share; never freed, like the sign-in.
Memory& bench_memory() {
  static auto& memory = *new Memory{.telemetry = bench::bench_telemetry()};
  return memory;
}

const SignIn& brief_signin() {
  static const SignIn signin({.clock = base::system_clock(), .memory = bench_memory()},
                             {.watch_period = 200ms, .watch_limit = 1s});
  return signin;
}

json verb(const std::string& method, const std::string& target, const std::string& body = {}) {
  const auto q = target.find('?');
  net::Request request;
  request.method = method;
  request.target = target;
  if (!body.empty()) request.set_body(body);
  auto answer = boost::asio::co_spawn(base::task_executor(),
                                      handle(bench_memory(), brief_signin(), method, target.substr(0, q),
                                             q == std::string::npos ? "" : target.substr(q + 1), std::move(request), nullptr),
                                      boost::asio::use_future)
                    .get();
  return answer ? json::parse(answer->body, nullptr, false) : json();
}

class SignInBench : public workspace::testing::ExtensionClientTest {};

TEST_F(SignInBench, LoginToUrlAndAPollAgainstABareExec) {
  const fs::path home = env_.root() / "standin-0" / "home";
  fs::create_directories(home / ".local/bin");
  fs::create_symlink(fs::path(TD_SOURCE_DIR) / "tests/standins/agent-clis/codex", home / ".local/bin/codex");
  workspace::testing::write_file(home / ".bash_profile", "export PATH=\"$HOME/.local/bin:$PATH\"\n");
  start_on(0);
  const int rounds = std::getenv("TD_BENCH_ROUNDS") ? std::atoi(std::getenv("TD_BENCH_ROUNDS")) : 10;
  ASSERT_TRUE(workspace::container_exec("true", 45));
  std::vector<double> bare, to_url, poll;
  for (int i = 0; i < rounds; ++i) {
    forget_everything(bench_memory());
    auto start = Clock::now();
    ASSERT_EQ(verb("POST", "/agents/login", R"({"key":"codex"})")["started"], true);
    json polled = json::object();
    for (int tries = 0; tries < 400 && polled.value("url_source", "") != "browser-capture"; ++tries) {
      polled = verb("GET", "/agents/login-url?key=codex");
    }
    ASSERT_EQ(polled.value("url_source", ""), "browser-capture") << polled.dump();
    to_url.push_back(ms_since(start));

    start = Clock::now();
    ASSERT_TRUE(workspace::container_exec("true", 45));
    bare.push_back(ms_since(start));
    start = Clock::now();
    polled = verb("GET", "/agents/login-url?key=codex");
    poll.push_back(ms_since(start));
    ASSERT_EQ(polled.value("alive", false), true) << polled.dump();

    ASSERT_EQ(verb("POST", "/agents/login-stop", R"({"key":"codex"})")["stopped"], true);
    base::wait_for_spawned_tasks(20s);
  }
  const double u = median(to_url), b = median(bare), p = median(poll);
  std::printf("login to URL:    %.1f ms\nbare /exec true: %.1f ms\nlogin-url poll:  %.1f ms (%.1fx)\n", u, b, p, p / b);
}

}  // namespace
}  // namespace td::agents::harness
