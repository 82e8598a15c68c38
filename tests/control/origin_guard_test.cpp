// Which browser pages may drive the control API, asked over real loopback HTTP.

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/port_config.h"
#include "control/dispatch_harness.h"
#include "net/http_client.h"

namespace {

using td::test::DispatchHarness;

struct Answer {
  long status = 0;
  std::string body;
};

Answer post_with_origin(const DispatchHarness& http, std::string_view path, const std::string& origin) {
  td::net::HttpRequest request;
  request.method = "POST";
  request.url = http.url(path);
  request.headers.add("Content-Type", "application/json");
  request.headers.add("Origin", origin);
  request.body = R"({"js":"1"})";
  auto answer = td::net::fetch(request);
  EXPECT_TRUE(answer.has_value()) << origin << ": " << (answer ? "" : answer.error());
  return answer ? Answer{answer->status, answer->body} : Answer{};
}

TEST(OriginGuard, OnlyOurOwnPagesReachTheRoutes) {
  DispatchHarness http;
  td::base::PortConfig ports;
  ports.control = http.port();
  ports.proxy = td::test::free_port();
  ports.code_server = td::test::free_port();
  td::base::set_runtime_ports(ports);

  struct Case {
    std::string origin;
    bool ours;
  } cases[] = {
      {"http://evil.localhost:9999", false},
      {"http://localhost:5555", false},
      {"http://tessaren-app.localhost", false},
      {fmt::format("http://evil.localhost:{}", ports.proxy), false},
      {fmt::format("http://127.0.0.1:{}", ports.cdp), false},
      {"tessaren-app://localhost", true},
      {fmt::format("http://127.0.0.1:{}", ports.control), true},
      {fmt::format("http://localhost:{}", ports.code_server), true},
      {fmt::format("http://8080.localhost:{}", ports.proxy), true},
  };
  for (const Case& c : cases) {
    for (std::string_view path : {"/eval", "/volume-delete"}) {
      Answer answer = post_with_origin(http, path, c.origin);
      if (c.ours) {
        EXPECT_NE(answer.status, 403) << c.origin << " " << path << ": " << answer.body;
      } else {
        EXPECT_EQ(answer.status, 403) << c.origin << " " << path;
        EXPECT_NE(answer.body.find("cross-origin browser requests are not allowed"), std::string::npos) << answer.body;
      }
    }
  }
}

}  // namespace
