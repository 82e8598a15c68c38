// GET /agents/catalog through the harness's dispatcher with the five agents' CLIs answered by the
// rig's stand-ins inside the stand-in editor extension (every shell line run for real through its
// exec route): cold (every memory of the harness emptied before each call) and warm (within the
// oracle's 5 s window, the account e-mails remembered), against one bare /exec of `true` in the
// same run. Medians in ms and the ratios to the bare exec. A plain harness built on the tests'
// stand-in fixture; run as root or with user namespaces.
//
//   bench_agents_catalog [--gtest_filter=...]   (TD_BENCH_ROUNDS, default 15)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents_bench.h"
#include "agents/harness/bar_facts.h"
#include "agents/harness/catalog.h"
#include "agents/harness/dispatcher.h"
#include "agents/harness/host_app.h"
#include "agents/harness/oracle.h"
#include "agents/harness/signin_session.h"
#include "agents/harness/upkeep.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "core/workspace/exec/editor_exec.h"
#include "workspace/extension_standin.h"

namespace td::agents::harness {
namespace {

namespace fs = std::filesystem;
using bench::Clock;
using namespace std::chrono_literals;

using bench::median;
using bench::ms_since;
using bench::forget_everything;

class CatalogBench : public workspace::testing::ExtensionClientTest {};

TEST_F(CatalogBench, CatalogColdAndWarmAgainstABareExec) {
  const fs::path home = env_.root() / "standin-0" / "home";
  fs::create_directories(home / ".local/bin");
  for (const char* tool : {"claude", "codex", "agy", "kimi"}) {
    fs::create_symlink(fs::path(TD_SOURCE_DIR) / "tests/standins/agent-clis" / tool, home / ".local/bin" / tool);
  }
  workspace::testing::write_file(home / ".bash_profile", "export PATH=\"$HOME/.local/bin:$PATH\"\n");
  start_on(0);
  const int rounds = std::getenv("TD_BENCH_ROUNDS") ? std::atoi(std::getenv("TD_BENCH_ROUNDS")) : 15;
  // The program's sign-in starter: the catalog starts none, but the dispatcher is handed one.
  Memory memory{.telemetry = bench::bench_telemetry()};
  const SignIn signin({.clock = base::system_clock(), .memory = memory});
  const auto catalog_once = [&memory, &signin] {
    net::Request request;
    request.method = "GET";
    request.target = "/agents/catalog";
    auto answer = boost::asio::co_spawn(base::task_executor(),
                                        handle(memory, signin, "GET", "/agents/catalog", "", request, nullptr),
                                        boost::asio::use_future)
                      .get();
    return answer && answer->body.find("\"ok\":true") != std::string::npos;
  };
  ASSERT_TRUE(workspace::container_exec("true", 45));
  std::vector<double> bare, cold, warm;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    ASSERT_TRUE(workspace::container_exec("true", 45));
    bare.push_back(ms_since(start));
    forget_everything(memory);
    start = Clock::now();
    ASSERT_TRUE(catalog_once());
    cold.push_back(ms_since(start));
    start = Clock::now();
    ASSERT_TRUE(catalog_once());
    warm.push_back(ms_since(start));
    base::wait_for_spawned_tasks(20s);
  }
  const double b = median(bare), c = median(cold), w = median(warm);
  std::printf("bare /exec true: %.1f ms\ncatalog cold:    %.1f ms (%.1fx)\ncatalog warm:    %.1f ms (%.1fx)\n", b, c,
              c / b, w, w / b);
}

}  // namespace
}  // namespace td::agents::harness
