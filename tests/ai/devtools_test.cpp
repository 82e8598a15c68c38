// The page-debugging client against a scripted endpoint: the target searches, the workbench
// lookup, shell page and workbench evaluation, the web-view evaluation, key chords and
// /iframe-eval's evaluation, and that nothing is sent where no endpoint of this user answers.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "ai/pages/chat_contexts.h"
#include "ai/pages/workbench_eval.h"
#include "ai/pages/workbench_keys.h"
#include "ai/pages/workbench_targets.h"
#include "base/tasks.h"
#include "devtools_endpoint.h"
#include "support/run_on_tasks.h"
#include "webview/eval/iframe_eval.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using webview::GateContext;

using td::test::run_on_tasks;

json reply_value(json value) { return {{"send", {{"id", "$id"}, {"result", {{"result", {{"value", std::move(value)}}}}}}}}; }

json page(std::string url, bool socket = true, std::string type = "page") {
  json t = {{"type", type}, {"url", url}};
  if (socket) t["webSocketDebuggerUrl"] = "{ws}/devtools/page/" + std::to_string(std::hash<std::string>{}(url) % 1000);
  return t;
}

class DevtoolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    base::PortConfig ports = base::get_runtime_ports();
    ports.code_server = 7380;
    base::set_runtime_ports(ports);
  }
  std::string workbench_url() const { return "http://localhost:7380/?folder=/home/velk/project"; }
  std::string shell_url() const { return "http://tessaren-app.localhost/"; }
};

TEST_F(DevtoolsTest, WithoutAnEndpointEveryOperationGivesNothingAtOnce) {
  base::PortConfig ports = base::get_runtime_ports();
  ports.cdp = test::free_port();
  base::set_runtime_ports(ports);
  EXPECT_FALSE(run_on_tasks(ai_threads_input_socket(base::get_runtime_ports())));
  EXPECT_FALSE(run_on_tasks(ai_threads_workbench_ctx(base::system_clock(), base::get_runtime_ports(), GateContext{})));
  EXPECT_FALSE(run_on_tasks(ai_threads_shell_eval(base::get_runtime_ports(), GateContext{}, "1")));
  CtxRoutes routes;
  routes.record("wv-1", {"framebus", 3});
  // No frame bus has web views to answer.
  const webview::FrameBus no_frames{};
  EXPECT_FALSE(run_on_tasks(ai_threads_eval_in_webview(no_frames, routes, GateContext{}, "wv-1", "'x'")));
  EXPECT_FALSE(run_on_tasks(ai_threads_eval_in_webview(no_frames, routes, GateContext{}, "unknown", "'x'")));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_on_tasks(ai_threads_workbench_key(base::system_clock(), base::get_runtime_ports(), GateContext{}, 33, "PageUp", "PageUp", 10)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The workbench evaluation: the frame bus fails (it has no web views), the debugging road finds nothing.
  EXPECT_FALSE(run_on_tasks(ai_threads_workbench_eval(no_frames, GateContext{}, "1")));
  EXPECT_TRUE(webview::cdp_gate_permit_free());
}

TEST_F(DevtoolsTest, TheWorkbenchAsAPageTargetIsAnsweredWithoutConnecting) {
  test::DevtoolsEndpoint endpoint({{"targets", {page("about:blank"), page(workbench_url()), page(shell_url())}}});
  const auto socket = run_on_tasks(ai_threads_input_socket(base::get_runtime_ports()));
  ASSERT_TRUE(socket);
  EXPECT_EQ(*socket, endpoint.ws("/devtools/page/" + std::to_string(std::hash<std::string>{}(workbench_url()) % 1000)));
  const auto where = run_on_tasks(ai_threads_workbench_ctx(base::system_clock(), base::get_runtime_ports(), GateContext{}));
  ASSERT_TRUE(where);
  EXPECT_EQ(where->socket, *socket);
  EXPECT_FALSE(where->context);
  EXPECT_TRUE(endpoint.commands().empty());
}

TEST_F(DevtoolsTest, AWorkerHoldingTheWorkbenchAddressCountsForTheLookupOnly) {
  test::DevtoolsEndpoint endpoint({{"targets", {page(workbench_url(), true, "worker"), page(shell_url())}}});
  EXPECT_EQ(*run_on_tasks(ai_threads_input_socket(base::get_runtime_ports())),
            endpoint.ws("/devtools/page/" + std::to_string(std::hash<std::string>{}(shell_url()) % 1000)));
  EXPECT_EQ(run_on_tasks(ai_threads_workbench_ctx(base::system_clock(), base::get_runtime_ports(), GateContext{}))->socket,
            endpoint.ws("/devtools/page/" + std::to_string(std::hash<std::string>{}(workbench_url()) % 1000)));
}

TEST_F(DevtoolsTest, WithoutAWorkbenchSocketTheLookupFindsTheEditorContextInTheShellPage) {
  const auto created = [](json id, std::string origin) {
    return json{{"send", {{"method", "Runtime.executionContextCreated"}, {"params", {{"context", {{"id", id}, {"origin", origin}}}}}}}};
  };
  test::DevtoolsEndpoint endpoint(
      {{"targets", {page(workbench_url(), false), page(workbench_url()), page(shell_url())}},
       {"on",
        {{"Runtime.enable",
          {{{"send_text", "not json"}}, created(4, "vscode-webview://x"), created(9, "http://localhost:7380"),
           created(11, "http://localhost:7380")}}}}});
  const auto where = run_on_tasks(ai_threads_workbench_ctx(base::system_clock(), base::get_runtime_ports(), GateContext{}));
  ASSERT_TRUE(where);
  EXPECT_EQ(where->context, 9);
  EXPECT_EQ(where->socket, endpoint.ws("/devtools/page/" + std::to_string(std::hash<std::string>{}(shell_url()) % 1000)));
  ASSERT_EQ(endpoint.commands().size(), 1u);
  EXPECT_EQ(endpoint.commands()[0], json({{"id", 1}, {"method", "Runtime.enable"}}));
}

TEST_F(DevtoolsTest, AMatchingContextWithoutASigned64BitIdGivesNothing) {
  // A text id, and an integer above the signed maximum.
  for (const json& id : {json("9"), json(std::numeric_limits<std::uint64_t>::max())}) {
    test::DevtoolsEndpoint endpoint(
        {{"targets", {page(shell_url())}},
         {"on",
          {{"Runtime.enable",
            {{{"send", {{"method", "Runtime.executionContextCreated"},
                        {"params", {{"context", {{"id", id}, {"origin", "http://localhost:7380"}}}}}}}},
             {{"send", {{"method", "Runtime.executionContextCreated"},
                        {"params", {{"context", {{"id", 3}, {"origin", "http://localhost:7380"}}}}}}}}}}}}});
    EXPECT_FALSE(run_on_tasks(ai_threads_workbench_ctx(base::system_clock(), base::get_runtime_ports(), GateContext{}))) << id.dump();
  }
}

TEST_F(DevtoolsTest, ShellPageEvaluationTakesOnlyAStringReply) {
  const std::vector<std::pair<json, std::optional<std::string>>> cases = {
      {reply_value("done"), "done"},
      {reply_value(5), std::nullopt},
      {{{"send", {{"id", "$id"}, {"result", {{"result", {{"type", "undefined"}}}}}}}}, std::nullopt},
  };
  for (const auto& [step, expected] : cases) {
    test::DevtoolsEndpoint endpoint({{"targets", {page(shell_url())}}, {"on", {{"Runtime.evaluate", {step}}}}});
    EXPECT_EQ(run_on_tasks(ai_threads_shell_eval(base::get_runtime_ports(), GateContext{}, "location.reload()")), expected) << step.dump();
    ASSERT_EQ(endpoint.commands().size(), 1u);
    EXPECT_EQ(endpoint.commands()[0],
              json({{"id", 1}, {"method", "Runtime.evaluate"}, {"params", {{"expression", "location.reload()"}, {"returnByValue", true}}}}));
  }
  // Ten unrelated messages, then the reply: the reading gave up before it.
  json noise = json::array();
  for (int i = 0; i < 10; ++i) noise.push_back({{"send", {{"id", 1.0}}}});
  noise.push_back(reply_value("late"));
  test::DevtoolsEndpoint endpoint({{"targets", {page(shell_url())}}, {"on", {{"Runtime.evaluate", noise}}}});
  EXPECT_FALSE(run_on_tasks(ai_threads_shell_eval(base::get_runtime_ports(), GateContext{}, "1")));
}

TEST_F(DevtoolsTest, ASocketAddressOffTheEndpointIsNeverConnected) {
  test::DevtoolsEndpoint other({{"targets", json::array()}, {"on", {{"*", {reply_value("other")}}}}});
  json target = {{"type", "page"}, {"url", shell_url()}, {"webSocketDebuggerUrl", other.ws()}};
  test::DevtoolsEndpoint endpoint({{"targets", {target}}, {"on", {{"*", {reply_value("ours")}}}}});
  EXPECT_FALSE(run_on_tasks(ai_threads_shell_eval(base::get_runtime_ports(), GateContext{}, "1")));
  EXPECT_TRUE(other.commands().empty());
}

TEST_F(DevtoolsTest, WorkbenchEvaluationOverTheDebuggingRoadMapsValues) {
  // No web view answers on the frame bus, so every evaluation takes the debugging road.
  const webview::FrameBus no_frames{};
  const std::vector<std::pair<json, std::optional<std::string>>> cases = {
      {reply_value(json{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})"},
      {reply_value(nullptr), "null"},
      {reply_value("{\"b\":1}"), "{\"b\":1}"},
      {{{"send", {{"id", "$id"}, {"result", {{"result", {{"type", "undefined"}}}}}}}}, std::nullopt},
  };
  for (const auto& [step, expected] : cases) {
    test::DevtoolsEndpoint endpoint({{"targets", {page(workbench_url())}},
                                     {"on", {{"Runtime.evaluate", {{{"send", {{"method", "Runtime.consoleAPICalled"}}}}, step}}}}});
    EXPECT_EQ(run_on_tasks(ai_threads_workbench_eval(no_frames, GateContext{}, "probe()")), expected) << step.dump();
    const auto commands = endpoint.commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]["params"], json({{"awaitPromise", true}, {"expression", "probe()"}, {"returnByValue", true}}));
  }
  test::DevtoolsEndpoint pinging({{"targets", {page(workbench_url())}}, {"on", {{"Runtime.evaluate", {{{"ping", true}}, reply_value("x")}}}}});
  EXPECT_FALSE(run_on_tasks(ai_threads_workbench_eval(no_frames, GateContext{}, "probe()")));
}

TEST_F(DevtoolsTest, KeyChordSendsFocusEmulationAndBothKeyEvents) {
  json error_reply = {{"send", {{"id", "$id"}, {"error", {{"message", "nope"}}}}}};
  test::DevtoolsEndpoint endpoint({{"targets", {page(workbench_url())}}, {"on", {{"*", {error_reply}}}}});
  EXPECT_TRUE(run_on_tasks(ai_threads_workbench_key(base::system_clock(), base::get_runtime_ports(), GateContext{}, 118, "F7", "F7", 11)));
  const auto commands = endpoint.commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0], json({{"id", 1}, {"method", "Emulation.setFocusEmulationEnabled"}, {"params", {{"enabled", true}}}}));
  for (int i : {1, 2}) {
    EXPECT_EQ(commands[i]["method"], "Input.dispatchKeyEvent");
    EXPECT_EQ(commands[i]["params"], json({{"code", "F7"},
                                           {"key", "F7"},
                                           {"modifiers", 11},
                                           {"nativeVirtualKeyCode", 118},
                                           {"type", i == 1 ? "rawKeyDown" : "keyUp"},
                                           {"windowsVirtualKeyCode", 118}}));
  }
}

// The chord and the workbench evaluation go to the endpoint of the ports they are handed (the
// frame bus's, for the evaluation): ports that name a dead endpoint reach nothing, while the
// published ones name the stand-in.
TEST_F(DevtoolsTest, TheChordAndTheWorkbenchEvaluationAskTheHandedEndpoint) {
  test::DevtoolsEndpoint endpoint({{"targets", {page(workbench_url())}}, {"on", {{"*", {reply_value("ours")}}}}});
  const base::PortConfig live = base::get_runtime_ports();
  base::PortConfig dead = live;
  dead.cdp = test::free_port();

  EXPECT_FALSE(run_on_tasks(ai_threads_workbench_key(base::system_clock(), dead, GateContext{}, 118, "F7", "F7", 11)));
  EXPECT_TRUE(endpoint.commands().empty());
  EXPECT_TRUE(run_on_tasks(ai_threads_workbench_key(base::system_clock(), live, GateContext{}, 118, "F7", "F7", 11)));
  EXPECT_EQ(endpoint.commands().size(), 3u);

  const webview::FrameBus dead_frames{.ports = [dead] { return dead; }};
  EXPECT_FALSE(run_on_tasks(ai_threads_workbench_eval(dead_frames, GateContext{}, "probe()")));
  const webview::FrameBus live_frames{.ports = [live] { return live; }};
  EXPECT_EQ(run_on_tasks(ai_threads_workbench_eval(live_frames, GateContext{}, "probe()")), "ours");
}

// /iframe-eval's evaluation.
json created(std::int64_t id, std::string origin, bool is_default, std::string frame) {
  return {{"send",
           {{"method", "Runtime.executionContextCreated"},
            {"params", {{"context", {{"id", id}, {"origin", origin}, {"auxData", {{"isDefault", is_default}, {"frameId", frame}}}}}}}}}};
}

std::expected<webview::IframeEvalResult, std::string> iframe_eval(std::uint16_t port, std::uint64_t index,
                                                                    webview::IframeEvalLimits limits = {}) {
  return run_on_tasks(webview::cdp_iframe_eval("127.0.0.1", port, 7380, "probe()", index, limits));
}

TEST_F(DevtoolsTest, IframeEvalPutsTheEditorsContextsFirst) {
  const json on = {{"Page.getFrameTree",
                    {created(3, "vscode-webview://0a1b2c3d4e5f60718293a4b5c6d7e8f9", false, "4F1A22C0B9D3EE"),
                     created(5, "http://localhost:7380", true, "AA"), created(6, "http://localhost:7380", false, "BB"),
                     {{"send", {{"id", "$id"}, {"result", json::object()}}}}}},
                   {"Runtime.evaluate", {reply_value("ran")}}};
  test::DevtoolsEndpoint endpoint({{"targets", {page("sw", true, "service_worker"), page(shell_url())}}, {"on", on}});
  webview::IframeEvalLimits limits;
  limits.context_read = 300ms;
  for (const auto& [index, id] : std::vector<std::pair<std::uint64_t, std::int64_t>>{{0, 5}, {1, 6}, {2, 3}, {9, 5}}) {
    const auto result = iframe_eval(endpoint.port(), index, limits);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->context_id, id);
    EXPECT_EQ(result->value, "ran");
    EXPECT_EQ(result->labels, (std::vector<std::string>{"3:vscode-webview://0a1b2c3d4e5f6:default=false:frame=4F1A22C0B9",
                                                         "5:http://localhost:7380:default=true:frame=AA",
                                                         "6:http://localhost:7380:default=false:frame=BB"}));
  }
  const auto commands = endpoint.commands();
  ASSERT_EQ(commands.size(), 16u);
  EXPECT_EQ(commands[0], json({{"id", 1}, {"method", "Runtime.enable"}}));
  EXPECT_EQ(commands[3]["params"],
            json({{"awaitPromise", true}, {"contextId", 5}, {"expression", "probe()"}, {"returnByValue", true}}));
}

TEST_F(DevtoolsTest, IframeEvalFailuresAndMissingReplies) {
  {
    base::PortConfig ports = base::get_runtime_ports();
    const auto closed = iframe_eval(test::free_port(), 0);
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().starts_with("CDP not available: ")) << closed.error();
  }
  {
    test::DevtoolsEndpoint endpoint({{"targets", {page("sw", true, "service_worker")}}});
    EXPECT_EQ(iframe_eval(endpoint.port(), 0).error(), "No page target found");
  }
  {
    test::DevtoolsEndpoint endpoint({{"targets", {page(shell_url(), false), page(workbench_url())}}});
    EXPECT_EQ(iframe_eval(endpoint.port(), 0).error(), "No WS URL");
  }
  webview::IframeEvalLimits quick;
  quick.context_reads = 4;
  quick.context_read = 100ms;
  {
    // No context ever: after the reads, the list of none.
    test::DevtoolsEndpoint endpoint({{"targets", {page(shell_url())}}});
    EXPECT_EQ(iframe_eval(endpoint.port(), 0, quick).error(), "No code-server context found. All contexts: []");
  }
  {
    // The frame tree never answers: the reads run out and the contexts found are used; an
    // undefined result gives value null and the whole reply.
    const json undefined_reply = {{"send", {{"id", "$id"}, {"result", {{"result", {{"type", "undefined"}}}}}}}};
    test::DevtoolsEndpoint endpoint({{"targets", {page(shell_url())}},
                                     {"on", {{"Runtime.enable", {created(2, "http://localhost:7380", true, "F")}},
                                             {"Runtime.evaluate", {undefined_reply}}}}});
    const auto result = iframe_eval(endpoint.port(), 0, quick);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->value.is_null());
    EXPECT_EQ(result->reply, json::parse(R"({"id":10,"result":{"result":{"type":"undefined"}}})"));
  }
  {
    test::DevtoolsEndpoint endpoint({{"targets", {page(shell_url())}},
                                     {"on", {{"Runtime.enable", {created(2, "http://localhost:7380", true, "F")}},
                                             {"Runtime.evaluate", {{{"ping", true}}, reply_value("late")}}}}});
    const auto result = iframe_eval(endpoint.port(), 0, quick);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->value.is_null());
    EXPECT_TRUE(result->reply.is_null());
  }
}

}  // namespace
}  // namespace td::ai
