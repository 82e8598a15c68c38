// What callers that send bodies to the proxy's web-view hosts ("<label>.wvp.localhost") can cost
// the program: the real proxy server and the real control server (with GET /auth-token) in this
// process, against a site that takes bodies and keeps none of them (bench/body_sink.py, a child
// process of its own).
//
//   bench_wvp_uploads [senders] [MiB] [sized|chunked]
//
// `senders` (default 20) callers at once each POST a body of `MiB` (default 200) MiB to a web-view
// host naming the site, as fast as the proxy takes it, with its length (sized, the default) or
// chunked; a caller stops sending once an answer has come. Meanwhile GET /auth-token of the
// control server is timed on fresh connections, one after another. Prints this process's peak
// resident memory before and during (VmHWM, reset through /proc/self/clear_refs first), how the
// callers were answered, the body bytes and requests that reached the site, and /auth-token's
// median and worst beside the senders and alone.
//
// The site is on loopback, which the web-view hosts never fetch from; the benchmark lets its port
// through the way the tests do.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/tasks.h"
#include "cloud/session_routes.h"
#include "control_bench.h"
#include "embed_bench.h"
#include "net/fetch_turns.h"
#include "net/http_client.h"
#include "private_appdata.h"
#include "proxy/outward/webview_hosts.h"
#include "proxy/server/proxy_server.h"

namespace {

using namespace td::bench;

// bench/body_sink.py on a port of its own, a child process until destroyed.
class BodySink {
 public:
  BodySink() {
    std::string pattern = (std::filesystem::temp_directory_path() / "td-sink-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::exit(1);
    dir_ = pattern;
    const std::string port_file = (dir_ / "port").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("python3", "python3", TD_SOURCE_DIR "/bench/body_sink.py", port_file.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 3000 && !std::filesystem::exists(port_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream(port_file) >> port_;
    if (port_ == 0) std::exit(1);
  }
  ~BodySink() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;
  std::uint16_t port() const { return port_; }
  // The body bytes it has taken and the requests that reached it, so far.
  std::pair<std::uint64_t, std::uint64_t> count() const {
    td::net::HttpRequest request;
    request.url = fmt::format("http://127.0.0.1:{}/count", port_);
    request.timeout = std::chrono::seconds(10);
    const auto answer = td::net::fetch(request);
    std::uint64_t taken = 0, began = 0;
    if (answer) std::sscanf(answer->body.c_str(), "%lu %lu", &taken, &began);
    return {taken, began};
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One POST of `bytes` to the host, sent until an answer comes; its status (0 for none).
Answer upload(std::uint16_t port, const std::string& host, std::uint64_t bytes, bool chunked) {
  Answer answer;
  const auto start = Clock::now();
  const int fd = connect_loopback(port);
  if (fd < 0) return answer;
  const std::string framing = chunked ? "Transfer-Encoding: chunked\r\n" : fmt::format("Content-Length: {}\r\n", bytes);
  bool sending = send_all(fd, fmt::format("POST /sink HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n"
                                          "Content-Type: application/octet-stream\r\n{}\r\n",
                                          host, framing));
  static const std::string piece(64 * 1024, 'u');
  std::uint64_t sent = 0;
  while (sending && sent < bytes) {
    pollfd answered{fd, POLLIN, 0};
    if (::poll(&answered, 1, 0) > 0) break;  // answered before the body's end
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), bytes - sent));
    const std::string_view data(piece.data(), n);
    sending = chunked ? send_all(fd, fmt::format("{:x}\r\n", n)) && send_all(fd, data) && send_all(fd, "\r\n")
                      : send_all(fd, data);
    if (sending) sent += n;
  }
  if (sending && sent == bytes && chunked) send_all(fd, "0\r\n\r\n");
  std::string head;
  char buffer[16 * 1024];
  for (;;) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 120'000) <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    if (head.size() < 16) head.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(n, 16)));
  }
  ::close(fd);
  if (head.size() >= 12 && head.starts_with("HTTP/1.1 ")) answer.status = std::stoi(head.substr(9, 3));
  answer.bytes = sent;
  answer.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  const int senders = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::uint64_t size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200) * 1024 * 1024;
  const bool chunked = argc > 3 && std::string_view(argv[3]) == "chunked";
  ::signal(SIGPIPE, SIG_IGN);

  PrivateAppdata appdata;
  BodySink sink;
  td::proxy::RouterOptions router{
      .caller_fetches = std::make_shared<td::net::CallerFetches>(
          td::base::system_clock(), td::net::CallerFetchLimits{.fixture_ports = {sink.port()}})};
  // GET /auth-token reads the session file on the blocking pool, as many routes do.
  td::cloud::install_session_routes();
  auto control = start_control();
  const std::uint16_t control_port = control->wait_bound().value_or(0);
  std::atomic<std::uint16_t> proxy_port{0};
  boost::asio::co_spawn(td::base::task_executor(),
                        td::proxy::start_proxy_server(0, [&](std::uint16_t p) { proxy_port = p; },
                                                      td::proxy::proxy_connection_threads(), router),
                        boost::asio::detached);
  for (int i = 0; i < 2000 && proxy_port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (control_port == 0 || proxy_port == 0) return 1;
  const std::uint16_t proxy = proxy_port;
  const std::string host =
      td::proxy::wvp_label(fmt::format("http://127.0.0.1:{}", sink.port())) + fmt::format(".wvp.localhost:{}", proxy);

  // A first upload, so that what every fetch sets up once (libcurl, the pools) is in the baseline.
  fmt::print("warm-up: {}\n", statuses({upload(proxy, host, 1024, false)}));
  time_get("alone", control_port, "/auth-token");
  const auto [taken_before, began_before] = sink.count();
  {
    std::ofstream("/proc/self/clear_refs") << "5";
  }
  const long before = status_kib("VmHWM:");
  const auto started = Clock::now();
  std::vector<Answer> answers(static_cast<std::size_t>(senders));
  std::vector<double> token_ms;
  {
    std::atomic<int> running{senders};
    std::vector<std::jthread> threads;
    for (auto& answer : answers) {
      threads.emplace_back([&answer, &running, proxy, &host, size, chunked] {
        answer = upload(proxy, host, size, chunked);
        --running;
      });
    }
    while (running > 0) {
      const auto asked = Clock::now();
      if (get(control_port, "127.0.0.1", "/auth-token").status != 0) {
        token_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const long peak = status_kib("VmHWM:");
  const auto [taken_after, began_after] = sink.count();
  std::uint64_t sent = 0;
  for (const Answer& a : answers) sent += a.bytes;
  fmt::print("{} senders x {} MiB ({}) to a web-view host: peak resident {:.0f} MiB before, {:.0f} MiB during "
             "(+{:.0f} MiB); answers {}; {:.0f} MiB sent, {:.0f} MiB and {} requests reached the site, in {:.1f} s\n",
             senders, size / (1024 * 1024), chunked ? "chunked" : "sized", mib(before), mib(peak), mib(peak - before),
             statuses(answers), static_cast<double>(sent) / (1024.0 * 1024.0),
             static_cast<double>(taken_after - taken_before) / (1024.0 * 1024.0), began_after - began_before, seconds);
  std::sort(token_ms.begin(), token_ms.end());
  if (token_ms.empty()) {
    fmt::print("GET /auth-token beside them: no answer\n");
  } else {
    fmt::print("GET /auth-token beside them: median {:.1f} ms, worst {:.1f} ms ({} answers)\n",
               token_ms[token_ms.size() / 2], token_ms.back(), token_ms.size());
  }
  return 0;
}
