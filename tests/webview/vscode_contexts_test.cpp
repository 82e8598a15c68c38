// The editor-frame search when no frame answers: the control API's /iframe-eval is asked context
// by context, and the first accepted answer wins.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "base/tasks.h"
#include "webview/eval/vscode_contexts.h"
#include "webview_test_support.h"

namespace td::webview {
namespace {

// A control API that answers /iframe-eval from a table of context index → body.
class IframeEvalStandIn {
 public:
  explicit IframeEvalStandIn(std::map<int, std::string> answers)
      : answers_(std::move(answers)), server_([this](const std::string& request) { return answer(request); }) {}
  std::uint16_t port() const { return server_.port(); }
  std::vector<nlohmann::json> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::optional<std::string> answer(const std::string& request) {
    const auto body = nlohmann::json::parse(test::LoopbackResponder::body_of(request), nullptr, false);
    std::string answer = R"({"ok":false,"error":"no such context"})";
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(body);
      if (body.is_object() && answers_.contains(body.value("contextIndex", -1))) answer = answers_[body["contextIndex"]];
    }
    return test::LoopbackResponder::answer(200, "application/json", answer);
  }
  std::map<int, std::string> answers_;
  std::mutex mutex_;
  std::vector<nlohmann::json> requests_;
  test::LoopbackResponder server_;  // last: it serves from the members above
};

VscodeCapture search(std::uint16_t control, const AcceptTest& accept) {
  base::PortConfig ports = base::get_runtime_ports();
  ports.control = control;
  base::set_runtime_ports(ports);
  // No frame answers, and the bus names the published ports its search falls back to.
  const FrameBus bus{nullptr, test::published_ports()};
  return boost::asio::co_spawn(base::task_executor(), find_in_vscode_contexts_capture(bus, GateContext{}, "probe()", accept),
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

// A search over a bus its caller holds falls back to the control address of that bus's ports, read
// when the fallback starts, whatever the published ones say.
TEST(EditorFrameSearch, TheFallbackGoesToTheControlPortOfTheSearchedBus) {
  IframeEvalStandIn control({{2, R"({"value":"clicked"})"}});
  IframeEvalStandIn published({{0, R"({"value":"clicked"})"}});
  base::PortConfig ports = base::get_runtime_ports();
  ports.control = published.port();
  base::set_runtime_ports(ports);
  std::atomic<int> reads = 0;
  const FrameBus frames{.evaluate = nullptr, .ports = [&reads, port = control.port()] {
                          ++reads;
                          base::PortConfig own = base::get_runtime_ports();
                          own.control = port;
                          return own;
                        }};
  const AcceptTest accept = [](const std::string& v) { return v == "clicked"; };
  const auto found = boost::asio::co_spawn(base::task_executor(),
                                           find_in_vscode_contexts(frames, GateContext{}, "probe()", accept),
                                           boost::asio::use_future)
                         .get();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->context, 2u);
  EXPECT_EQ(control.requests().size(), 3u);
  EXPECT_TRUE(published.requests().empty());
  EXPECT_GE(reads.load(), 1);
}

}  // namespace
}  // namespace td::webview
