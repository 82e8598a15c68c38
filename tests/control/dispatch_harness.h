#pragma once

// The control server with this build's route table, on a port the system picks, for tests that
// talk to the routes over real HTTP.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/control_start.h"
#include "control/dispatcher.h"
#include "net/http_client.h"
#include "net/peer_access.h"
#include "net/loopback_test_support.h"

namespace td::test {

struct Reply {
  long status = 0;
  net::Headers headers;
  std::string body;

  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string header(std::string_view name) const { return std::string(headers.get(name).value_or("")); }
};

class DispatchHarness {
 public:
  // `app`: the application handle the routes get (none by default); `access`: who may connect
  // (by default the program's own rule).
  explicit DispatchHarness(control::SharedApp app = nullptr, net::AccessPolicy access = {}) {
    test_dir();  // the private APPDATA and log file
    control::ControlStartOptions options;
    options.server.port = 0;
    options.server.discovery.candidates = {free_port()};
    options.server.discovery.read_time = std::chrono::milliseconds(100);
    options.server.recording_marker = test_dir() / fmt::format("recording-{}.json", free_port());
    options.server.access = std::move(access);
    // Work that reaches the windows without a request of its own goes to the routes' application,
    // as it goes to the shell's in the program.
    control::control_app().install({app});
    auto server = control::start_control_server(std::move(app), std::move(options));
    EXPECT_TRUE(server.has_value()) << server.error();
    if (server) server_ = std::move(*server);
    if (server_) port_ = server_->wait_bound().value_or(0);
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view target) const { return fmt::format("http://127.0.0.1:{}{}", port_, target); }

  Reply send(const std::string& method, std::string_view target, std::optional<std::string> body = std::nullopt) {
    net::HttpRequest request;
    request.method = method;
    request.url = url(target);
    request.follow_redirects = false;
    if (body) {
      request.body = *body;
      request.headers.add("Content-Type", "application/json");
    }
    auto answer = net::fetch(request);
    EXPECT_TRUE(answer.has_value()) << method << " " << target << ": " << (answer ? "" : answer.error());
    if (!answer) return {};
    return Reply{answer->status, answer->headers, answer->body};
  }
  Reply get(std::string_view target) { return send("GET", target); }

  // The target exactly as given (a client library would remove "." and ".." segments).
  Reply raw_get(std::string_view target) {
    RawClient client(port_);
    client.send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", target));
    std::string response = client.read_all();
    Reply reply;
    if (response.size() > 12) reply.status = std::stol(response.substr(9, 3));
    std::size_t head_end = response.find("\r\n\r\n");
    std::size_t line = response.find("\r\n");
    while (line != std::string::npos && line < head_end) {
      std::size_t next = response.find("\r\n", line + 2);
      std::string field = response.substr(line + 2, next - line - 2);
      if (std::size_t colon = field.find(':'); colon != std::string::npos) {
        std::size_t value = field.find_first_not_of(' ', colon + 1);
        reply.headers.add(field.substr(0, colon), value == std::string::npos ? "" : field.substr(value));
      }
      line = next;
    }
    reply.body = body_of(response);
    return reply;
  }
  Reply post(std::string_view target, std::string body = "") { return send("POST", target, std::move(body)); }

 private:
  std::unique_ptr<control::ControlServer> server_;
  std::uint16_t port_ = 0;
};

}  // namespace td::test
