#include <gtest/gtest.h>

#include "net/loopback_test_support.h"
#include "net/port_probe.h"

namespace {

namespace asio = boost::asio;
using td::net::HandlerResult;
using td::net::Request;
using td::net::Response;

// The process's private folder, made before main; named after this file so that the sources
// compiled in one batch do not define it twice.
[[maybe_unused]] const auto& kPortProbeFolder = td::test::test_dir();

TEST(PortProbe, OnlyAnAnsweredRequestCounts) {
  td::test::TestServer answering(
      [](Request) -> asio::awaitable<HandlerResult> { co_return Response::text(200, "ok"); });
  td::test::TestServer refusing([](Request) -> asio::awaitable<HandlerResult> { co_return Response::text(503, "no"); });
  // Listens, so connections complete into its queue, but nothing ever takes them: a wedged server.
  td::test::PortHolder wedged;
  const std::uint16_t closed = td::test::free_port();

  struct Case {
    const char* what;
    std::uint16_t port;
    bool answers;
  } cases[] = {
      {"answering server", answering.port(), true},
      {"server answering with an error status", refusing.port(), true},
      {"connections taken but never answered", wedged.port(), false},
      {"nothing listening", closed, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(td::test::run_sync(td::net::http_port_answers(c.port, std::chrono::milliseconds(300))), c.answers)
        << c.what;
  }
}

}  // namespace
