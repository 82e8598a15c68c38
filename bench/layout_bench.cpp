// The editor layout API on the reverse proxy, over loopback only.
//
//   GET of a 40-tab layout: wrk (keep-alive) against our proxy's GET .../current and against nginx
//   serving the same JSON as a file, in the same run; requests per second, p99 and their ratio.
//   nginx runs as many workers as our run time has threads.
//   PUT to its record: the time from sending a PUT of that layout until its "workspace_updated"
//   record arrives on an open event stream, with 1 client and with 50 clients putting at once (each
//   on a keep-alive connection of its own); median and p99 of each, and the ratio of the medians.
//
// Usage: bench_layout [seconds per wrk run, default 10] [PUTs per client, default 2000 / clients]
// Needs nginx and wrk on PATH (scripts/setup.sh installs them); run an optimised build.
// TD_BENCH_THREADS sets the run time's threads, TD_BENCH_VERBOSE=1 prints wrk's whole output.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "nginx_wrk.h"
#include "proxy/server/proxy_server.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

const std::string kApi = "/api/workspaces/editor/user/workspace/current";

// Four panes of ten web view tabs each, as a page with many tabs publishes it.
json forty_tab_layout() {
  auto pane = [](int p) {
    json tabs = json::array();
    for (int t = 0; t < 10; ++t) {
      tabs.push_back({{"id", fmt::format("tab-{}-{}", p, t)},
                      {"panelType", "velk/webview"},
                      {"panelState", {{"displayName", fmt::format("Page {} of pane {}", t, p)},
                                      {"url", fmt::format("http://localhost:{}/app/index.html", 5170 + t)},
                                      {"displayIcon", "globe"}}}});
    }
    return json{{"type", "leaf"}, {"id", fmt::format("pane-{}", p)}, {"activeTabIndex", 0}, {"tabs", tabs}};
  };
  auto split = [](std::string id, json first, json second) {
    return json{{"type", "split"}, {"id", std::move(id)}, {"direction", "horizontal"}, {"ratio", 0.5},
                {"first", std::move(first)}, {"second", std::move(second)}};
  };
  return {{"focusedPanelId", "pane-0"},
          {"root", split("s0", split("s1", pane(0), pane(1)), split("s2", pane(2), pane(3)))}};
}

// One keep-alive connection to the proxy, a request at a time.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : port_(port), fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool send(const std::string& bytes) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Bytes as they come, at most `limit` of waiting; empty once the peer closed.
  std::string receive(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) return {};
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  // A PUT of the body and the answer's body (content-length framed).
  std::optional<std::string> put(const std::string& body) {
    if (!send(fmt::format("PUT {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                          "Content-Length: {}\r\n\r\n{}",
                          kApi, port_, body.size(), body))) {
      return std::nullopt;
    }
    std::string answer;
    for (;;) {
      const std::size_t head = answer.find("\r\n\r\n");
      if (head != std::string::npos) {
        const std::size_t at = answer.find("content-length: ");
        if (at == std::string::npos || at > head) return std::nullopt;
        const std::size_t length = std::stoul(answer.substr(at + 16));
        if (answer.size() >= head + 4 + length) return answer.substr(head + 4, length);
      }
      const std::string more = receive();
      if (more.empty()) return std::nullopt;
      answer += more;
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Ends both directions; a read waiting in another thread returns.
  void shut_down() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  std::uint16_t port_;
  int fd_;
};

// The event stream's "workspace_updated" records, each with the time it arrived.
class RecordClock {
 public:
  explicit RecordClock(std::uint16_t port) : stream_(port) {
    stream_.send(fmt::format("GET {}/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", kApi, port));
    reader_ = std::thread([this] { read(); });
  }
  ~RecordClock() {
    running_.store(false);
    stream_.shut_down();
    reader_.join();
  }
  // When the record of that revision arrived; none within the limit.
  std::optional<Clock::time_point> arrival(std::uint64_t rev, std::chrono::seconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return arrived_.contains(rev); })) return std::nullopt;
    const auto at = arrived_[rev];
    arrived_.erase(rev);
    return at;
  }

 private:
  void read() {
    std::string pending;
    for (;;) {
      const std::string more = stream_.receive(std::chrono::milliseconds(200));
      if (!running_.load()) return;
      const auto now = Clock::now();
      pending += more;
      for (std::size_t end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
        const std::string record = pending.substr(0, end);
        pending.erase(0, end + 2);
        const std::size_t data = record.rfind("data: ");
        if (data == std::string::npos) continue;
        const json value = json::parse(record.substr(data + 6), nullptr, false);
        if (!value.is_object() || value.value("type", "") != "workspace_updated") continue;
        std::lock_guard lock(mutex_);
        arrived_[value.value("rev", 0ull)] = now;
        changed_.notify_all();
      }
    }
  }
  Connection stream_;
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Clock::time_point> arrived_;
  std::thread reader_;
};

struct Latency {
  double median_us = 0;
  double p99_us = 0;
  std::size_t samples = 0;
  std::size_t lost = 0;
};

// `clients` clients putting `puts` times each at once, every PUT timed to its record.
Latency put_to_record(std::uint16_t port, RecordClock& records, int clients, int puts, const json& layout) {
  std::vector<std::future<std::pair<std::vector<double>, std::size_t>>> running;
  for (int c = 0; c < clients; ++c) {
    running.push_back(std::async(std::launch::async, [&, c] {
      std::vector<double> samples;
      std::size_t lost = 0;
      Connection connection(port);
      json body = layout;
      body["_client"] = fmt::format("bench-{}", c);
      const std::string text = body.dump();
      for (int i = 0; i < puts; ++i) {
        const auto start = Clock::now();
        const auto answer = connection.put(text);
        const json reply = json::parse(answer.value_or(""), nullptr, false);
        const auto at = reply.is_object() ? records.arrival(reply.value("rev", 0ull)) : std::nullopt;
        if (!at) {
          ++lost;
          continue;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(*at - start).count());
      }
      return std::pair(std::move(samples), lost);
    }));
  }
  std::vector<double> all;
  Latency figures;
  for (auto& one : running) {
    auto [samples, lost] = one.get();
    all.insert(all.end(), samples.begin(), samples.end());
    figures.lost += lost;
  }
  if (all.empty()) return figures;
  std::sort(all.begin(), all.end());
  figures.samples = all.size();
  figures.median_us = all[all.size() / 2];
  figures.p99_us = all[all.size() * 99 / 100];
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int total_puts = argc > 2 ? std::max(100, std::atoi(argv[2])) : 2000;
  const unsigned threads = td::bench::run_time_threads();
  const fs::path dir = td::bench::make_bench_dir("td-layout-bench");
  if (dir.empty()) return 2;
  fs::create_directories(dir / "appdata");
  ::setenv("APPDATA", (dir / "appdata").c_str(), 1);  // the debounced saves land here
  ::setenv("TD_LOG_PATH", (dir / "bench.log").c_str(), 1);

  asio::thread_pool runtime(threads);
  std::promise<std::uint16_t> bound;
  asio::co_spawn(runtime, td::proxy::start_proxy_server(0, [&](std::uint16_t p) { bound.set_value(p); }),
                 asio::detached);
  const std::uint16_t ours = bound.get_future().get();

  const json layout = forty_tab_layout();
  std::string answer;
  {
    Connection publish(ours);
    answer = publish.put(layout.dump()).value_or("");
    if (answer.find("\"ok\":true") == std::string::npos) {
      fmt::print(stderr, "publishing the layout failed: {}\n", answer);
      return 2;
    }
  }
  // nginx serves what our GET answers, byte for byte.
  {
    Connection read(ours);
    read.send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", kApi, ours));
    std::string bytes;
    for (std::string more = read.receive(); !more.empty(); more = read.receive()) bytes += more;
    std::ofstream(dir / "www/layout.json") << bytes.substr(bytes.find("\r\n\r\n") + 4);
  }
  ::chmod((dir / "www/layout.json").c_str(), 0644);
  const std::uint16_t files = td::bench::free_port();
  const std::string server = fmt::format(
      "  types {{ application/json json; }}\n  server {{\n    listen 127.0.0.1:{};\n    root {}/www;\n  }}\n", files,
      dir.string());
  auto nginx = td::bench::start_nginx(dir, td::bench::nginx_config(dir, threads, server));
  if (!nginx || !td::bench::wait_until_listening(files)) {
    fmt::print(stderr, "nginx did not start: {}\n", nginx ? "no listener" : nginx.error());
    return 2;
  }

  fmt::print("cores {}, run-time threads {}, nginx workers {}; layout {} bytes, 40 tabs; wrk -t4 -c32 -d{}s\n",
             std::thread::hardware_concurrency(), threads, threads, fs::file_size(dir / "www/layout.json"), seconds);
  td::bench::settle();
  const auto file = td::bench::run_wrk(fmt::format("http://127.0.0.1:{}/layout.json", files), seconds);
  td::bench::settle();
  const auto api = td::bench::run_wrk(fmt::format("http://127.0.0.1:{}{}", ours, kApi), seconds);
  if (!file || !api) return 1;
  fmt::print("GET of the layout   req/s      p99\n");
  fmt::print("  nginx file      {:9.0f}  {}{}\n", file->requests_per_second, file->p99, file->errors);
  fmt::print("  layout API      {:9.0f}  {}{}\n", api->requests_per_second, api->p99, api->errors);
  fmt::print("  ratio API/nginx: {:.2f}\n", api->requests_per_second / file->requests_per_second);

  RecordClock records(ours);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the stream is open
  fmt::print("PUT to its stream record: median / p99 in microseconds\n");
  std::vector<Latency> runs;
  for (int clients : {1, 50}) {
    const Latency figures = put_to_record(ours, records, clients, std::max(1, total_puts / clients), layout);
    if (figures.samples == 0) {
      fmt::print(stderr, "no record came back for {} clients\n", clients);
      return 1;
    }
    runs.push_back(figures);
    fmt::print("  {:>2} client(s)  {:9.1f} / {:9.1f}  ({} PUTs, {} without a record)\n", clients, figures.median_us,
               figures.p99_us, figures.samples, figures.lost);
  }
  fmt::print("  ratio of medians 50/1: {:.2f}\n", runs[1].median_us / runs[0].median_us);
  nginx->end_group();
  runtime.stop();
  runtime.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
