// Load to first poll: how long a page with 30 iframes takes from the window's creation until
// every frame's agent has been heard on the frame bus, with every page script that rides on the
// bus installed and with the agent alone. A plain harness; needs a display (run under xvfb-run).
//
//   bench_page_scripts [rounds]

#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "shell/shell.h"
#include "webview/frame_bus.h"
#include "webview/frame_eval.h"

namespace {

constexpr int kIframes = 30;

template <class T>
T run(boost::asio::awaitable<T> task) {
  static boost::asio::thread_pool pool(2);
  auto future = boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future);
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
  return future.get();
}

// The page and its frames, each carrying the round's query so rounds never mix.
class Server {
 public:
  Server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        std::string body = "<!doctype html><p>child</p>";
        if (head.starts_with("GET /top.html?")) {
          const std::string query = head.substr(14, head.find(' ', 14) - 14);
          body = "<!doctype html><html><body><h1>bench</h1>";
          for (int i = 0; i < kIframes; ++i) body += fmt::format("<iframe src=\"/child.html?{}&i={}\"></iframe>", query, i);
          body += "</body></html>";
        }
        const std::string answer = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
            body.size(), body);
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Milliseconds from the window's creation until all 31 frames of the round answered.
double one_round(const Server& server, int round, td::webview::AttachScope scope) {
  auto& shell = td::shell::Shell::instance();
  const std::string token = fmt::format("r={}", round);
  const auto start = std::chrono::steady_clock::now();
  td::shell::WindowOptions options;
  options.label = fmt::format("bench-{}", round);
  options.url = "about:blank";
  auto window = shell.create_window(options);
  if (!window) return -1;
  td::webview::attach((*window)->web_view(), scope);
  (*window)->load_url(fmt::format("http://127.0.0.1:{}/top.html?{}", server.port(), token));
  const std::string probe = fmt::format("location.search.indexOf('{}') >= 0 ? 'y' : ''", token);
  const auto deadline = start + std::chrono::seconds(60);
  for (;;) {
    const auto answers = run(td::webview::frame_bus_eval_all(probe, {}, 1));
    if (std::ranges::count_if(answers, [](const auto& a) { return a.value == "y"; }) == kIframes + 1) break;
    if (std::chrono::steady_clock::now() > deadline) return -1;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  (*window)->destroy();
  return ms;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    std::fprintf(stderr, "bench_page_scripts needs a display (run it under xvfb-run)\n");
    return 1;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  char pattern[] = "/tmp/td-bench-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (!dir) return 1;
  ::setenv("TD_LOG_PATH", (std::filesystem::path(dir) / "bench.log").c_str(), 1);
  ::setenv("APPDATA", dir, 1);  // the port file the compose bridge reads stays in here
  td::webview::FrameBusTiming timing;
  timing.live = std::chrono::milliseconds(3000);
  timing.park_release = std::chrono::milliseconds(1000);
  timing.tick = std::chrono::milliseconds(250);
  // The frames of the last round's closed window stay listed for a while; a short grace keeps
  // them from padding every probe.
  timing.grace = std::chrono::milliseconds(20);
  td::webview::set_frame_bus_timing(timing);
  auto& shell = td::shell::Shell::instance();
  td::shell::ShellOptions options;
  options.data_dir = std::filesystem::path(dir) / "data";
  options.cache_dir = std::filesystem::path(dir) / "cache";
  if (!shell.init(options)) return 1;
  Server server;
  std::vector<double> all, agent;
  int round = 0;
  one_round(server, round++, td::webview::AttachScope::everything);  // warms the web process up
  for (int i = 0; i < rounds; ++i) {
    // Alternating, so that drift of the machine's load hits both alike.
    all.push_back(one_round(server, round++, td::webview::AttachScope::everything));
    agent.push_back(one_round(server, round++, td::webview::AttachScope::agent_only));
  }
  std::printf("load to first poll of %d frames, median of %d rounds:\n", kIframes + 1, rounds);
  std::printf("  every page script: %8.1f ms\n", median(all));
  std::printf("  the agent alone:   %8.1f ms\n", median(agent));
  std::filesystem::remove_all(dir);
  return 0;
}
