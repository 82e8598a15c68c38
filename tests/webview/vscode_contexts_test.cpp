// The editor-frame search when no frame answers: the control API's /iframe-eval is asked context
// by context, and the first accepted answer wins.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "base/tasks.h"
#include "webview/vscode_contexts.h"

namespace td::webview {
namespace {

// A control API that answers /iframe-eval from a table of context index → body.
class IframeEvalStandIn {
 public:
  explicit IframeEvalStandIn(std::map<int, std::string> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t len = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~IframeEvalStandIn() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<nlohmann::json> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string data;
      char buffer[4096];
      std::size_t need = std::string::npos;
      while (need == std::string::npos || data.size() < need) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
        const auto end = data.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          const auto at = data.find("Content-Length: ");
          need = end + 4 + (at == std::string::npos ? 0 : std::stoul(data.substr(at + 16)));
        }
      }
      const auto body = nlohmann::json::parse(data.substr(data.find("\r\n\r\n") + 4), nullptr, false);
      std::string answer = R"({"ok":false,"error":"no such context"})";
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(body);
        if (body.is_object() && answers_.contains(body.value("contextIndex", -1))) answer = answers_[body["contextIndex"]];
      }
      const std::string reply = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
          answer.size(), answer);
      ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }
  std::map<int, std::string> answers_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<nlohmann::json> requests_;
};

VscodeCapture search(std::uint16_t control, const AcceptTest& accept) {
  base::PortConfig ports = base::get_runtime_ports();
  ports.control = control;
  base::set_runtime_ports(ports);
  return boost::asio::co_spawn(base::runtime(), find_in_vscode_contexts_capture(GateContext{}, "probe()", accept),
                               boost::asio::use_future)
      .get();
}

TEST(EditorFrameSearch, FallsBackToIframeEvalContextByContext) {
  IframeEvalStandIn control({{1, R"({"ok":true,"value":""})"},
                             {2, R"({"ok":true,"value":{"not":"text"}})"},
                             {3, "not json"},
                             {4, R"({"ok":true,"value":"none"})"},
                             {6, R"({"ok":false,"value":"clicked"})"},
                             {9, R"({"value":"clicked"})"}});
  const auto capture = search(control.port(), [](const std::string& v) { return v == "clicked"; });
  ASSERT_TRUE(capture.found);
  EXPECT_EQ(capture.found->context, 6u);  // the status and "ok" do not count; "value" does
  EXPECT_EQ(capture.found->text, "clicked");
  const auto requests = control.requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0].dump(), R"j({"contextIndex":0,"js":"probe()","quiet":true})j");
}

TEST(EditorFrameSearch, NothingAcceptedKeepsTheLastAnswer) {
  IframeEvalStandIn control({{4, R"({"value":"none"})"}, {7, R"({"value":"still none"})"}});
  const auto capture = search(control.port(), [](const std::string& v) { return v == "clicked"; });
  EXPECT_FALSE(capture.found);
  EXPECT_EQ(capture.last, "still none");
  EXPECT_EQ(control.requests().size(), 15u);
}

}  // namespace
}  // namespace td::webview
