// Control requests whose handlers wait for the main thread hold none of the control server's
// threads meanwhile: with the main loop busy, two such requests wait while a third request is
// answered, and both are answered once the loop turns. The real control server on a free port;
// the test's own thread is the main thread, and its loop turns only when the test turns it.

#include <condition_variable>
#include <future>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "control/control_start.h"
#include "base/slot.h"
#include "control/dispatch.h"
#include "net/http_client.h"
#include "net/loopback_test_support.h"
#include "shell/main_loop_test_support.h"
#include "shell/main_thread.h"

namespace td::app {
namespace {

using namespace std::chrono_literals;

struct Arrivals {
  std::mutex mutex;
  std::condition_variable changed;
  int at_the_hop = 0;
};

Arrivals& arrivals() {
  static Arrivals value;
  return value;
}

// "/hop" answers from the main thread; anything else answers at once.
boost::asio::awaitable<control::DispatchResult> hopping_routes(std::string, std::string path, std::string,
                                                               net::Request, control::SharedApp,
                                                               control::RequestContext) {
  if (path != "/hop") co_return net::Response::text(200, "at once");
  {
    std::lock_guard lock(arrivals().mutex);
    ++arrivals().at_the_hop;
  }
  arrivals().changed.notify_all();
  auto on_main = [] { return std::string(shell::is_main_thread() ? "main" : "elsewhere"); };
  const std::string where = co_await shell::on_main_async(std::move(on_main));
  co_return net::Response::text(200, where);
}

std::expected<net::HttpResponse, std::string> get(std::uint16_t port, std::string_view path) {
  net::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  request.timeout = 60s;  // guards a hang only
  return net::fetch(request);
}

TEST(MainThreadHop, RequestsWaitingForABusyMainThreadLeaveTheServerThreadsFree) {
  shell::mark_main_thread();
  control::ControlStartOptions options;
  options.server.routes = {&hopping_routes};
  options.server.port = 0;
  options.server.discovery.candidates = {test::free_port()};
  options.server.recording_marker = test::test_dir() / "recording-active.json";
  auto server = control::start_control_server(nullptr, std::move(options));
  ASSERT_TRUE(server) << server.error();
  const auto port = (*server)->wait_bound();
  ASSERT_TRUE(port);

  // As many waiting requests as the server has threads.
  auto first = std::async(std::launch::async, [&] { return get(*port, "/hop"); });
  auto second = std::async(std::launch::async, [&] { return get(*port, "/hop"); });
  {
    std::unique_lock lock(arrivals().mutex);
    arrivals().changed.wait(lock, [] { return arrivals().at_the_hop == 2; });
  }

  const auto meanwhile = get(*port, "/other");
  // The loop turns before anything is checked, so that a failure cannot leave a server thread
  // waiting for it.
  auto done = [](const auto& future) { return future.wait_for(0s) == std::future_status::ready; };
  ASSERT_TRUE(test::pump_until([&] { return done(first) && done(second); }));
  ASSERT_TRUE(meanwhile) << meanwhile.error();
  EXPECT_EQ(meanwhile->body, "at once");
  for (auto* answer : {&first, &second}) {
    const auto response = answer->get();
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "main");
  }
}

}  // namespace
}  // namespace td::app
