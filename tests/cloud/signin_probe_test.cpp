// The sign-in callback probe: the listener's command runs here in place of the workspace (both
// share 127.0.0.1), so the fetch meets a real listener.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/appdata_fixture.h"
#include "base/base64.h"
#include "base/slot.h"
#include "cloud/signin_probe.h"
#include "core/workspace/exec/editor_exec.h"

namespace td::cloud {
namespace {

std::string run_here(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(("bash -c " + std::string("'") +
                            std::regex_replace(command, std::regex("'"), "'\\''") + "'").c_str(),
                           "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// The listener's arguments, {port, token}, as its command carries them (one base64 word after
// "python3 -"); null when the command has none.
nlohmann::json listener_args(const std::string& command) {
  std::smatch word;
  if (!std::regex_search(command, word, std::regex("python3 - ([A-Za-z0-9+/=]+)"))) return nullptr;
  const auto text = base::base64_decode(word[1].str());
  if (!text) return nullptr;
  auto args = nlohmann::json::parse(*text, nullptr, false);
  return args.is_object() && args["port"].is_number_integer() && args["token"].is_string() ? args : nullptr;
}

// The command with other arguments for its listener.
std::string with_listener_args(const std::string& command, const nlohmann::json& args) {
  return std::regex_replace(command, std::regex("python3 - [A-Za-z0-9+/=]+"), "python3 - " + base::base64_encode(args.dump()));
}

// Whether a fresh socket on 127.0.0.1:port can do it: connect (something listens) or bind (this
// process could listen there now).
template <class Call>
bool loopback_socket_can(int port, Call call) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool done = call(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return done;
}
bool listening(int port) { return loopback_socket_can(port, ::connect); }
bool bindable(int port) { return loopback_socket_can(port, ::bind); }

// Runs the listener's command here and, as a workspace under no load would, answers once its
// listener listens: on a machine loaded by a parallel test run python can take longer to start
// than all of the probe's tries together, and even longer than the listener's 20 s of life, so
// here it lives long enough to be met.
//
// The probe's random port lies in this machine's ephemeral range, where another test's outgoing
// connection can hold it; a workspace would not share that port. Then, as for a listener that does
// not start, nothing is answered (no verdict), and the test probes again.
std::string start_listener_here(const std::string& command) {
  const nlohmann::json args = listener_args(command);
  const int port = args.is_object() ? args["port"].get<int>() : 0;
  if (port != 0 && !bindable(port)) return "";
  std::string out = run_here(std::regex_replace(command, std::regex("timeout 20 "), "timeout 150 "));
  if (port != 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!listening(port) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!listening(port)) return "";
  }
  return out;
}

// Serves what the listener's command would serve (the token, to every request on its port) from
// this process, for the tests whose point is not the listener program: no python start to wait
// for on a loaded machine.
class TokenListener {
 public:
  TokenListener(int port, std::string token) : token_(std::move(token)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0;
    if (listening_) thread_ = std::thread([this] { serve(); });
  }
  ~TokenListener() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool listening() const { return listening_; }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buffer[1024];
      (void)::recv(c, buffer, sizeof buffer, 0);
      const std::string answer = "HTTP/1.0 200 OK\r\n\r\n" + token_;
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::string token_;
  int fd_ = -1;
  bool listening_ = false;
  std::thread thread_;
};

// The machine's clock moved on by what the test says; its waits take their real time, so that the
// listener in the workspace has its time to start between the fetches.
struct LaterClock final : base::Clock {
  base::Duration later{};
  base::TimePoint now() const override { return base::system_clock().now() + later; }
  base::WallTime wall_now() const override {
    return base::system_clock().wall_now() + std::chrono::duration_cast<base::WallTime::duration>(later);
  }
  boost::asio::awaitable<void> sleep_for(base::Duration duration) override {
    return base::system_clock().sleep_for(duration);
  }
  bool block_for(base::Duration duration, std::stop_token stop) override {
    return base::system_clock().block_for(duration, std::move(stop));
  }
};

class SigninProbe : public td::test::AppDataTest {
 protected:
  // What the workspace does with the command; the commands it was given.
  std::function<workspace::RouteResult(const std::string&)> workspace = [](const std::string& command) {
    return workspace::RouteResult::output(start_listener_here(command));
  };
  std::atomic<int> commands{0};
  // A workspace whose listener is served from this process.
  std::vector<std::unique_ptr<TokenListener>> listeners_;
  std::function<workspace::RouteResult(const std::string&)> serve_here = [this](const std::string& command) {
    const nlohmann::json args = listener_args(command);
    if (args.is_null() || !args["token"].get<std::string>().starts_with("velk-signin-probe-")) {
      return workspace::RouteResult::output("");
    }
    listeners_.push_back(std::make_unique<TokenListener>(args["port"].get<int>(), args["token"].get<std::string>()));
    return workspace::RouteResult::output(listeners_.back()->listening() ? "started\n" : "");
  };
  // Probes with serve_here. The probe's random port lies in this machine's ephemeral range, so a
  // parallel test's outgoing connection can hold it; a workspace would not share that port, so
  // such a try is made again rather than counted.
  std::optional<bool> probe_served_here(SigninCallbackProbe& probe) {
    std::optional<bool> verdict;
    for (int attempt = 0; attempt < 5; ++attempt) {
      verdict = probe.probe();
      if (listeners_.empty() || listeners_.back()->listening()) break;
    }
    return verdict;
  }
  int listeners_started() const {
    int started = 0;
    for (const auto& listener : listeners_) started += listener->listening() ? 1 : 0;
    return started;
  }
  // The workspace as the probe reaches it.
  SigninCallbackProbe::Boundaries boundaries() {
    return {.clock = base::system_clock(), .run_in_workspace = [this](const std::string& command, std::uint64_t limit) {
              ++commands;
              EXPECT_EQ(limit, 15u);
              return workspace(command);
            }};
  }
  // The fetches also wait longer between their tries, in case the listener stops listening early.
  SigninCallbackProbe probe_{boundaries(), {.retry_pause = std::chrono::seconds(2)}};
};

TEST_F(SigninProbe, AReachableListenerAndTheKeptVerdict) {
  // Probed again only when the drawn port was held here (no verdict; see start_listener_here).
  std::optional<bool> verdict;
  for (int attempt = 0; attempt < 5 && !verdict; ++attempt) verdict = probe_.probe();
  EXPECT_EQ(verdict, true);
  EXPECT_NE(log_text().find("127.0.0.1:4"), std::string::npos);
  EXPECT_NE(log_text().find(": reachable, AI browser sign-ins can finish"), std::string::npos);
  EXPECT_EQ(probe_.cached(), true);
  const int asked = commands.load();
  EXPECT_EQ(probe_.probe(), true);
  EXPECT_EQ(commands.load(), asked) << "the kept verdict is answered without the workspace";
}

TEST_F(SigninProbe, AListenerWithAnotherBodyIsNotReachable) {
  // The reachable cases keep the real pause between tries: a loaded machine may take longer than the
  // listener's one second to start python. Here every try fails, so they need not wait.
  SigninCallbackProbe short_pauses(boundaries(), {.retry_pause = std::chrono::milliseconds(20)});
  workspace = [](const std::string& command) {
    nlohmann::json args = listener_args(command);
    if (args.is_null()) return workspace::RouteResult::output("");
    args["token"] = std::regex_replace(args["token"].get<std::string>(), std::regex("velk-signin-probe-"), "someone-else-");
    return workspace::RouteResult::output(run_here(with_listener_args(command, args)));
  };
  EXPECT_EQ(short_pauses.probe(), false);
  EXPECT_NE(log_text().find("NOT reachable, AI browser sign-ins cannot finish (use the copy/paste code)"),
            std::string::npos);
  EXPECT_EQ(short_pauses.cached(), false);
}

TEST_F(SigninProbe, AListenerThatDoesNotStartGivesNoVerdict) {
  workspace = [](const std::string&) { return workspace::RouteResult::output(""); };
  EXPECT_EQ(probe_.probe(), std::nullopt);
  EXPECT_NE(log_text().find("[signin-probe] could not start the listener: "), std::string::npos);
  EXPECT_EQ(probe_.cached(), std::nullopt);
  workspace = [](const std::string&) { return workspace::RouteResult::failure("exit 127: python3: not found"); };
  EXPECT_EQ(probe_.probe(), std::nullopt);
  EXPECT_NE(log_text().find("could not start the listener: exit 127: python3: not found"), std::string::npos);
  EXPECT_EQ(commands.load(), 2);
}

TEST_F(SigninProbe, AVerdictOlderThanItsLifeIsProbedAgain) {
  workspace = serve_here;
  // The verdict is kept ten minutes on the probe's clock: once they have passed it is asked again.
  LaterClock clock;
  SigninCallbackProbe probe({.clock = clock, .run_in_workspace = boundaries().run_in_workspace},
                            {.retry_pause = std::chrono::seconds(2)});
  ASSERT_EQ(probe_served_here(probe), true);
  clock.later += std::chrono::seconds(599);
  EXPECT_EQ(probe.cached(), true);
  clock.later += std::chrono::seconds(1);
  EXPECT_EQ(probe.cached(), std::nullopt);
  EXPECT_EQ(probe_served_here(probe), true);
  EXPECT_EQ(listeners_started(), 2);
  EXPECT_EQ(commands.load(), static_cast<int>(listeners_.size()));
}

}  // namespace
}  // namespace td::cloud
