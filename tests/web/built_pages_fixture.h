#pragma once

// The page build as the program serves it, in a real WebKitGTK web view under the app scheme:
// a loopback server standing in for the control API, the native commands answered by the test,
// and helpers to open a page, evaluate script in it and wait for its state. Needs a display.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <glib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <expected>
#include <functional>
#include <map>
#include <tuple>
#include <utility>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/main_loop_test_support.h"
#include "shell/origins.h"
#include "shell/shell.h"
#include "support/requirement.h"
#include "web/loopback_http.h"

namespace td::shell::web_test {

using nlohmann::json;

using td::test::pump_until;

// A loopback HTTP server standing in for the control API and the editor: it records each
// request's line and Origin, answers CORS pre-flights for the origin that asks, a small page to
// GET /editor, the body a test set for a request line's start (HTML for ".html" paths, else JSON),
// and {"ok":true} to the rest.
class LoopbackServer {
 public:
  struct Request {
    std::string line;
    std::string origin;
    std::string body;
  };

  LoopbackServer() {
    fd_ = listen_on_loopback(port_);
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // Answers requests whose line starts with `line_start` ("GET /system/nonce") with this JSON and
  // status.
  void set_answer(const std::string& line_start, const std::string& body, int status = 200) {
    std::lock_guard lock(mutex_);
    answers_[line_start] = {status, body};
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // One connection at a time: a connection the web view opened ahead and never used must not
      // hold up the ones behind it.
      const timeval idle{3, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
      if (auto request = read_request(client)) answer(client, request->head, std::move(request->body));
      ::close(client);
    }
  }

  void answer(int client, const std::string& head, std::string body_in) {
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::string origin = header_of(head, "origin");
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({line, origin, std::move(body_in)});
    }
    std::string cors;
    if (!origin.empty()) {
      cors = "Access-Control-Allow-Origin: " + origin + "\r\nAccess-Control-Allow-Headers: content-type\r\n" +
             "Access-Control-Allow-Methods: GET, POST\r\n";
    }
    std::string type = "application/json";
    std::string body = R"({"ok":true})";
    int code = 200;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [start, answer] : answers_) {
        if (line.starts_with(start)) std::tie(code, body) = answer;
      }
    }
    // Pages the test serves (".html" paths) go out as HTML, pictures (".png") as PNG.
    if (const auto path = line.substr(0, line.find_first_of("? ", 4)); path.ends_with(".html")) type = "text/html";
    else if (path.ends_with(".png")) type = "image/png";
    // The editor extension's streamed exec answers server-sent events.
    if (line.starts_with("POST /exec/stream")) type = "text/event-stream";
    if (line.starts_with("GET /editor")) {
      type = "text/html";
      body = "<!doctype html><title>editor</title><p>editor</p>";
    }
    std::string status = line.starts_with("OPTIONS") ? "204 No Content"
                         : code == 200                ? "200 OK"
                                                      : std::to_string(code) + " Status";
    if (status.starts_with("204")) body.clear();
    const std::string response = "HTTP/1.1 " + status + "\r\n" + cors + "Content-Type: " + type +
                                 "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body;
    ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::map<std::string, std::pair<int, std::string>> answers_;
};

// The tests' windows share one display, where the newest window under the pointer takes the
// focus: the page would see its window lose focus whenever another test opens one, and its menus
// (which close when the window loses focus) would close under the test. Only the focus losses the
// display makes are kept from the page's window listeners; a blur event a test dispatches still
// reaches them.
constexpr const char* kNoFocusLossFromOtherWindows = R"JS(window.addEventListener('blur', (e) => {
  if (e.isTrusted && e.target === window) e.stopImmediatePropagation();
});)JS";

// The state of a page as the checks read it.
constexpr const char* kPageState = R"JS(JSON.stringify({
  booted: window.__tdBooted === true,
  href: location.href,
  title: document.title,
  text: document.body.innerText.trim(),
  scheme: document.documentElement.getAttribute('data-scheme'),
  build: window.__tdBuildVersion,
  secure: window.isSecureContext,
  bridge: typeof window.__TD_BRIDGE__,
  storage: (localStorage.setItem('td-probe', 'l'), sessionStorage.setItem('td-probe', 's'),
            localStorage.getItem('td-probe') + sessionStorage.getItem('td-probe')),
  backgrounds: [getComputedStyle(document.documentElement).backgroundColor,
                getComputedStyle(document.body).backgroundColor],
  modules: document.querySelectorAll('link[rel=modulepreload]').length
}))JS";

class BuiltPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
      TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
    }
    auto& shell = Shell::instance();
    if (!shell.initialized()) {
      static const std::filesystem::path* data = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "td-web-XXXXXX").string();
        auto* made = new std::filesystem::path(::mkdtemp(pattern.data()));
        // The web views' data and caches, one folder per test process: removed when it ends, or
        // every run would leave a few hundred in the shared temporary folder.
        static const pid_t owner = ::getpid();
        std::atexit([] {
          if (::getpid() != owner) return;
          std::error_code ignored;
          std::filesystem::remove_all(*data, ignored);
        });
        return made;
      }();
      ShellOptions options;  // the embedded table of web/build
      options.data_dir = *data / "EBWebView";
      options.cache_dir = *data / "WebKitCache";
      ASSERT_TRUE(shell.init(options));
    }
    shell.set_capability_check([this](const InvokeCall& call) {
      if (call.command == "log_frontend_error") ++log_attempts;
      return !(refuse_logs && call.command == "log_frontend_error");
    });
    scripted["auth_proxy"] = [](const json&) -> Scripted {
      return json{{"ok", true}, {"status", 200}, {"expired", false},
                  {"data", {{"id", "u1"}, {"name", "Ada"}, {"email", "ada@example.com"}}}};
    };
    scripted["get_setup_state"] = [](const json&) -> Scripted { return "complete"; };
    shell.set_invoke_handler([this](InvokeCall call, InvokeResponder reply) {
      invoked.push_back(call.command);
      if (auto it = scripted.find(call.command); it != scripted.end()) {
        auto answer = it->second(call.args);
        return answer ? reply.resolve(*answer) : reply.reject(answer.error());
      }
      if (call.command == "get_ports") {
        ++get_ports_calls;
        return reply.resolve({{"code_server", server.port()},
                              {"proxy", server.port()},
                              {"control", server.port()},
                              {"cdp", 1},
                              {"hostname", "tessaren.localhost"}});
      }
      if (call.command == "log_frontend_error") {
        reports.push_back(call.args.value("error", ""));
        return reply.resolve(nullptr);
      }
      if (call.command == "probe_done") {
        done = true;
        return reply.resolve(nullptr);
      }
      reply.reject(no_such_command_error(call.command));
    });
  }

  void TearDown() override {
    WebKitWebContext* context = nullptr;
    for (const auto& label : Shell::instance().window_labels()) {
      auto window = Shell::instance().window(label);
      if (!context && window->has_web_view()) context = webkit_web_view_get_context(window->web_view());
      window->destroy();
    }
    // The web views' data lives as long as the test process: what one test's page stored (the
    // dock's list address on a server that is gone, the rail's state, cookies, caches) would greet
    // the next test of a run of the whole program, which ctest's one test per process never shows.
    if (context) {
      bool cleared = false;
      webkit_website_data_manager_clear(
          webkit_web_context_get_website_data_manager(context), WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
          [](GObject* manager, GAsyncResult* result, gpointer done) {
            (void)webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, nullptr);
            *static_cast<bool*>(done) = true;
          },
          &cleared);
      EXPECT_TRUE(pump_until([&] { return cleared; })) << "the web views' data was not cleared";
    }
  }

  std::shared_ptr<Window> open(const std::string& path) {
    WindowOptions options;
    options.label = "td";
    options.url = app_url(path);
    options.init_script = kNoFocusLossFromOtherWindows;
    auto window = Shell::instance().create_window(options);
    EXPECT_TRUE(window) << (window ? "" : window.error());
    return window ? *window : nullptr;
  }

  std::optional<json> eval(Window& window, const std::string& script) {
    std::optional<EvalResult> result;
    window.eval(script, [&](EvalResult r) { result = std::move(r); });
    if (!pump_until([&] { return result.has_value(); }) || !*result) return std::nullopt;
    return **result;
  }

  // The page's state once the root layout has run (and, when given, the address is `href`).
  json page_state(Window& window, const std::string& href = "") {
    json state;
    const bool ok = pump_until([&] {
      auto text = eval(window, kPageState);
      if (!text || !text->is_string()) return false;
      state = json::parse(text->get<std::string>(), nullptr, false);
      return state.is_object() && state["booted"] == true && (href.empty() || state["href"] == href);
    });
    EXPECT_TRUE(ok) << "the page never booted; last state: " << state.dump();
    return state;
  }

  // Runs a script, then waits until the page says it is done (after everything it queued).
  void run_until_done(Window& window, const std::string& script) {
    done = false;
    ASSERT_TRUE(eval(window, script + "; setTimeout(() => window.__TD_BRIDGE__.invoke('probe_done'), 0); 1"));
    ASSERT_TRUE(pump_until([&] { return done; }));
  }

  // Waits `ms` by the page's own clock (after everything the page queued before). When the page's
  // timer never reports, says what the page looked like then: whether it still answers, its
  // address, and a refused report call.
  void page_clock(Window& window, int ms) {
    done = false;
    ASSERT_TRUE(eval(window, "window.__tdProbeError = ''; setTimeout(() => window.__TD_BRIDGE__.invoke('probe_done')"
                             ".catch((e) => { window.__tdProbeError = String(e && e.message || e); }), " +
                                 std::to_string(ms) + "); 1"));
    if (pump_until([&] { return done; })) return;
    const auto seen = eval(window,
                           "JSON.stringify({href: location.href, ready: document.readyState, bridge: typeof "
                           "window.__TD_BRIDGE__, error: window.__tdProbeError, visible: document.visibilityState})");
    std::string last;
    for (auto it = invoked.size() > 8 ? invoked.end() - 8 : invoked.begin(); it != invoked.end(); ++it) last += " " + *it;
    FAIL() << "the page's " << ms << " ms timer never reported; the page then: "
           << (seen ? seen->dump() : std::string("no answer")) << "; its last commands:" << last;
  }

  // Answers of the native commands the pages call, by name (a test may change them).
  using Scripted = std::expected<json, std::string>;
  std::map<std::string, std::function<Scripted(const json&)>> scripted;
  std::vector<std::string> invoked;
  LoopbackServer server;
  std::vector<std::string> reports;
  int log_attempts = 0;
  int get_ports_calls = 0;
  bool refuse_logs = false;
  bool done = false;
};

}  // namespace td::shell::web_test
