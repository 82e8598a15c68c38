#pragma once

// The engine's page scripts run in a real web view on small fixture pages: one window of the test
// process on a loopback page server whose port stands in for code-server's, so that the engine's
// own frame discovery finds the fixture's workbench and chat frames.

#include <cstddef>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/port_config.h"
#include "net/loopback_test_support.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_test_support.h"
#include "support/installed_frame_bus.h"

namespace td::test {

// The text of tests/fixtures/ai/<path>.
inline std::string ai_fixture(const std::string& path) {
  std::ifstream in(std::string(TD_SOURCE_DIR) + "/tests/fixtures/ai/" + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct FixturePageOptions {
  std::string label = "td";
  shell::Size inner_size{1200, 700};
  bool as_code_server = true;       // the server's port becomes code-server's
  bool close_control_port = false;  // nothing answers on the control port: the finder's last resort finds nothing
};

// The server and the window, kept for the suite that opened them (its tests share them).
struct FixturePages {
  PageServer* server = nullptr;
  std::shared_ptr<shell::Window>* window = nullptr;
  std::string root_url() const { return fmt::format("http://127.0.0.1:{}/", server->port()); }
};

// A suite's window goes when the suite ends: a program running every suite in one process would
// otherwise keep a web view per suite, and the next suite asking for the same label ("td") could
// not open its own.
class FixtureWindowsCloser : public ::testing::EmptyTestEventListener {
 public:
  static void keep(std::shared_ptr<shell::Window>* window) {
    static FixtureWindowsCloser* closer = [] {
      auto* made = new FixtureWindowsCloser();
      ::testing::UnitTest::GetInstance()->listeners().Append(made);  // gtest owns it
      return made;
    }();
    closer->opened_.push_back(window);
  }

  void OnTestSuiteEnd(const ::testing::TestSuite&) override {
    for (auto* window : opened_) {
      if (!*window) continue;
      const std::string label = (*window)->label();
      (*window)->destroy();
      window->reset();
      pump_until([&] { return shell::Shell::instance().window(label) == nullptr; });
    }
    opened_.clear();
  }

 private:
  std::vector<std::shared_ptr<shell::Window>*> opened_;
};

// Starts the shell, serves `pages` and opens a window on "/" until the suite ends; `window` stays
// null without a display.
inline FixturePages open_fixture_pages(std::map<std::string, std::string> pages, FixturePageOptions options = {}) {
  FixturePages opened;
  if (!start_shell()) return opened;
  opened.server = new PageServer(std::move(pages));
  if (options.as_code_server || options.close_control_port) {
    base::PortConfig ports = base::get_runtime_ports();
    if (options.as_code_server) ports.code_server = opened.server->port();
    if (options.close_control_port) ports.control = free_port();
    base::set_runtime_ports(ports);
  }
  shell::WindowOptions window;
  window.label = options.label;
  window.url = opened.root_url();
  window.inner_size = options.inner_size;
  auto created = shell::Shell::instance().create_window(window);
  if (created) {
    opened.window = new std::shared_ptr<shell::Window>(*created);
    FixtureWindowsCloser::keep(opened.window);
  }
  return opened;
}

// Pumps until `count` frames whose address `ours` accepts report their document complete (a web
// view's frame answers from about:blank until its page arrives).
inline bool wait_pages_loaded(const std::function<bool(const std::string&)>& ours, std::size_t count) {
  return pump_until([&] {
    std::size_t loaded = 0;
    for (const auto& answer : run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), "document.readyState", {}, 2))) {
      if (ours(answer.url) && answer.value == "complete") ++loaded;
    }
    return loaded == count;
  });
}

// Reloads the window's top document and pumps until `count` frames whose address `ours` accepts
// answer from documents loaded anew. A document's frame-bus context is its own, so the new ones are
// those whose context was not there before the reload; every one of ours must be there first, or
// one still loading would pass for new and then be replaced under the test.
inline bool reload_fixture_pages(const std::function<bool(const std::string&)>& ours, std::size_t count) {
  const auto everywhere = [](const char* script) { return run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), script, {}, 5)); };
  std::set<std::int64_t> before;
  const bool all_there = pump_until(
      [&] {
        before.clear();
        std::size_t loaded = 0;
        for (const auto& answer : everywhere("document.readyState")) {
          before.insert(answer.ctx);
          if (ours(answer.url) && answer.value == "complete") ++loaded;
        }
        return loaded == count;
      },
      std::chrono::seconds(30));
  if (!all_there) return false;
  everywhere("if (window === window.top) setTimeout(function () { location.reload(); }, 0); ''");
  return pump_until(
      [&] {
        std::size_t fresh = 0;
        for (const auto& answer : everywhere("document.readyState")) {
          if (ours(answer.url) && answer.value == "complete" && !before.contains(answer.ctx)) ++fresh;
        }
        return fresh == count;
      },
      std::chrono::seconds(30));
}

}  // namespace td::test
