// The one-shot callback proxy over real loopback, and the Claude sign-in routes over real HTTP
// with the workspace side played by stand-ins.

#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_cli_signin.h"
#include "ai/claude/claude_cli_signin_routes.h"
#include "base/port_config.h"
#include "control/dispatch_harness.h"
#include "control/oauth_proxy.h"
#include "net/loopback_judge.h"
#include "net/loopback_test_support.h"
#include "net/other_account_listener.h"
#include "support/loopback_responder.h"
#include "support/test_clock.h"

namespace td::ai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::LoopbackResponder;

// What a stand-in peer received, read from the test thread.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> requests;
  void add(const std::string& request) {
    std::lock_guard lock(mutex);
    requests.push_back(request);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return requests;
  }
  bool wait_for(std::size_t count) {
    for (int i = 0; i < 2000; ++i) {
      if (all().size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// Connects once the proxy listens (it binds on its own task after answering).
std::optional<test::RawClient> connect_when_up(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    try {
      return std::make_optional<test::RawClient>(port);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(10ms);
    }
  }
  return std::nullopt;
}

bool refuses_connections(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    try {
      test::RawClient probe(port);
    } catch (const std::exception&) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class OAuthProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    base::PortConfig ports;
    ports.code_server = editor_.port();
    ports.control = control_.port();
    base::set_runtime_ports(ports);
  }
  void TearDown() override { base::set_runtime_ports(base::PortConfig{}); }

  // The program's proxies: its waits, on the program's clock.
  const control::OAuthProxy proxy_;

  // The callback server's redirects, by the last part of the path; "{port}" is the callback's
  // port as the proxied path names it, "{control}" the desktop's control port.
  std::optional<std::string> redirect_for(const std::string& path) {
    static const std::vector<std::pair<std::string, std::string>> kHops = {
        {"/relative", "done"},
        {"/own-port", "http://localhost:{port}/landed?ok=1"},
        {"/control", "http://127.0.0.1:{control}/health"},
        {"/outside", "https://console.example/oauth/code/success"},
        {"/loop", "/proxy/{port}/loop"}};
    for (const auto& [suffix, location] : kHops) {
      if (!path.ends_with(suffix)) continue;
      const std::string port = path.substr(7, path.find('/', 7) - 7);  // "/proxy/<port>/..."
      std::string out = location;
      if (const auto at = out.find("{port}"); at != std::string::npos) out.replace(at, 6, port);
      if (const auto at = out.find("{control}"); at != std::string::npos) out.replace(at, 9, std::to_string(control_.port()));
      return out;
    }
    return std::nullopt;
  }

  Seen editor_seen_;
  Seen control_seen_;
  LoopbackResponder editor_{[this](const std::string& request) -> std::optional<std::string> {
    editor_seen_.add(request);
    const std::string path = LoopbackResponder::path_of(request);
    if (path.ends_with("/missing")) {
      return LoopbackResponder::answer(404, "text/plain", "no such page");
    }
    if (auto location = redirect_for(path)) {
      return fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                         *location);
    }
    return LoopbackResponder::answer(200, "text/html; charset=utf-8", "<p>Signed in</p>");
  }};
  LoopbackResponder control_{[this](const std::string& request) -> std::optional<std::string> {
    control_seen_.add(request);
    return LoopbackResponder::answer(200, "application/json", "{\"ok\":true}");
  }};
};

TEST_F(OAuthProxyTest, CarriesOneCallbackIntoTheWorkspaceThenCloses) {
  const std::uint16_t port = test::free_port();
  const json started = proxy_.start(port);
  EXPECT_EQ(started["ok"], true);
  EXPECT_EQ(started["port"], port);
  EXPECT_EQ(started["message"], fmt::format("Proxy listening on :{}", port));
  EXPECT_EQ(started["_hints"]["related"], json({"/claude-auth", "/claude/start-auth", "/open-url"}));

  auto browser = connect_when_up(port);
  ASSERT_TRUE(browser.has_value());
  browser->send(fmt::format("GET /callback?code=rigsecretcode&state=st HTTP/1.1\r\nHost: localhost:{}\r\n"
                            "Cookie: session=1\r\n\r\n",
                            port));
  const std::string answer = browser->read_all();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 16\r\n")) << answer;
  EXPECT_EQ(test::body_of(answer), "<p>Signed in</p>");

  ASSERT_EQ(editor_seen_.all().size(), 1u);
  const std::string forwarded = editor_seen_.all()[0];
  EXPECT_TRUE(forwarded.starts_with(fmt::format("GET /proxy/{}/callback?code=rigsecretcode&state=st HTTP/1.1", port)))
      << forwarded;
  EXPECT_EQ(forwarded.find("session=1"), std::string::npos);  // nothing of the browser's request but its target
  ASSERT_TRUE(control_seen_.wait_for(1));
  const std::string eval = control_seen_.all()[0];
  EXPECT_TRUE(eval.starts_with("POST /eval HTTP/1.1")) << eval;
  EXPECT_EQ(json::parse(LoopbackResponder::body_of(eval)),
            json({{"js", "window.dispatchEvent(new CustomEvent('tessaren-claude-auth-complete'))"}}));

  EXPECT_TRUE(refuses_connections(port)) << "a second callback must find the port closed";
  EXPECT_TRUE(test::wait_for_log(fmt::format("[oauth-proxy] Listening on :{} for OAuth callback", port)));
  EXPECT_TRUE(test::wait_for_log("[oauth-proxy] Forwarding: /callback?code=***&state=st"));
  EXPECT_TRUE(test::wait_for_log("[oauth-proxy] Callback complete, notifying frontend"));
  EXPECT_EQ(test::log_text().find("rigsecretcode"), std::string::npos);
}

TEST_F(OAuthProxyTest, ForeignRequestsAreRefusedWithoutUsingUpTheCallback) {
  const std::uint16_t port = test::free_port();
  proxy_.start(port);
  {
    auto rebound = connect_when_up(port);
    ASSERT_TRUE(rebound.has_value());
    rebound->send("GET /callback?code=x HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    EXPECT_TRUE(rebound->read_all().starts_with("HTTP/1.1 403 Forbidden")) << "a DNS-rebound page";
  }
  {
    test::RawClient page(port);
    page.send(fmt::format("GET /callback HTTP/1.1\r\nHost: localhost:{}\r\nOrigin: https://evil.example\r\n\r\n", port));
    EXPECT_TRUE(page.read_all().starts_with("HTTP/1.1 403 Forbidden")) << "a foreign page's request";
  }
  {
    test::RawClient twice(port);
    twice.send(fmt::format("GET /callback HTTP/1.1\r\nHost: localhost:{}\r\nHost: evil.example\r\n\r\n", port));
    EXPECT_TRUE(twice.read_all().starts_with("HTTP/1.1 403 Forbidden")) << "a repeated Host";
  }
  EXPECT_TRUE(editor_seen_.all().empty());
  test::RawClient browser(port);
  browser.send(fmt::format("GET /missing HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
  const std::string answer = browser.read_all();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n")) << answer;
  EXPECT_EQ(test::body_of(answer), "no such page");
  EXPECT_TRUE(control_seen_.wait_for(1));  // the page is told after an upstream 404 too
}

TEST_F(OAuthProxyTest, UnreachableEditorGives502AndThePageIsStillTold) {
  base::PortConfig ports = base::get_runtime_ports();
  ports.code_server = test::free_port();  // nothing listens there
  base::set_runtime_ports(ports);
  const std::uint16_t port = test::free_port();
  proxy_.start(port);
  auto browser = connect_when_up(port);
  ASSERT_TRUE(browser.has_value());
  browser->send("GET\r\n\r\n");  // no target: "/" is forwarded
  const std::string answer = browser->read_all();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\n")) << answer;
  EXPECT_TRUE(test::body_of(answer).starts_with("OAuth callback proxy error: ")) << answer;
  EXPECT_TRUE(control_seen_.wait_for(1));
  EXPECT_TRUE(test::wait_for_log("[oauth-proxy] Forwarding: /\n"));
}

// The workspace's answer decides nothing about where this side connects: redirects are followed
// only on the editor's port proxy (the tool's own localhost port being that same place), and any
// other one reaches the browser as a redirect it follows itself.
TEST_F(OAuthProxyTest, RedirectsAreFollowedOnlyWhileTheyStayOnTheEditor) {
  struct Case {
    std::string target;
    std::string want_head;       // how the browser's answer begins
    std::string want_location;   // its Location, when it is handed a redirect
    std::string want_last_path;  // what the editor was last asked for, "{port}" the callback's
  };
  const std::string control_health = fmt::format("http://127.0.0.1:{}/health", control_.port());
  const std::vector<Case> cases = {
      {"/relative", "HTTP/1.1 200 OK\r\n", "", "/proxy/{port}/done"},
      {"/own-port", "HTTP/1.1 200 OK\r\n", "", "/proxy/{port}/landed?ok=1"},
      {"/control", "HTTP/1.1 302 Found\r\n", control_health, "/proxy/{port}/control"},
      {"/outside", "HTTP/1.1 302 Found\r\n", "https://console.example/oauth/code/success", "/proxy/{port}/outside"},
      {"/loop", "HTTP/1.1 502 Bad Gateway\r\n", "", "/proxy/{port}/loop"},
  };
  std::size_t told = 0;
  for (const Case& c : cases) {
    const std::uint16_t port = test::free_port();
    proxy_.start(port);
    auto browser = connect_when_up(port);
    ASSERT_TRUE(browser.has_value()) << c.target;
    browser->send(fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", c.target, port));
    const std::string answer = browser->read_all();
    EXPECT_TRUE(answer.starts_with(c.want_head)) << c.target << ": " << answer;
    if (!c.want_location.empty()) {
      EXPECT_NE(answer.find("\r\nLocation: " + c.want_location + "\r\n"), std::string::npos) << answer;
      EXPECT_EQ(test::body_of(answer), "");
    } else if (c.want_head.find("200") != std::string::npos) {
      EXPECT_EQ(test::body_of(answer), "<p>Signed in</p>") << c.target;
    }
    std::string last = c.want_last_path;
    last.replace(last.find("{port}"), 6, std::to_string(port));
    const auto seen = editor_seen_.all();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().starts_with("GET " + last + " HTTP/1.1")) << c.target << ": " << seen.back();
    // The page is told in every case, and the control port hears nothing else.
    ASSERT_TRUE(control_seen_.wait_for(++told)) << c.target;
    for (const std::string& request : control_seen_.all()) {
      EXPECT_TRUE(request.starts_with("POST /eval HTTP/1.1")) << request;
    }
  }
}

// The callback carries the provider's sign-in code: a listener of another account that took the
// editor's port gets the connection refused before a byte of it, and the browser a 502.
TEST_F(OAuthProxyTest, NoCallbackReachesAnEditorPortOfAnotherAccount) {
  if (!td::test::can_switch_user()) GTEST_SKIP() << "needs root to listen as another account";
  net::reset_loopback_trust();
  td::test::OtherAccountListener theirs("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  ASSERT_NE(theirs.port(), 0);
  base::PortConfig ports = base::get_runtime_ports();
  ports.code_server = theirs.port();
  base::set_runtime_ports(ports);
  const std::uint16_t port = test::free_port();
  proxy_.start(port);
  auto browser = connect_when_up(port);
  ASSERT_TRUE(browser.has_value());
  browser->send(fmt::format("GET /callback?code=stolen-code HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", port));
  const std::string answer = browser->read_all();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
  EXPECT_EQ(theirs.next_connection(), 0) << "the listener heard a connection, and not a byte on it";
  EXPECT_TRUE(test::wait_for_log(fmt::format("[loopback] Port {} is held by ", theirs.port())));
  net::reset_loopback_trust();
}

TEST_F(OAuthProxyTest, SilentPeersTimeOutsAndBusyPortsEndTheProxy) {
  control::OAuthProxy::Options limits;
  limits.accept_wait = 300ms;
  limits.read_wait = 200ms;
  const control::OAuthProxy proxy(limits);

  const std::uint16_t idle = test::free_port();
  proxy.start(idle);
  EXPECT_TRUE(test::wait_for_log(fmt::format("[oauth-proxy] Listening on :{} for OAuth callback", idle)));
  EXPECT_TRUE(test::wait_for_log("[oauth-proxy] 5min timeout, shutting down"));
  EXPECT_TRUE(refuses_connections(idle));

  const std::uint16_t silent = test::free_port();
  proxy.start(silent);
  {
    auto peer = connect_when_up(silent);
    ASSERT_TRUE(peer.has_value());
    peer->shutdown_send();  // connects and sends nothing
    EXPECT_EQ(peer->read_all(), "");
  }
  EXPECT_TRUE(refuses_connections(silent));

  test::PortHolder held;
  const json answer = proxy.start(held.port());
  EXPECT_EQ(answer["ok"], true);  // the answer does not wait for the bind
  EXPECT_TRUE(test::wait_for_log(fmt::format("[oauth-proxy] Bind :{} failed: bind 127.0.0.1:{}", held.port(),
                                             held.port())));
  EXPECT_TRUE(editor_seen_.all().empty());
  EXPECT_TRUE(control_seen_.all().empty());
}

// ---- the routes over real HTTP ----

// The workspace as the sign-in reaches it: every command recorded, the poll answering from a
// script of outputs, the code's hand-over and the credentials check steered by the test.
struct WorkspaceStandin {
  std::mutex mutex;
  std::vector<std::string> root_commands;
  std::vector<std::string> velk_commands;
  std::vector<std::pair<std::string, std::string>> stdin_calls;
  std::vector<std::string> poll_outputs;  // one per poll, the last repeating
  std::size_t polls = 0;
  bool credentials = false;
  control::LoopbackPreflightResult preflight;

  std::size_t velk_count() {
    std::lock_guard lock(mutex);
    return velk_commands.size();
  }

  CliSigninExec exec() {
    CliSigninExec e;
    e.root = [this](const std::string& command) -> workspace::ExecResult {
      std::lock_guard lock(mutex);
      root_commands.push_back(command);
      if (command.find("python3 -") == std::string::npos) return "STARTED\n";
      if (poll_outputs.empty()) return "";
      return poll_outputs[std::min(polls++, poll_outputs.size() - 1)];
    };
    e.velk = [this](const std::string& command) -> workspace::ExecResult {
      std::lock_guard lock(mutex);
      velk_commands.push_back(command);
      return credentials ? "YES\n" : "NO\n";
    };
    e.velk_with_stdin = [this](const std::string& command, const std::string& input,
                               std::chrono::milliseconds) -> workspace::ExecResult {
      std::lock_guard lock(mutex);
      stdin_calls.emplace_back(command, input);
      return "";
    };
    e.preflight = [this] { return preflight; };
    return e;
  }
};

class CliSigninRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { install_claude_cli_signin_routes(signin_, proxy_); }

  // The program's callback proxies.
  const control::OAuthProxy proxy_;

  WorkspaceStandin workspace_;
  std::vector<std::string> opened_;
  std::mutex opened_mutex_;
  // The waits between polls and checks pass at once, as if their time had gone by.
  test::TestClock clock_;
  ClaudeCliSignin signin_{{.exec = workspace_.exec(),
                           .open_url = [this](std::string url) -> boost::asio::awaitable<void> {
                             std::lock_guard lock(opened_mutex_);
                             opened_.push_back(std::move(url));
                             co_return;
                           },
                           .clock = clock_},
                          {.polls = 4, .credential_checks = 3}};
  test::DispatchHarness server_;
};

TEST_F(CliSigninRoutesTest, StartWaitsForTheToolsUrlAndAnswersItRewritten) {
  const std::string url =
      "https://claude.ai/cai/oauth/authorize?code=true&redirect_uri=https%3A%2F%2Fconsole.anthropic.com%2Foauth%2Fcode%"
      "2Fcallback&state=abc";
  const std::string log = "\x1b]8;;" + url + "\x1b\\" + url + "\x1b]8;;\x1b\\\r\n";
  workspace_.poll_outputs = {"", "not json\n", json{{"log", log}, {"port", 45678}}.dump() + "\n"};
  workspace_.preflight = std::unexpected(json{{"loopback_blocked", true}, {"cause", "mirrored_off"}});

  const auto began = clock_.now();
  const auto answer = server_.post("/claude/cli-auth/start?force=1").json();
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(clock_.now() - began, 3 * 700ms) << "each look waits its 700 ms first";
  EXPECT_EQ(answer["url"],
            "https://claude.ai/cai/oauth/authorize?code=true&redirect_uri=http%3A%2F%2Flocalhost%3A45678%2Fcallback&"
            "state=abc");
  EXPECT_EQ(answer["localhost_callback"], true);
  EXPECT_TRUE(answer["_hints"]["note"].get<std::string>().starts_with("Open this URL via /open-url"));
  ASSERT_GE(workspace_.root_commands.size(), 4u);  // the start, then three polls
  EXPECT_EQ(workspace_.root_commands.size(), 4u);
  for (int i = 0; i < 500 && workspace_.velk_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(workspace_.velk_count(), 1u);
  EXPECT_NE(workspace_.velk_commands.back().find("derived-url.txt"), std::string::npos);
  EXPECT_TRUE(test::wait_for_log("[claude-cli-auth] primary authorize URL captured (localhost_callback=true)"));
}

TEST_F(CliSigninRoutesTest, StartIsBlockedByThePreflightUnlessForcedAndFailsWithoutAUrl) {
  workspace_.preflight =
      std::unexpected(json{{"loopback_blocked", true}, {"cause", "mirrored_off"}, {"message", "m"}});
  auto answer = server_.post("/claude/cli-auth/start").json();
  EXPECT_EQ(answer, json({{"ok", false}, {"blocked", {{"loopback_blocked", true}, {"cause", "mirrored_off"},
                                                      {"message", "m"}}}}));
  EXPECT_TRUE(workspace_.root_commands.empty()) << "nothing starts when blocked";
  EXPECT_TRUE(test::wait_for_log("[claude-cli-auth] preflight BLOCKED: mirrored_off"));

  workspace_.preflight = {};
  answer = server_.post("/claude/cli-auth/start").json();
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"],
            "the claude CLI did not produce an authorize URL (is `claude` installed and reachable in the workspace?)");
  EXPECT_TRUE(answer["_hints"]["note"].get<std::string>().starts_with("`claude auth login --claudeai` prints"));
  EXPECT_EQ(workspace_.root_commands.size(), 5u);  // the start and four polls
}

TEST_F(CliSigninRoutesTest, CodeGoesOnStandardInputOnly) {
  auto answer = server_.post("/claude/cli-auth/code", R"({"code":"  "})").json();
  EXPECT_EQ(answer, json({{"ok", false}, {"error", "body needs {code}"}}));
  EXPECT_EQ(server_.post("/claude/cli-auth/code", "not json").json()["error"], "body needs {code}");
  EXPECT_EQ(server_.post("/claude/cli-auth/code", R"({"code":42})").json()["error"], "body needs {code}");
  EXPECT_TRUE(workspace_.stdin_calls.empty());

  const std::string code = "ab'c$(touch /tmp/x)\"d";
  answer = server_.post("/claude/cli-auth/code", json{{"code", "  " + code + "\n"}}.dump()).json();
  EXPECT_EQ(answer, json({{"ok", false},
                          {"error", "the code was submitted but no credentials appeared, it may have been wrong or "
                                    "expired"}}));
  ASSERT_EQ(workspace_.stdin_calls.size(), 1u);
  EXPECT_EQ(workspace_.stdin_calls[0].second, code + "\n");
  EXPECT_EQ(workspace_.stdin_calls[0].first.find("ab'c"), std::string::npos);
  EXPECT_EQ(workspace_.velk_commands.size(), 3u);
  for (const auto& command : workspace_.velk_commands) EXPECT_EQ(command.find("ab'c"), std::string::npos);

  workspace_.credentials = true;
  const auto began = clock_.now();
  answer = server_.post("/claude/cli-auth/code", R"({"code":"good-code"})").json();
  EXPECT_EQ(answer, json({{"ok", true}, {"error", nullptr}}));
  EXPECT_EQ(clock_.now() - began, 1000ms) << "the first check, a second after the hand-over, finds the credentials";
  EXPECT_TRUE(test::wait_for_log("[claude-cli-auth] code submitted → authed=true"));
  EXPECT_EQ(test::log_text().find("good-code"), std::string::npos);
  EXPECT_EQ(test::log_text().find("ab'c"), std::string::npos);
}

TEST_F(CliSigninRoutesTest, PkceSignInOpensTheAuthorizePageAndItsCallbackChecksTheState) {
  const auto answer = server_.post("/claude-auth").json();
  EXPECT_EQ(answer["ok"], true);
  const std::string url = answer["auth_url"];
  EXPECT_EQ(answer["redirect_uri"], ClaudeOAuthSettings{}.redirect_uri);
  EXPECT_EQ(answer["_hints"]["related"], json({"/claude/start-auth", "/claude/inject-creds", "/claude/status"}));
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], url);
  EXPECT_TRUE(url.starts_with(ClaudeOAuthSettings{}.authorize_url + "?client_id=" + ClaudeOAuthSettings{}.client_id));
  EXPECT_NE(url.find("&code_challenge_method=S256&state="), std::string::npos);
  const std::string state = url.substr(url.rfind("state=") + 6);
  EXPECT_EQ(state.size(), 32u);

  auto page = server_.get("/oauth/callback?code=abc&state=wrong");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "Error: state mismatch");
  EXPECT_TRUE(page.header("Content-Type").starts_with("text/html"));
  // The wrong state left the sign-in pending: the provider's own return still completes it.
  EXPECT_NE(server_.get("/oauth/callback?code=abc&state=" + state).body.find("Authenticated!"), std::string::npos);
  EXPECT_EQ(server_.get("/oauth/callback?code=abc&state=" + state).body, "Error: no pending auth session");

  server_.post("/claude-auth");
  const std::string fresh = opened_.back().substr(opened_.back().rfind("state=") + 6);
  EXPECT_NE(server_.get("/oauth/callback?code=abc&state=" + fresh).body.find("Authenticated!"), std::string::npos);
  EXPECT_EQ(server_.get("/oauth/callback?state=" + fresh).body, "Error: no code in callback");
}

TEST_F(CliSigninRoutesTest, StartOauthProxyReadsPortOrUrl) {
  // The front door adds its note on the visible flow; the route's own answer is the rest.
  const auto routed = [this](const std::string& body) {
    json answer = server_.post("/start-oauth-proxy", body).json();
    EXPECT_EQ(answer["_safety"]["level"], "disruptive");
    answer.erase("_safety");
    return answer;
  };
  EXPECT_EQ(routed("{}"),
            json({{"error", "Provide 'port' (number) or 'url' (OAuth URL containing redirect_uri)"}}));
  EXPECT_EQ(server_.post("/start-oauth-proxy", "nonsense").json()["error"],
            "Provide 'port' (number) or 'url' (OAuth URL containing redirect_uri)");
  EXPECT_EQ(server_.post("/start-oauth-proxy", R"({"port":70000,"url":5})").json()["error"],
            "Provide 'port' (number) or 'url' (OAuth URL containing redirect_uri)");
  EXPECT_EQ(routed(R"({"url":"https://x/?redirect_uri=http://localhost:99999/"})"),
            json({{"error", "Could not extract port from URL"}}));

  test::PortHolder held;  // the proxies below fail to bind and end at once
  const std::uint16_t port = held.port();
  auto answer = server_.post("/start-oauth-proxy", json{{"port", port}, {"url", "ignored"}}.dump()).json();
  EXPECT_EQ(answer["port"], port);
  EXPECT_EQ(answer["message"], fmt::format("Proxy listening on :{}", port));
  const std::string twice =
      fmt::format("https://x/authorize?redirect_uri=http%253A%252F%252Flocalhost%253A{}%252Fcallback", port);
  answer = server_.post("/start-oauth-proxy", json{{"url", twice}, {"port", 0}}.dump()).json();
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["port"], port);
}

}  // namespace
}  // namespace td::ai
