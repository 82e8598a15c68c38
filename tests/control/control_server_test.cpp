#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "control/ai_threads_hints.h"
#include "control/control_start.h"
#include "control/fake_routes.h"
#include "net/http_client.h"
#include "net/loopback_test_support.h"
#include "net/port_probe.h"
#include "net/request_guard.h"
#include "shell/recording_app_shell.h"
#include "support/requirement.h"

namespace {

using td::test::body_of;
using td::test::RawClient;

// The process's private folder, made before main; named after this file so that the sources
// compiled in one batch do not define it twice.
[[maybe_unused]] const auto& kControlServerFolder = td::test::test_dir();

td::base::PortConfig test_ports() {
  td::base::PortConfig ports;
  ports.control = 51234;
  return ports;
}

std::optional<nlohmann::json> hint_for_errors(std::string_view path, const nlohmann::json& answer) {
  if (answer.value("ok", true)) return std::nullopt;
  return nlohmann::json{{"note", "see " + std::string(path)}};
}

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// The threads of this process other than the caller that were runnable in every one of many
// looks at the scheduler's state: a thread that spins never sleeps, an idle one always does.
std::vector<std::string> threads_that_never_sleep(int looks = 40) {
  const std::string self = std::to_string(::syscall(SYS_gettid));
  std::map<std::string, int> runnable;
  for (int look = 0; look < looks; ++look) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      const std::string tid = task.path().filename().string();
      if (tid == self) continue;
      std::string stat = td::test::read_file(task.path() / "stat");
      std::size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R') ++runnable[tid];
    }
    std::this_thread::yield();
  }
  std::vector<std::string> spinning;
  for (const auto& [tid, count] : runnable) {
    if (count == looks) spinning.push_back(tid);
  }
  return spinning;
}

// A control server on a port the system picks, its responder on the second of two candidates
// (the first one held).
class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    held_ = std::make_unique<td::test::PortHolder>();
    free_candidate_ = td::test::free_port();
    marker_ = td::test::test_dir() / fmt::format("recording-{}.json", free_candidate_);
  }

  // Options that stay off the real ports.
  td::control::ControlServerOptions fresh() {
    td::control::ControlServerOptions options;
    options.port = 0;
    options.discovery.candidates = {held_->port(), free_candidate_};
    return options;
  }

  void start() { start(fresh()); }
  void start(td::control::ControlServerOptions options, td::control::SharedApp app = nullptr) {
    options.discovery.read_time = std::chrono::milliseconds(100);
    options.discovery.ports = test_ports;
    options.recording_marker = marker_;
    options.routes = {&td::test::fake_routes};
    td::control::ControlStartOptions start_options;
    start_options.server = std::move(options);
    auto server = td::control::start_control_server(app, std::move(start_options));
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
  }

  std::uint16_t port() {
    auto bound = server_->wait_bound();
    EXPECT_TRUE(bound.has_value());
    return bound.value_or(0);
  }

  std::unique_ptr<td::test::PortHolder> held_;
  std::uint16_t free_candidate_ = 0;
  std::filesystem::path marker_;
  std::unique_ptr<td::control::ControlServer> server_;
};

TEST_F(ControlServerTest, ServesRequestsThroughTheFrontDoorOnKeptAliveConnections) {
  std::ofstream(marker_) << "{}";
  start();
  std::uint16_t p = port();
  EXPECT_TRUE(td::test::wait_for_log(fmt::format("[control] AI control API on http://127.0.0.1:{} (build 2026-05-22T13)", p)));
  EXPECT_FALSE(std::filesystem::exists(marker_));
  EXPECT_NE(td::test::log_text().find("[recorder] stale recording-active.json at startup (TD died mid-recording?), "
                                      "removing; the take's temp mp4 (if any) was never finalized and is lost"),
            std::string::npos);

  RawClient client(p);
  client.send(get("/first") + get("/second"));
  EXPECT_EQ(nlohmann::json::parse(body_of(client.read_response()))["path"], "/first");
  std::string second = client.read_response();
  EXPECT_EQ(nlohmann::json::parse(body_of(second))["path"], "/second");
  EXPECT_EQ(second.find("access-control-allow-origin"), std::string::npos);

  RawClient evil(p);
  evil.send("GET /health HTTP/1.1\r\nHost: evil.example\r\nOrigin: tessaren-app://localhost\r\n\r\n");
  std::string refused = evil.read_response();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403"));
  EXPECT_EQ(body_of(refused), td::net::forbidden_control(td::net::kNonLocalHostRefusal).body);
  EXPECT_EQ(refused.find("access-control-allow-origin"), std::string::npos);
}

// Work that reaches the windows without a request of its own uses the application the program's
// wiring installed; until then the slot says it has none, and starting a server changes neither.
TEST_F(ControlServerTest, TheControlAppIsTheWiredOneWhateverServerStarts) {
  td::control::control_app().reset();
  EXPECT_EQ(td::control::control_app().get()->app, nullptr);
  EXPECT_TRUE(td::control::control_app().answers_unavailable());
  start(fresh(), std::make_shared<td::shell::RecordingAppShell>());
  EXPECT_TRUE(td::control::control_app().answers_unavailable());

  auto wired = std::make_shared<td::shell::RecordingAppShell>();
  td::control::control_app().install({wired});
  server_.reset();
  start(fresh(), std::make_shared<td::shell::RecordingAppShell>());
  EXPECT_EQ(td::control::control_app().get()->app, wired);
  td::control::control_app().reset();
}

TEST_F(ControlServerTest, OnlyTheCallersOwnOriginMayReadAnswers) {
  start();
  // The routes write "access-control-allow-origin: *" (fake_routes); the server decides.
  struct Case {
    std::string request;
    std::string allowed;  // empty: no access-control-allow-origin at all
  } cases[] = {
      {get("/x", "Origin: tessaren-app://localhost\r\n"), "tessaren-app://localhost"},
      {get("/x"), ""},
      {"OPTIONS /x HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: tessaren-app://localhost\r\n\r\n",
       "tessaren-app://localhost"},
      {"OPTIONS /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ""},
      // The blind catastrophic call's refusal, and the same from our own page (which runs).
      {"POST /system/reboot HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", ""},
      {"POST /system/reboot HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: tessaren-app://localhost\r\nContent-Length: "
       "0\r\n\r\n",
       "tessaren-app://localhost"},
  };
  for (const Case& c : cases) {
    RawClient client(port());
    client.send(c.request);
    std::string answer = client.read_response();
    const std::string lower = td::test::lowercase(answer);
    if (c.allowed.empty()) {
      EXPECT_EQ(lower.find("access-control-allow-origin"), std::string::npos) << c.request;
    } else {
      EXPECT_EQ(td::test::count_of(lower, "access-control-allow-origin:"), 1u) << c.request;
      EXPECT_NE(answer.find("\r\naccess-control-allow-origin: " + c.allowed + "\r\n"), std::string::npos) << answer;
    }
  }
}

TEST_F(ControlServerTest, CatastrophicRouteGateOverHttp) {
  start();
  std::string base = fmt::format("http://127.0.0.1:{}", port());
  auto blind = td::net::post_json(base + "/system/reboot", "{}", std::chrono::seconds(10));
  ASSERT_TRUE(blind.has_value());
  auto refusal = nlohmann::json::parse(*blind);
  EXPECT_EQ(refusal["error"], "confirmation_required");
  EXPECT_EQ(refusal["ok"], false);
  EXPECT_EQ(refusal["_safety"]["level"], "catastrophic");

  td::net::HttpRequest confirmed;
  confirmed.method = "POST";
  confirmed.url = base + "/system/reboot?confirm=1";
  confirmed.body = "{\"why\":\"asked\"}";
  auto ran = td::net::fetch(confirmed);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->status, 200);
  EXPECT_EQ(nlohmann::json::parse(ran->body)["_safety"]["level"], "catastrophic");
  auto dispatched = td::test::take_last_call();
  ASSERT_TRUE(dispatched);
  EXPECT_EQ(dispatched->body, "{\"why\":\"asked\"}");

  td::net::HttpRequest preflight;
  preflight.method = "OPTIONS";
  preflight.url = base + "/anything";
  preflight.headers.add("Origin", "tessaren-app://localhost");
  auto pre = td::net::fetch(preflight);
  ASSERT_TRUE(pre.has_value());
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->headers.get("access-control-allow-origin"), "tessaren-app://localhost");
  EXPECT_EQ(pre->headers.get("access-control-allow-methods"), "GET, POST, OPTIONS");
}

TEST_F(ControlServerTest, AiThreadsAnswersGainHints) {
  td::control::ai_threads_hints().install({&hint_for_errors});
  start();
  std::string base = fmt::format("http://127.0.0.1:{}", port());
  for (const char* path : {"/ai-threads/list", "/ai-threadsX"}) {
    td::net::HttpRequest request;
    request.url = base + path;
    auto answer = td::net::fetch(request);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(nlohmann::json::parse(answer->body)["_hints"]["note"], std::string("see ") + path);
    EXPECT_EQ(answer->headers.get("content-length"), std::to_string(answer->body.size()));
  }
  td::net::HttpRequest other;
  other.url = base + "/ai-thread";
  EXPECT_FALSE(nlohmann::json::parse(td::net::fetch(other)->body).contains("_hints"));
  td::control::ai_threads_hints().reset();
}

TEST_F(ControlServerTest, DiscoveryAnswersOnTheFirstFreeCandidate) {
  start();
  auto discovery = server_->wait_discovery();
  ASSERT_EQ(discovery, free_candidate_);
  EXPECT_TRUE(td::test::wait_for_log(fmt::format("[discovery] bind 127.0.0.1:{} failed (bind 127.0.0.1:{}: ",
                                                 held_->port(), held_->port())));
  EXPECT_TRUE(td::test::wait_for_log(fmt::format("[discovery] responder on http://127.0.0.1:{}", free_candidate_)));
  EXPECT_NE(td::control::discovery_bound(), 0);

  const std::string body = td::control::discovery_responder_answer(test_ports());
  EXPECT_TRUE(body.starts_with("{\"_hint\":\"Discovery responder (candidates tried in order"));
  EXPECT_NE(body.find("\"control\":51234,\"control_port\":51234,\"control_url\":\"http://127.0.0.1:51234\""),
            std::string::npos);
  const std::string expected = fmt::format(
      "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}",
      body.size(), body);

  RawClient get_request(free_candidate_);
  get_request.send(get("/whatever"));
  EXPECT_EQ(get_request.read_all(), expected);

  RawClient post(free_candidate_);
  post.send("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nbody");
  EXPECT_EQ(post.read_all(), expected);

  RawClient silent(free_candidate_);
  EXPECT_EQ(silent.read_all(), expected);

  RawClient own_page(free_candidate_);
  own_page.send(get("/", "Origin: tessaren-app://localhost\r\n"));
  EXPECT_NE(own_page.read_all().find("\r\naccess-control-allow-origin: tessaren-app://localhost\r\n"),
            std::string::npos);
}

TEST_F(ControlServerTest, DiscoveryGivesUpWhenNoCandidateIsFree) {
  td::test::PortHolder other;
  auto options = fresh();
  options.discovery.candidates = {held_->port(), other.port()};
  start(options);
  EXPECT_EQ(server_->wait_discovery(), std::nullopt);
  EXPECT_TRUE(td::test::wait_for_log(
      "[discovery] no candidate port bindable, discovery unavailable (callers fall back to "
      "~/.velk/tessaren-control-url / ports.json)"));
  EXPECT_TRUE(port() != 0);  // the control API itself is unaffected
}

TEST_F(ControlServerTest, GivesUpAfterTheLastBindAttempt) {
  td::test::PortHolder busy;
  auto options = fresh();
  options.port = busy.port();
  options.bind_attempts = 3;
  options.bind_retry_pause = std::chrono::milliseconds(10);
  start(options);
  EXPECT_EQ(server_->wait_bound(), std::nullopt);
  std::string address = fmt::format("127.0.0.1:{}", busy.port());
  EXPECT_TRUE(td::test::wait_for_log(
      fmt::format("[control] GAVE UP binding {} after 3 attempts, control API DOWN; restart TD", address)));
  std::string log = td::test::log_text();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_NE(log.find(fmt::format("[control] bind {} attempt {}/3 failed: bind {}: ", address, attempt, address)),
              std::string::npos);
  }
  EXPECT_EQ(log.find(fmt::format("[control] bind {} attempt 4/3", address)), std::string::npos);
}

TEST_F(ControlServerTest, BindsOnALaterAttemptOnceThePortFrees) {
  auto busy = std::make_unique<td::test::PortHolder>();
  std::uint16_t wanted = busy->port();
  auto options = fresh();
  options.port = wanted;
  options.bind_retry_pause = std::chrono::milliseconds(50);
  start(options);
  std::string address = fmt::format("127.0.0.1:{}", wanted);
  ASSERT_TRUE(td::test::wait_for_log(fmt::format("[control] bind {} attempt 1/8 failed", address)));
  busy.reset();
  EXPECT_EQ(server_->wait_bound(), wanted);
  EXPECT_TRUE(td::test::wait_for_log(fmt::format("[control] bound {} on attempt ", address)));
}

TEST_F(ControlServerTest, RefusesConnectionsOfOtherUsers) {
  if (!td::test::can_switch_user()) {
    TD_REQUIREMENT_MISSING() << "needs root and setpriv to run a client as another user";
  }
  start();
  std::uint16_t p = port();
  EXPECT_NE(td::test::run_as_nobody(fmt::format("curl -s -m 10 -o /dev/null http://127.0.0.1:{}/health", p)), 0);
  EXPECT_TRUE(td::test::wait_for_log("[control] refused connection from 127.0.0.1:"));
  RawClient ours(p);
  ours.send(get("/health"));
  EXPECT_TRUE(ours.read_response().starts_with("HTTP/1.1 200"));
}

TEST_F(ControlServerTest, JsonBodiesAreBoundedAndTheUploadRouteKeepsItsOwnLimit) {
  start();
  const std::string base = fmt::format("http://127.0.0.1:{}", port());
  const std::string five_mib = "\"" + std::string(5 * 1024 * 1024, 'a') + "\"";
  struct Case {
    std::string path;
    bool chunked;
    long status;
  } cases[] = {{"/x", false, 413}, {"/x", true, 413}, {"/files/inject", false, 200}, {"/files/inject", true, 200}};
  for (const Case& c : cases) {
    td::net::HttpRequest request;
    request.method = "POST";
    request.url = base + c.path;
    request.body = five_mib;
    request.headers.add("Content-Type", "application/json");
    if (c.chunked) request.headers.add("Transfer-Encoding", "chunked");
    auto answer = td::net::fetch(request);
    ASSERT_TRUE(answer.has_value()) << c.path << ": " << answer.error();
    EXPECT_EQ(answer->status, c.status) << c.path << (c.chunked ? " chunked" : "");
    if (c.status == 200) {
      auto call = td::test::take_last_call();
      ASSERT_TRUE(call.has_value());
      EXPECT_EQ(call->body.size(), five_mib.size());
    }
  }
}

TEST_F(ControlServerTest, SlowClientsThatTimeOutLeaveTheServerAnswering) {
  auto options = fresh();
  options.limits.head_time = std::chrono::milliseconds(200);
  start(options);
  const std::uint16_t p = port();
  const std::size_t log_before = td::test::log_text().size();

  // Half a request head each, then silence past the head time limit.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<RawClient>(p));
    slow.back()->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  // Each is closed without an answer (nothing is written onto a connection that timed out).
  for (auto& client : slow) EXPECT_EQ(client->read_all(), "");

  std::vector<std::unique_ptr<RawClient>> burst;
  for (int i = 0; i < 100; ++i) {
    burst.push_back(std::make_unique<RawClient>(p));
    burst.back()->send(get("/health", "Connection: close\r\n"));
  }
  for (auto& client : burst) EXPECT_TRUE(client->read_all().starts_with("HTTP/1.1 200")) << "burst";
  RawClient fresh_client(p);
  fresh_client.send(get("/health"));
  EXPECT_TRUE(fresh_client.read_response().starts_with("HTTP/1.1 200"));
  // What the control-port watch asks.
  EXPECT_TRUE(td::test::run_sync(td::net::http_port_answers(p, std::chrono::seconds(5))));
  EXPECT_EQ(threads_that_never_sleep(), std::vector<std::string>{});
  // Slow clients are closed quietly: no error line for each.
  EXPECT_EQ(td::test::log_text().substr(log_before).find("[control] Error:"), std::string::npos);
}

}  // namespace
