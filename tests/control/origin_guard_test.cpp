// Which browser pages may drive the control API, asked over real loopback HTTP.

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/port_config.h"
#include "control/browser_open.h"
#include "control/browser_routes.h"
#include "control/dispatch_harness.h"
#include "net/http_client.h"
#include "net/request_guard.h"
#include "support/no_browsers.h"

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

// The control server's port, a free one for the proxy and the editor's held by this process (as
// its front holds it), as the ports of ours.
td::base::PortConfig publish_ports(const DispatchHarness& http, std::uint16_t editor) {
  td::base::PortConfig ports;
  ports.control = http.port();
  ports.proxy = td::test::free_port();
  ports.code_server = editor;
  td::base::set_runtime_ports(ports);
  return ports;
}

TEST(OriginGuard, OnlyOurOwnPagesReachTheRoutes) {
  DispatchHarness http;
  td::test::OwnLoopbackPort editor;
  const td::base::PortConfig ports = publish_ports(http, editor.port());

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
      {fmt::format("http://localhost:{}", ports.control), true},
      {fmt::format("http://localhost:{}", ports.code_server), true},
      // The reverse proxy's names serve other servers' pages: none of them drives a route here.
      {fmt::format("http://8080.localhost:{}", ports.proxy), false},
      {fmt::format("http://127.0.0.1:{}", ports.proxy), false},
      {fmt::format("http://localhost:{}", ports.proxy), false},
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

// What a browser adds to a request says who started it. A page of another site (a link, a frame,
// an image, a plain form) sends no Origin, so the door goes by Sec-Fetch-Site: only our own
// origin ("same-origin") passes without an Origin; "none" (the address bar, and a link from
// elsewhere that a foreign site redirected) only to open a page that neither acts nor reveals; a
// loopback page on another port ("same-site") and a localhost page ("cross-site") not at all.
// curl and agents send none of these headers and are not affected.
TEST(OriginGuard, BrowserRequestsThatNoPageOfOursMadeReachNothingThatActsOrReveals) {
  DispatchHarness http;
  // The picker's report (the route that acts here) is answered by the open routes' owner.
  td::control::SigninWatch watch({.clock = td::base::system_clock()});
  td::ai::ConsentWindow consent;
  const td::control::routes::BrowserOpening opening{.clock = td::base::system_clock(),
                                                    .signin_watch = watch,
                                                    .opener = td::test::opener_without_browsers(),
                                                    .running_browsers = [] { return nlohmann::json::object(); },
                                                    .consent_window = consent};
  td::control::routes::install_browser_opening(opening);
  struct Uninstall {
    ~Uninstall() { td::control::testing::uninstall_browser_routes(); }
  } uninstall;
  td::test::OwnLoopbackPort editor;
  const td::base::PortConfig ports = publish_ports(http, editor.port());

  enum class Expect { runs, foreign_page, cross_origin };
  struct Route {
    const char* name;
    std::string method, target;
  };
  const Route acts{"acts", "POST", "/browser-picker/opened"};
  const Route reveals{"reveals", "GET", "/auth-token"};
  const Route kept{"kept", "GET", "/oauth/callback?code=c&state=s"};
  const Route frame_page{"frame page", "GET", "/orbital-loader.html"};

  const std::optional<std::string> absent;
  const std::optional<std::string> ours = std::string("tessaren-app://localhost");
  const std::optional<std::string> loopback_ours = fmt::format("http://127.0.0.1:{}", ports.control);
  const std::optional<std::string> foreign = std::string("http://127.0.0.1:8000");
  struct Case {
    std::vector<std::pair<std::string, std::string>> browser;  // what the browser adds
    std::optional<std::string> origin;
    const Route* route;
    Expect expect;
  };
  const std::vector<std::pair<std::string, std::string>> curl = {};
  auto site = [](std::string value) {
    return std::vector<std::pair<std::string, std::string>>{
        {"Sec-Fetch-Site", value}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
  };
  const std::vector<std::pair<std::string, std::string>> mode_only = {{"Sec-Fetch-Mode", "no-cors"}};
  const std::vector<std::pair<std::string, std::string>> old_browser = {{"Upgrade-Insecure-Requests", "1"}};
  std::vector<Case> cases;
  for (const Route* route : {&acts, &reveals, &kept, &frame_page}) {
    const bool open = route == &kept || route == &frame_page;
    const Expect refused = open ? Expect::runs : Expect::foreign_page;
    for (const auto& headers : {site("cross-site"), site("same-site"), mode_only, old_browser}) {
      cases.push_back({headers, absent, route, refused});
      cases.push_back({headers, ours, route, Expect::runs});
      cases.push_back({headers, loopback_ours, route, Expect::runs});
      cases.push_back({headers, foreign, route, Expect::cross_origin});
    }
    for (const auto& headers : {site("same-origin"), site("none"), curl}) {
      const bool none = headers == site("none");
      cases.push_back({headers, absent, route, none && !open ? Expect::foreign_page : Expect::runs});
      cases.push_back({headers, ours, route, Expect::runs});
      cases.push_back({headers, foreign, route, Expect::cross_origin});
    }
  }
  // An unknown value, or two of them, is not taken for ours.
  cases.push_back({site("same-origin, cross-site"), absent, &acts, Expect::foreign_page});
  cases.push_back({{{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "cross-site"}}, absent, &acts, Expect::foreign_page});

  int n = 0;
  for (const Case& c : cases) {
    const std::string label = fmt::format("{} {} origin={}", c.route->name, c.browser.empty() ? "curl" : c.browser[0].first + "=" + c.browser[0].second,
                                          c.origin.value_or("-"));
    const std::string marker = fmt::format("https://example.com/case-{}", ++n);
    td::net::HttpRequest request;
    request.method = c.route->method;
    request.url = http.url(c.route->target);
    request.follow_redirects = false;
    for (const auto& [name, value] : c.browser) request.headers.add(name, value);
    if (c.origin) request.headers.add("Origin", *c.origin);
    if (c.route == &acts) {
      request.headers.add("Content-Type", "application/json");
      request.body = nlohmann::json{{"url", marker}}.dump();
    }
    auto answer = td::net::fetch(request);
    ASSERT_TRUE(answer.has_value()) << label;
    const auto last = http.get("/browser-picker/last-open").json()["last_open"];
    const bool recorded = last.is_object() && last["url"] == marker;
    switch (c.expect) {
      case Expect::runs:
        EXPECT_NE(answer->status, 403) << label << ": " << answer->body;
        if (c.route == &acts) {
          EXPECT_TRUE(recorded) << label;
        }
        break;
      case Expect::foreign_page:
        EXPECT_EQ(answer->status, 403) << label;
        EXPECT_EQ(answer->body, td::net::forbidden_control(td::net::kForeignPageRefusal).body) << label;
        EXPECT_FALSE(recorded) << label;
        break;
      case Expect::cross_origin:
        EXPECT_EQ(answer->status, 403) << label;
        EXPECT_NE(answer->body.find("cross-origin browser requests are not allowed"), std::string::npos) << label;
        EXPECT_FALSE(recorded) << label;
        break;
    }
  }
}

// Every GET that acts, signs in or reveals answers a navigation the browser marks "none" (the
// address bar, or a link from mail or a terminal that a foreign site redirected) with the
// refusal; only the program's own pages that neither act nor reveal open that way, and only the
// pages our pages frame open to other sites. The four window pages are the program's own: a page
// of another site reaches none of them, and the two whose start acts (the settings and ports
// windows) only our own web views open.
TEST(OriginGuard, ANoneNavigationOpensOnlyPagesThatNeitherActNorReveal) {
  DispatchHarness http;
  td::test::OwnLoopbackPort editor;
  publish_ports(http, editor.port());
  const std::vector<std::pair<std::string, std::string>> none_document = {
      {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
  const std::vector<std::pair<std::string, std::string>> none_frame = {
      {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}};
  const std::vector<std::pair<std::string, std::string>> cross_document = {
      {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
  enum Reach { guarded, own_page, open };
  const struct {
    const char* target;
    Reach reach;
  } routes[] = {
      {"/wiki-proxy/x", guarded},
      {"/wiki-proxy", guarded},
      {"/webview-proxy?url=https%3A%2F%2Fexample.com%2F", guarded},
      {"/capture/viewport", guarded},
      {"/logs/tail", guarded},
      {"/console", guarded},
      {"/auth-token", guarded},
      {"/browser-picker/last-open", guarded},
      {"/setup/flags", guarded},
      {"/health", guarded},
      {"/_manifest", guarded},
      {"/no-such-route", guarded},
      {"/api-explorer", own_page},
      {"/settings-window", guarded},
      {"/ports-window", guarded},
      {"/profile-window", own_page},
      {"/welcome.html", open},
      {"/orbital-loader.html", open},
      {"/dock-launch.html", open},
      {"/widget-launch.html", open},
      {"/favicon.ico", open},
      {"/oauth/callback?code=c&state=s", open},
  };
  const auto refused = [&](const std::string& target, const std::vector<std::pair<std::string, std::string>>& browser) {
    td::net::HttpRequest request;
    request.url = http.url(target);
    request.follow_redirects = false;
    for (const auto& [name, value] : browser) request.headers.add(name, value);
    auto answer = td::net::fetch(request);
    EXPECT_TRUE(answer.has_value()) << target;
    return answer && answer->status == 403 && answer->body == td::net::forbidden_control(td::net::kForeignPageRefusal).body;
  };
  for (const auto& route : routes) {
    EXPECT_EQ(refused(route.target, none_document), route.reach == guarded) << route.target << " none document";
    EXPECT_EQ(refused(route.target, none_frame), route.reach != open) << route.target << " none frame";
    EXPECT_EQ(refused(route.target, cross_document), route.reach != open) << route.target << " cross-site";
    EXPECT_FALSE(refused(route.target, {})) << route.target << " curl";
    EXPECT_FALSE(refused(route.target, {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}}))
        << route.target << " same-origin";
  }
  // The program's own web views mark their loads of our addresses with a header no page can add
  // to a navigation: only their top-level loads pass with it.
  auto own_view = none_document;
  own_view.emplace_back("X-Tessaren-Web-View", "1");
  auto own_frame = none_frame;
  own_frame.emplace_back("X-Tessaren-Web-View", "1");
  auto cross_marked = cross_document;
  cross_marked.emplace_back("X-Tessaren-Web-View", "1");
  auto twice = own_view;
  twice.emplace_back("X-Tessaren-Web-View", "1");
  auto other_value = none_document;
  other_value.emplace_back("X-Tessaren-Web-View", "yes");
  for (const std::string target :
       {"/console", "/logs/tail", "/wiki-proxy/x", "/capture/viewport", "/settings-window", "/ports-window"}) {
    EXPECT_FALSE(refused(target, own_view)) << target << " own web view";
    EXPECT_TRUE(refused(target, own_frame)) << target << " own web view's frame";
    EXPECT_TRUE(refused(target, cross_marked)) << target << " cross-site with the header";
    EXPECT_TRUE(refused(target, twice)) << target << " the header twice";
    EXPECT_TRUE(refused(target, other_value)) << target << " another value";
  }

  // A route that acts refuses a "none" request before it runs.
  td::net::HttpRequest request;
  request.url = http.url("/browser-picker/opened");
  request.method = "POST";
  for (const auto& [name, value] : none_document) request.headers.add(name, value);
  request.headers.add("Content-Type", "application/json");
  request.body = R"({"url":"https://example.com/none-post"})";
  auto answer = td::net::fetch(request);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(http.get("/browser-picker/last-open").json()["last_open"].dump().find("none-post"), std::string::npos);
}

}  // namespace
