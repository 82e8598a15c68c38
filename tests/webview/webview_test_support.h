#pragma once

// A real web view with the frame bus on small pages served over loopback, and a way to run the
// evaluation coroutines while the test's thread turns the GTK main loop.

#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/loopback_test_support.h"
#include "shell/main_loop_test_support.h"
#include "shell/shell.h"
#include "support/loopback_responder.h"
#include "support/published_ports.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_setup.h"
#include "support/installed_frame_bus.h"

namespace td::test {


inline boost::asio::thread_pool& test_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

// Runs a coroutine on the pool while the main loop turns; its result.
template <class T>
T run_async(boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(test_pool(), std::move(task), boost::asio::use_future);
  EXPECT_TRUE(pump_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  return future.get();
}

// Any blocking call (an HTTP request to our own server) on a thread while the main loop turns.
template <class Fn>
auto run_blocking(Fn fn) {
  auto future = std::async(std::launch::async, std::move(fn));
  EXPECT_TRUE(pump_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  return future.get();
}

// Serves fixed pages on a free loopback port of both families; "{port}" in a page becomes the
// port. It stands in for a server of ours (the editor's front, most often): this process holds the
// port's names (net::own_loopback_name) while it lives.
class PageServer {
 public:
  explicit PageServer(std::map<std::string, std::string> pages)
      : pages_(std::move(pages)),
        server_([this](const std::string& request) { return answer(request); }, LoopbackResponder::Families::both),
        held_(server_.port(), true) {}
  std::uint16_t port() const { return server_.port(); }

 private:
  std::optional<std::string> answer(const std::string& request) const {
    auto page = pages_.find(LoopbackResponder::path_of(request));
    if (page == pages_.end()) return LoopbackResponder::answer(404, "text/html; charset=utf-8", "not found");
    std::string body = page->second;
    for (auto at = body.find("{port}"); at != std::string::npos; at = body.find("{port}")) {
      body.replace(at, 6, std::to_string(port()));
    }
    return LoopbackResponder::answer(200, "text/html; charset=utf-8", body);
  }

  std::map<std::string, std::string> pages_;
  LoopbackResponder server_;  // after the pages: it serves from them
  net::HeldLoopbackPort held_;
};

// The test shell's frame bus, with short clocks, so that frames of documents that went away stop
// being asked within seconds and a script's promise gets a second. A test that needs longer limits
// for a while sets them on this bus and puts the ones before back.
inline webview::FrameBusHost& frame_bus_host() {
  static auto* bus = [] {
    webview::FrameBusOptions options;
    options.settle = std::chrono::milliseconds(1000);
    options.live = std::chrono::milliseconds(3000);
    options.park_release = std::chrono::milliseconds(1000);
    options.tick = std::chrono::milliseconds(250);
    options.forget = std::chrono::milliseconds(6000);
    // Never destroyed: the shell's web views ride on it until the process ends.
    return new webview::FrameBusHost(options);
  }();
  return *bus;
}

// The test shell's bus as the program hands it out: its frames, told apart by the published ports.
inline webview::FrameBus host_frame_bus() {
  webview::FrameBus bus = frame_bus_host().evaluator();
  bus.ports = published_ports();
  return bus;
}

// The shell once per process, with the frame bus set-up on every web view and its evaluator. The
// first call decides the pages the shell serves (`assets`, or the program's own) and the frame bus
// its web views ride on: the test shell's own, or `bus` (the program's, for a test of its wiring).
// Either is put in the tests' frame-bus slot, where installed_frame_bus() reaches it.
inline bool start_shell(const shell::AssetTable* assets = nullptr, webview::FrameBusHost* bus = nullptr) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  test_dir();
  auto& shell = shell::Shell::instance();
  if (!shell.initialized()) {
    // The frames the tests' own evaluations reach: those of the bus the pages ride on.
    td::test::frame_bus_slot().install(bus ? bus->evaluator() : host_frame_bus());
    shell::ShellOptions options;
    options.data_dir = test_dir() / "webkit-data";
    options.cache_dir = test_dir() / "webkit-cache";
    options.assets = assets;
    // On a starved machine the display server can turn a connection away for a moment (its queue
    // of new clients is full): ask again for a while, and say why when it never answers.
    auto started = shell.init(options);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!started && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      started = shell.init(options);
    }
    if (!started) {
      fmt::print(stderr, "start_shell: {}\n", started.error());
      return false;
    }
    shell.add_plugin(webview::full_permissions_plugin(bus ? *bus : frame_bus_host(), base::system_clock()));
  }
  return true;
}

}  // namespace td::test
