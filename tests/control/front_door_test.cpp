#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/port_config.h"
#include "core/ai/activation.h"
#include "control/fake_routes.h"
#include "control/dispatcher.h"
#include "control/front_door.h"
#include "net/loopback_test_support.h"
#include "net/request_guard.h"

namespace {

using td::net::Request;
using td::net::Response;

// The process's private folder, made before main; named after this file so that the sources
// compiled in one batch do not define it twice.
[[maybe_unused]] const auto& kFrontDoorFolder = td::test::test_dir();

constexpr const char* kOwnPage = "tessaren-app://localhost";

Request request(std::string method, std::string target, std::vector<td::net::Header> headers = {},
                std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  for (auto& h : headers) r.headers.add(h.name, h.value);
  r.set_body(std::move(body));
  return r;
}

// Through the front door to the test's routes, or to those given.
Response call(Request r, td::control::RouteDispatcher routes = {&td::test::fake_routes}) {
  auto result = td::test::run_sync(td::control::handle_control(std::move(r), nullptr, routes));
  EXPECT_TRUE(result.has_value());
  return result ? *result : Response{};
}

class FrontDoor : public ::testing::Test {
 protected:
  void SetUp() override { td::test::take_last_call(); }
};

TEST_F(FrontDoor, RefusesForeignHostAndOriginWithTheFixedBodies) {
  Response host = call(request("GET", "/health", {{"Host", "evil.example:47084"}, {"Origin", kOwnPage}}));
  EXPECT_EQ(host.status, 403u);
  EXPECT_EQ(host.body, td::net::forbidden_control(td::net::kNonLocalHostRefusal).body);
  EXPECT_FALSE(host.headers.contains("access-control-allow-origin"));

  Response origin = call(request("GET", "/health", {{"Host", "127.0.0.1:47084"}, {"Origin", "null"}}));
  EXPECT_EQ(origin.status, 403u);
  EXPECT_EQ(origin.body, td::net::forbidden_control(td::net::kCrossOriginRefusal).body);
  EXPECT_FALSE(td::test::take_last_call().has_value());

  Response fine = call(request("GET", "/health", {{"Host", "[::1]:47084"}}));
  EXPECT_EQ(fine.status, 200u);
}

TEST_F(FrontDoor, PreflightAnswersForAnyPathButTheAgentHarness) {
  Response pre = call(request("OPTIONS", "/system/reboot", {{"Origin", kOwnPage}}));
  EXPECT_EQ(pre.status, 204u);
  EXPECT_EQ(pre.body, "");
  // Which origin may read it is added by the server (ControlServerTest checks it over HTTP).
  std::vector<td::net::Header> expected = {{"access-control-allow-methods", "GET, POST, OPTIONS"},
                                           {"access-control-allow-headers", "content-type"},
                                           {"access-control-max-age", "86400"}};
  EXPECT_EQ(pre.headers.fields(), expected);

  Response agents = call(request("OPTIONS", "/agents/status"));
  EXPECT_NE(agents.status, 204u);
  EXPECT_NE(agents.body.find("agent harness is not available in this build"), std::string::npos);
  EXPECT_FALSE(td::test::take_last_call().has_value());
}

TEST_F(FrontDoor, CatastrophicRoutesNeedConfirmationOrOurOwnPage) {
  const std::string refusal = td::control::safety::gate_refusal(
      td::control::safety::classify("POST", "/system/reboot")->consequence, "POST", "/system/reboot").dump();
  // The control port held by this process, as the control API holds it: its origin passes the
  // header guard, and still proves nothing to the gate.
  td::test::OwnLoopbackPort control;
  struct Restore {
    td::base::PortConfig ports = td::base::get_runtime_ports();
    ~Restore() { td::base::set_runtime_ports(ports); }
  } restore;
  td::base::PortConfig ports = restore.ports;
  ports.control = control.port();
  td::base::set_runtime_ports(ports);
  const std::string control_origin = fmt::format("http://127.0.0.1:{}", control.port());
  struct Case {
    std::string target;
    std::vector<td::net::Header> headers;
    bool runs;
  } cases[] = {
      {"/system/reboot", {}, false},
      {"/system/reboot?confirm=yes", {}, true},
      {"/system/reboot?x=1&confirm=true", {}, true},
      {"/system/reboot?confirm=1", {}, true},
      {"/system/reboot?confirm=YES", {}, false},
      {"/system/reboot?confirm=1%20", {}, false},
      {"/system/reboot?confirm=1 ", {}, false},
      {"/system/reboot?confirm", {}, false},
      {"/system/reboot", {{"Origin", kOwnPage}}, true},
      // A bare Referer, or an Origin of a loopback page of ours (the API explorer), proves nothing.
      {"/system/reboot", {{"Referer", "tessaren-app://localhost/"}}, false},
      {"/system/reboot", {{"Origin", control_origin}}, false},
  };
  for (const Case& c : cases) {
    Response r = call(request("POST", c.target, c.headers));
    if (c.runs) {
      EXPECT_EQ(r.status, 200u) << c.target;
      auto body = nlohmann::json::parse(r.body);
      EXPECT_EQ(body["_safety"]["level"], "catastrophic") << c.target;
      EXPECT_TRUE(td::test::take_last_call().has_value());
    } else {
      EXPECT_EQ(r.status, 409u) << c.target;
      EXPECT_EQ(r.body, refusal);
      EXPECT_EQ(r.headers.get("content-type"), "application/json");
      EXPECT_FALSE(td::test::take_last_call().has_value()) << c.target;
    }
  }
  // GET is never gated.
  EXPECT_EQ(call(request("GET", "/system/reboot")).status, 200u);
}

TEST_F(FrontDoor, OnlyTheCustomSchemePageSkipsTheConfirmation) {
  // Behind the Origin guard, the gate itself waives the custom-scheme shell page and nothing
  // else: not the shell page host over http(s) (a server on port 80 or 443), nor a loopback page
  // of ours such as the API explorer.
  td::base::PortConfig ports;
  td::base::set_runtime_ports(ports);
  struct Case {
    const char* origin;
    unsigned status;
  } cases[] = {
      {kOwnPage, 200u},
      {"http://tessaren-app.localhost", 409u},
      {"https://tessaren-app.localhost", 409u},
      {"http://127.0.0.1:47084", 409u},
  };
  for (const Case& c : cases) {
    auto inner = td::test::run_sync(
        td::control::handle_control_inner(request("POST", "/system/reboot", {{"Origin", c.origin}}), nullptr,
                                          {&td::test::fake_routes}));
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(inner->status, c.status) << c.origin;
  }
  // In front of it, the Origin guard refuses the http form of the page host outright.
  td::test::take_last_call();
  EXPECT_EQ(call(request("POST", "/system/reboot", {{"Origin", "http://tessaren-app.localhost"}})).status, 403u);
  EXPECT_FALSE(td::test::take_last_call().has_value());
}

TEST_F(FrontDoor, LegacyPrefixIsRewritten) {
  call(request("GET", "/vd/health?x=1"));
  auto rewritten = td::test::take_last_call();
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->path, "/vb/health");
  EXPECT_EQ(rewritten->query, "x=1");
  call(request("GET", "/vd"));
  EXPECT_EQ(td::test::take_last_call()->path, "/vd");
}

TEST_F(FrontDoor, SafetyNoteGoesIntoJsonObjectsOnly) {
  auto stop = nlohmann::json::parse(call(request("POST", "/container-stop")).body);
  EXPECT_EQ(stop["_safety"]["level"], "destructive");
  EXPECT_EQ(stop["ok"], true);

  td::control::safety::Classification c{td::control::safety::SafetyTier::Disruptive, "x"};
  auto spliced = [&](const char* path) {
    return td::test::run_sync(td::test::fake_routes("POST", path, "", Request{}, nullptr, {}));
  };
  EXPECT_EQ(td::control::splice_safety_hint(*spliced("/plain"), c).body, "hello");
  EXPECT_EQ(td::control::splice_safety_hint(*spliced("/array"), c).body, "[1,2]");
  EXPECT_EQ(td::control::splice_safety_hint(*spliced("/has-safety"), c).body, R"({"_safety":"mine","ok":true})");
}

TEST_F(FrontDoor, RoutesThatDidNotRunGetNoSafetyNote) {
  // The routes of this build without a handler yet, called with proof of intent.
  for (const char* target : {"/volume-delete?confirm=1", "/system/reboot?confirm=1", "/claude/wipe-creds?confirm=yes"}) {
    Response r = call(request("POST", target), {&td::control::dispatch_route});
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << target << ": " << r.body;
    EXPECT_EQ(body["ok"], false) << target;
    EXPECT_TRUE(body["error"].get<std::string>().ends_with("is not available in this build")) << r.body;
    EXPECT_FALSE(body.contains("_safety")) << target << ": " << r.body;
  }

  // A route whose neighbour is missing answers the same way in its own shape; a route that ran
  // and failed still gets the note.
  const auto catastrophic = *td::control::safety::classify("POST", "/volume-delete");
  auto spliced = [&](std::string body) {
    return td::control::splice_safety_hint(Response::json_text(200, std::move(body)), catastrophic).body;
  };
  EXPECT_EQ(spliced(R"({"error":"the dock is not available in this build","ok":false})"),
            R"({"error":"the dock is not available in this build","ok":false})");
  EXPECT_NE(spliced(R"({"error":"export failed","ok":false})").find("\"_safety\""), std::string::npos);
  EXPECT_NE(spliced(R"({"ok":true})").find("You just ran a CATASTROPHIC endpoint"), std::string::npos);
}

TEST_F(FrontDoor, AiThreadsIntentAndActivation) {
  auto intent_of = [&](const char* method, const char* path) {
    call(request(method, path));
    auto dispatched = td::test::take_last_call();
    return dispatched && dispatched->ai_threads_intent;
  };
  ASSERT_FALSE(td::ai::ai_threads_activated());
  EXPECT_TRUE(intent_of("POST", "/ai-threads/new"));
  EXPECT_TRUE(td::test::wait_for_log(
      "[ai-threads] one-shot intent: POST /ai-threads/new (census allowed for this request; session stays parked)"));
  EXPECT_TRUE(intent_of("POST", "/ai-threadsX"));
  EXPECT_FALSE(intent_of("GET", "/ai-threads/new"));
  EXPECT_FALSE(intent_of("POST", "/ai-threads/hook-event"));
  EXPECT_FALSE(intent_of("POST", "/ai-thread"));

  EXPECT_FALSE(intent_of("POST", "/ai-threads/activate"));
  EXPECT_TRUE(td::ai::ai_threads_activated());
  EXPECT_TRUE(std::filesystem::exists(td::test::test_dir() / "appdata" / "tessaren-desktop" /
                                      "ai-threads-activated.json"));
  EXPECT_EQ(td::test::count_of(td::test::log_text(),
                               "[ai-threads] activated by the panel's Activate button; background machinery starting"),
            1u);
  EXPECT_FALSE(intent_of("POST", "/ai-threads/new"));
}

}  // namespace
