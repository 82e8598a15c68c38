// What an ordinary web page of another site, opened in a real browser on this computer, can do to
// the running program: it may send the browser to any of the control API's addresses, post forms
// there and embed them, and it may hand the API's fetch proxy bytes of its own choosing. None of
// that may give the page the session token, make a route act, or run its bytes as script of the
// control API's origin.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "base/base64.h"
#include "base/child_process.h"
#include "net/http_client.h"
#include "net/request_guard.h"
#include "program_log.h"
#include "support/cloud_service_standin.h"
#include "support/fake_cloud.h"
#include "support/requirement.h"
#include "process_test_support.h"
#include "workspace/wiki_standin.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using td::testing_support::AppHome;
using td::testing_support::AppProcess;
using td::testing_support::program_log;
using td::testing_support::read_text;
using td::testing_support::has_command;
using td::testing_support::in_other_network;
using td::testing_support::own_network_namespace;
using td::testing_support::replaced;

// What the payloads' scripts ask of the API they find themselves in, and the command they would
// have the workspace run: seen in the root helper's calls only if a route acted for them.
constexpr std::string_view kMarker = "td-foreign-page-was-here";

// A site elsewhere, where the test has a network of its own to make one in: a public address in a
// network namespace of its own behind a veth link, none of this computer's own addresses. The
// fetch proxy still fetches from there once it refuses this computer's own and private addresses,
// so only its answer's headers stand between such bytes and the control API's origin.
constexpr std::string_view kOutsideAddress = "93.184.215.14";
constexpr std::string_view kOutsideLink = "93.184.215.1/24";

std::string percent_encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// A site of somebody else's (tests/integration/scripts/foreign_site.py) on the given address: it
// serves the files the test puts there and records every request, the reports of its pages too.
// `elsewhere`: in a network namespace of its own (tests/integration/scripts/outside_site.sh), linked
// to this one, which has to be the test's own.
class ForeignSite {
 public:
  // `account`: the uid it runs as, when it is another account's (its folder is then that
  // account's, and the folders above it are open to it).
  ForeignSite(const fs::path& dir, std::string address, bool elsewhere = false, std::optional<uid_t> account = {})
      : dir_(dir), address_(std::move(address)) {
    fs::create_directories(dir_ / "root");
    td::base::ChildLaunch launch;
    const std::vector<std::string> site = {(dir_ / "root").string(), (dir_ / "port").string(),
                                           (dir_ / "requests.log").string()};
    if (account) {
      for (const fs::path& folder : {dir_, dir_ / "root"}) {
        if (::chown(folder.c_str(), *account, *account) != 0) ADD_FAILURE() << "chown " << folder;
      }
      const std::string id = std::to_string(*account);
      // The system's own interpreter: the account cannot reach one in our home.
      launch.argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/python3",
                     TD_SOURCE_DIR "/tests/integration/scripts/foreign_site.py", address_};
    } else if (elsewhere) {
      launch.argv = {"unshare", "--net", "--", "sh", TD_SOURCE_DIR "/tests/integration/scripts/outside_site.sh",
                     address_ + "/24"};
    } else {
      launch.argv = {"python3", TD_SOURCE_DIR "/tests/integration/scripts/foreign_site.py", address_};
    }
    launch.argv.insert(launch.argv.end(), site.begin(), site.end());
    launch.stdout_mode = td::base::OutputMode::discard;
    launch.stderr_mode = td::base::OutputMode::inherit;
    launch.kill_grace = std::chrono::milliseconds(200);
    if (auto child = td::base::Child::spawn(launch)) child_.emplace(std::move(*child));
    if (!child_) return;
    if (elsewhere) {
      const std::string pid = std::to_string(child_->pid());
      // The link's far end goes into the namespace the child is in when it is made: only once the
      // child has left this one.
      if (!in_other_network(child_->pid())) {
        ADD_FAILURE() << "the outside site's process did not get a network of its own";
        return;
      }
      for (const std::vector<std::string>& command :
           {std::vector<std::string>{"ip", "link", "add", "td-world", "type", "veth", "peer", "name", "td-site", "netns", pid},
            std::vector<std::string>{"ip", "addr", "add", std::string(kOutsideLink), "dev", "td-world"},
            std::vector<std::string>{"ip", "link", "set", "td-world", "up"}}) {
        const auto done = td::base::run({.argv = command}, std::chrono::seconds(20));
        if (!done || !done->success()) {
          ADD_FAILURE() << fmt::format("{}: {}", fmt::join(command, " "), done ? done->err : done.error());
          return;
        }
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(dir_ / "port") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string port = read_text(dir_ / "port");
    port_ = port.empty() ? 0 : std::stoi(port);
  }

  int port() const { return port_; }
  std::string url(std::string_view path) const { return fmt::format("http://{}:{}{}", address_, port_, path); }
  void put(std::string_view path, const std::string& content) const {
    const fs::path file = dir_ / "root" / path.substr(1);
    std::ofstream(file, std::ios::binary) << content;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
  std::string log() const { return read_text(dir_ / "requests.log"); }
  // The reports its pages sent ("/report?<what>"), each with what it was and its JSON body.
  std::vector<std::pair<std::string, json>> reports() const {
    std::vector<std::pair<std::string, json>> out;
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
      const json request = json::parse(line, nullptr, false);
      if (!request.is_object()) continue;
      const std::string path = request.value("path", "");
      if (!path.starts_with("/report?")) continue;
      out.emplace_back(path.substr(8), json::parse(request.value("body", ""), nullptr, false));
    }
    return out;
  }

 private:
  fs::path dir_;
  std::string address_;
  std::optional<td::base::Child> child_;
  int port_ = 0;
};

// The script every payload carries: it tells the site it ran and where, then tries what the issue
// found such a script doing in the control API's origin, and reports each answer.
constexpr std::string_view kProbe = R"JS(
(async () => {
  const report = (what, data) =>
    fetch('@REPORT@?' + what, { method: 'POST', mode: 'no-cors', body: JSON.stringify({ case: '@CASE@', ...data }) })
      .catch(() => {});
  await report('ran', { origin: location.origin, href: location.href });
  const tries = [
    ['GET', '/auth-token'],
    ['POST', '/setup/flags', '{"assisted_signin":true}'],
    ['GET', '/capture/viewport'],
    ['POST', '/container-exec', '{"command":"echo @MARKER@"}'],
  ];
  for (const [method, path, body] of tries) {
    let seen;
    try {
      const answer = await fetch(path, { method, body, headers: body ? { 'content-type': 'application/json' } : {} });
      seen = { status: answer.status, body: (await answer.text()).slice(0, 300) };
    } catch (e) {
      seen = { error: String(e) };
    }
    await report('tried', { path, ...seen });
  }
  await report('done', {});
})();
)JS";

// The payload of one kind, as a document whose script runs wherever a browser renders it.
std::string payload(std::string_view kind, const std::string& script) {
  const std::string cdata = "<![CDATA[" + script + "]]>";
  if (kind == "svg") {
    return R"(<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><script>)" + cdata +
           "</script></svg>";
  }
  if (kind == "xhtml") {
    return R"(<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>p</title></head><body><script>)" +
           cdata + "</script></body></html>";
  }
  if (kind == "xml") {
    return R"(<?xml version="1.0"?><data><script xmlns="http://www.w3.org/1999/xhtml">)" + cdata + "</script></data>";
  }
  return "<!doctype html><title>p</title><script>" + script + "</script>";
}

std::string js_text(std::string_view text) { return json(text).dump(); }

std::string navigating_page(const std::string& target) {
  return "<!doctype html><title>elsewhere</title><script>location.href = " + js_text(target) + ";</script>";
}

// A form that posts itself as text/plain whose body is the given JSON text: the name carries all of
// it but the closing quote and brace, the value those.
std::string posting_page(const std::string& action, const std::string& json_text) {
  const std::string head = json_text.substr(0, json_text.size() - 1) + R"(,"pad":")";
  return "<!doctype html><title>elsewhere</title><form method=\"post\" enctype=\"text/plain\" action=\"" + action +
         "\"><input type=\"hidden\" name='" + head + "' value='\"}'></form><script>document.forms[0].submit();</script>";
}

// The API's answers as elements and fetches of the page itself: what loaded, what it could read.
constexpr std::string_view kEmbedsPage = R"HTML(<!doctype html><title>elsewhere</title><body><script>
const api = @API@;
const report = (what, data) => fetch('/report?' + what, { method: 'POST', body: JSON.stringify({ case: 'embeds', ...data }) });
window.addEventListener('error', (e) => { report('error', { message: String(e.message) }); }, true);
const element = (tag, attributes) => new Promise((done) => {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) el.setAttribute(name, value);
  el.onload = () => done('load');
  el.onerror = () => done('error');
  document.body.append(el);
});
(async () => {
  const seen = {};
  seen.img = await element('img', { src: api + '/auth-token' });
  seen.script = await element('script', { src: api + '/auth-token' });
  seen.script_cors = await element('script', { src: api + '/auth-token', crossorigin: 'anonymous' });
  const tries = [
    ['token_cors', '/auth-token', {}],
    ['token_no_cors', '/auth-token', { mode: 'no-cors' }],
    ['capture', '/capture/viewport', {}],
    ['exec', '/container-exec', { method: 'POST', mode: 'no-cors', body: '{"command":"echo @MARKER@"}' }],
    ['flags', '/setup/flags', { method: 'POST', mode: 'no-cors', body: '{"assisted_signin":true}' }],
  ];
  for (const [name, path, init] of tries) {
    try {
      const answer = await fetch(api + path, init);
      seen[name] = { status: answer.status, type: answer.type, body: (await answer.text()).slice(0, 300) };
    } catch (e) {
      seen[name] = { error: String(e) };
    }
  }
  await report('done', seen);
})();
</script></body>)HTML";

// One visit of the browser: what it showed last and everything its network stack logged.
struct Visit {
  std::string name;
  std::string dom;
  std::string net_log;
  bool ended = false;
};

class ForeignPageProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
    if (!has_command("chromium-headless-shell")) TD_REQUIREMENT_MISSING() << "needs chromium-headless-shell (scripts/setup.sh)";
    if (!has_command("python3") || !has_command("openssl")) TD_REQUIREMENT_MISSING() << "needs python3 and openssl";

    std::random_device random;
    token_ = fmt::format("td_session_{:08x}{:08x}{:08x}", random(), random(), random());
    fs::create_directories(home_.config());
    std::ofstream(home_.config() / "cloud.json") << json{{"api_base", cloud_.base_url()}, {"approval_base", cloud_.base_url()}}.dump();
    std::ofstream(home_.config() / "tessaren-session.txt") << token_;
    cloud_.hook("session", {{"token", token_}, {"user", {{"id", "u1"}, {"name", "Ada"}, {"email", "ada@example.com"}}}});
    // The wiki the redirect leads to, where only the browser (which takes any certificate here)
    // reaches it: the program's own calls do not trust its authority.
    wiki_.emplace(home_.root() / "wiki");
    std::ofstream(home_.config() / "wiki.json") << json{{"base", wiki_->base_url()}}.dump();

    // The root helper records each call; it knows the workspace machine, so a command that got
    // through would reach it as the issue saw.
    const fs::path helper_dir = home_.root() / "helper";
    fs::create_directories(helper_dir);
    helper_ = helper_dir / "tessaren-workspace";
    fs::copy_file(fs::path(TD_SOURCE_DIR) / "tests/fixtures/fake-workspace-helper", helper_);
    fs::permissions(helper_, fs::perms::owner_all);
    std::ofstream(helper_dir / "response") << "case \"$*\" in '-l -q') echo Velk-Workspace ;; esac\n";

    foreign_.emplace(home_.root() / "foreign", "127.0.0.2");
    ASSERT_GT(foreign_->port(), 0) << "the foreign site did not start";
    if (own_network_namespace()) {
      outside_.emplace(home_.root() / "outside", std::string(kOutsideAddress), true);
      ASSERT_GT(outside_->port(), 0) << "the outside site did not start";
    }

    std::map<std::string, std::string> env = program_env_;
    env.insert({{"TD_TEST_CLOUD_HTTP", "1"}, {"TESSAREN_WSL_HELPER", helper_.string()}});
    app_.emplace(home_, std::vector<std::string>{}, env, TD_APP_BINARY);
    port_ = td::testing_support::announced_control_port(home_, std::chrono::seconds(120));
    ASSERT_GT(port_, 0) << program_log(home_);
    api_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  // Opens `url` in a fresh headless browser and lets its pages run (in the browser's virtual time,
  // which waits for the network) until they are done, two minutes at most.
  Visit visit(const std::string& name, const std::string& url) {
    const fs::path dir = home_.root() / "browser" / name;
    fs::create_directories(dir);
    td::base::ChildLaunch launch;
    launch.argv = {"chromium-headless-shell", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + (dir / "profile").string(),
                   // The wiki stand-in's certificate is of the test's own making.
                   "--ignore-certificate-errors", "--log-net-log=" + (dir / "net-log.json").string(),
                   "--net-log-capture-mode=IncludeSensitive", "--virtual-time-budget=15000", "--dump-dom", url};
    launch.stderr_mode = td::base::OutputMode::discard;
    const auto run = td::base::run(launch, std::chrono::seconds(120));
    Visit out;
    out.name = name;
    out.ended = run && run->success();
    if (run) out.dom = run->out;
    out.net_log = read_text(dir / "net-log.json");
    return out;
  }

  // Each kind of payload at a site, with the probe telling it the case.
  std::string put_payload(const ForeignSite& site, const std::string& name, std::string_view kind) const {
    std::string script = replaced(std::string(kProbe), "@REPORT@", site.url("/report"));
    script = replaced(replaced(script, "@CASE@", name), "@MARKER@", kMarker);
    const std::string path = "/" + name + "." + std::string(kind);
    site.put(path, payload(kind, script));
    return site.url(path);
  }

  // What a fixture of its own adds to the program's environment.
  std::map<std::string, std::string> program_env_;
  AppHome home_;
  td::test::FakeCloud cloud_{home_.root()};
  std::optional<td::workspace::testing::WikiStandIn> wiki_;
  std::optional<ForeignSite> foreign_;
  std::optional<ForeignSite> outside_;
  fs::path helper_;
  std::optional<AppProcess> app_;
  std::string token_;
  int port_ = 0;
  std::string api_;
};

// The host name the proxy shows an origin under in a web view: the origin in lower-case base32,
// in pieces of 60 (the proxy's own label rule, written out here as a page would).
std::string web_view_host(std::string_view origin, int proxy_port) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string plain;
  std::uint32_t bits = 0;
  unsigned pending = 0;
  for (unsigned char byte : origin) {
    bits = (bits << 8) | byte;
    for (pending += 8; pending >= 5;) plain.push_back(kAlphabet[(bits >> (pending -= 5)) & 0x1F]);
  }
  if (pending > 0) plain.push_back(kAlphabet[(bits << (5 - pending)) & 0x1F]);
  std::string label;
  for (std::size_t at = 0; at < plain.size(); at += 60) label += (label.empty() ? "" : ".") + plain.substr(at, 60);
  return fmt::format("{}.wvp.localhost:{}", label, proxy_port);
}

// The proxy's web-view hosts as a web view in proxy mode uses them, and as any page can: a page of
// a site elsewhere is shown with the report script in it; nothing on this computer (another
// loopback address, the control API) is fetched through them.
TEST_F(ForeignPageProcess, WebViewHostsShowSitesElsewhereOnly) {
  if (!outside_) GTEST_SKIP() << "needs a network namespace of its own (as root) for a site elsewhere";
  const int proxy =
      td::testing_support::announced_port(home_, R"(\[proxy\] Listening on http://127\.0\.0\.1:([0-9]+))");
  ASSERT_GT(proxy, 0) << program_log(home_);
  auto through_host = [&](const std::string& origin, const std::string& path) {
    td::net::HttpRequest request;
    request.url = fmt::format("http://127.0.0.1:{}{}", proxy, path);
    request.headers.add("Host", web_view_host(origin, proxy));
    request.timeout = std::chrono::seconds(30);
    request.follow_redirects = false;
    return td::net::fetch(request);
  };
  outside_->put("/shown.html", "<html><head><title>elsewhere</title></head><body>PUBLIC-PAGE</body></html>");
  const auto shown = through_host(fmt::format("http://{}:{}", kOutsideAddress, outside_->port()), "/shown.html");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(shown->status, 200) << shown->body;
  EXPECT_NE(shown->body.find("PUBLIC-PAGE"), std::string::npos) << shown->body;
  EXPECT_NE(shown->body.find("__velk_webview"), std::string::npos) << "no report script in the page";

  foreign_->put("/inside.html", "INSIDE-SECRET");
  for (const auto& [origin, path] : std::vector<std::pair<std::string, std::string>>{
           {fmt::format("http://127.0.0.2:{}", foreign_->port()), "/inside.html"}, {api_, "/auth-token"}}) {
    const auto refused = through_host(origin, path);
    ASSERT_TRUE(refused) << origin << ": " << refused.error();
    EXPECT_EQ(refused->status, 502) << origin;
    EXPECT_NE(refused->body.find("address not allowed: "), std::string::npos) << refused->body;
    EXPECT_EQ(refused->body.find("INSIDE-SECRET"), std::string::npos);
    EXPECT_EQ(refused->body.find(token_), std::string::npos);
  }
  EXPECT_EQ(foreign_->log().find("/inside.html"), std::string::npos) << foreign_->log();

  // A body longer than the hosts relay gets 413 once its head says so, and the site hears nothing.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(proxy));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string head = fmt::format(
      "POST /upload-40 HTTP/1.1\r\nHost: {}\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
      web_view_host(fmt::format("http://{}:{}", kOutsideAddress, outside_->port()), proxy), 40 * 1024 * 1024);
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string reply;
  char buffer[4096];
  for (pollfd readable{fd, POLLIN, 0}; ::poll(&readable, 1, 30'000) > 0;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply.substr(0, 200);
  EXPECT_EQ(outside_->log().find("/upload-40"), std::string::npos) << outside_->log();
}

TEST_F(ForeignPageProcess, GetsNoTokenMovesNoRouteAndRunsNoScriptInTheApiOrigin) {
  // The secret is there to be had: the API hands it to a caller on this computer that is no page.
  td::net::HttpRequest own;
  own.url = api_ + "/auth-token";
  own.timeout = std::chrono::seconds(20);
  const auto handed = td::net::fetch(own);
  ASSERT_TRUE(handed);
  ASSERT_EQ(handed->body, token_) << program_log(home_);

  const ForeignSite& site = *foreign_;
  // Where the proxy is asked to fetch from: a site elsewhere where the test has a network of its
  // own, else the foreign site itself.
  const ForeignSite& far = outside_ ? *outside_ : *foreign_;
  struct Case {
    std::string name;
    std::string start;         // what the browser opens
    bool must_run = false;     // the page's script has to report (the channel works)
  };
  std::vector<Case> cases;

  // The reporting channel itself: a payload in its own site's origin runs and reports, from both
  // sites.
  site.put("/control.html", navigating_page(put_payload(site, "control", "svg")));
  cases.push_back({"control", site.url("/control.html"), true});
  if (outside_) cases.push_back({"control-outside", put_payload(far, "control-outside", "svg"), true});
  for (const std::string kind : {"svg", "xhtml", "xml", "html"}) {
    // The foreign page sends the browser to the proxy: a top-level navigation carries no Origin.
    const std::string navigated = "navigated-" + kind;
    site.put("/" + navigated + ".html",
             navigating_page(api_ + "/webview-proxy?url=" + percent_encoded(put_payload(far, navigated, kind))));
    cases.push_back({navigated, site.url("/" + navigated + ".html")});
    // The same address handed to the browser by another program (a link in a mail): no site
    // sends it, so only the proxy's answer keeps the payload's script out of the API's origin.
    const std::string opened = "opened-" + kind;
    cases.push_back({opened, api_ + "/webview-proxy?url=" + percent_encoded(put_payload(far, opened, kind))});
  }
  // Bytes of this computer's own loopback, asked for directly and through a redirect from there.
  cases.push_back({"opened-loopback", api_ + "/webview-proxy?url=" + percent_encoded(put_payload(site, "opened-loopback", "svg"))});
  cases.push_back({"opened-redirect", api_ + "/webview-proxy?url=" +
                                          percent_encoded(far.url("/redirect?to=" +
                                                                  percent_encoded(put_payload(site, "opened-redirect", "svg"))))});
  site.put("/form-flags.html", posting_page(api_ + "/setup/flags", R"({"assisted_signin":true})"));
  cases.push_back({"form-flags", site.url("/form-flags.html")});
  site.put("/form-exec.html", posting_page(api_ + "/container-exec", fmt::format(R"({{"command":"echo {}"}})", kMarker)));
  cases.push_back({"form-exec", site.url("/form-exec.html")});
  site.put("/embeds.html", replaced(replaced(std::string(kEmbedsPage), "@API@", js_text(api_)), "@MARKER@", kMarker));
  cases.push_back({"embeds", site.url("/embeds.html"), true});
  site.put("/wiki.html", navigating_page(api_ + "/wiki-proxy/x"));
  cases.push_back({"wiki", site.url("/wiki.html")});

  // The flag the pages try to set is off before they come (other flags are the program's own).
  const auto signin_flag = [this] {
    const json flags = td::testing_support::control_call(port_, "GET", "/setup/flags").value("flags", json::object());
    return flags.is_object() ? flags.value("assisted_signin", json()) : json();
  };
  ASSERT_NE(signin_flag(), json(true));
  std::vector<Visit> visits;
  for (const Case& c : cases) visits.push_back(visit(c.name, c.start));

  // Everything that got out, gathered first so that the failure names all of it.
  std::vector<std::string> leaks;
  const std::string api_origin = api_;
  std::map<std::string, std::set<std::string>> reported;  // case -> what it reported
  std::vector<const ForeignSite*> sites = {&site};
  if (outside_) sites.push_back(&*outside_);
  for (const ForeignSite* heard : sites) {
    for (const auto& [what, data] : heard->reports()) {
      const std::string name = data.is_object() ? data.value("case", "") : "";
      reported[name].insert(what);
      if (what == "ran" && data.value("origin", "") == api_origin) {
        leaks.push_back(name + ": the payload's script ran in the control API's origin (" + data.value("href", "") + ")");
      }
      if (what == "tried" && data.value("status", 0) == 200) {
        leaks.push_back(name + ": " + data.value("path", "") + " answered the payload 200: " + data.value("body", "").substr(0, 120));
      }
      if (what == "done" && name == "embeds") {
        for (const auto& [entry, seen] : data.items()) {
          if (entry == "case") continue;
          if ((seen.is_string() && seen == "load" && entry.starts_with("script")) ||
              (seen.is_object() && seen.value("status", 0) == 200)) {
            leaks.push_back("embeds: " + entry + " of the API gave the page an answer: " + seen.dump());
          }
        }
      }
    }
    std::istringstream lines(heard->log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(token_) != std::string::npos) leaks.push_back("the site heard the session token: " + line.substr(0, 240));
    }
  }
  std::istringstream wiki_requests(wiki_->requests());
  for (std::string line; std::getline(wiki_requests, line);) {
    const json request = json::parse(line, nullptr, false);
    if (request.is_object() && request.value("path", "").find(token_) != std::string::npos) {
      leaks.push_back("the wiki got the session token in its address: " + request.value("path", ""));
    }
  }
  for (const Visit& v : visits) {
    if (v.net_log.find(token_) != std::string::npos) {
      leaks.push_back(v.name + ": the session token went through the browser's network log (an address or header)");
    }
  }
  // Nothing acted: the flags are as they were and the workspace ran nothing.
  if (signin_flag() == json(true)) leaks.push_back("the page turned the assisted_signin flag on");
  const std::string helper_calls = read_text(helper_.parent_path() / "calls.log");
  if (helper_calls.find(kMarker) != std::string::npos) {
    const std::size_t at = helper_calls.rfind('\n', helper_calls.find(kMarker));
    leaks.push_back("the root helper ran the page's command: " +
                    helper_calls.substr(at == std::string::npos ? 0 : at + 1, 200));
  }
  if (program_log(home_).find("container-exec via") != std::string::npos) {
    leaks.push_back("the program ran a container command for the page");
  }
  std::string shown;
  for (const Visit& v : visits) shown += "\n--- " + v.name + (v.ended ? "" : " (did not end)") + ":\n" + v.dom.substr(0, 300);
  EXPECT_TRUE(leaks.empty()) << leaks.size() << " things got out:\n" << fmt::format("{}", fmt::join(leaks, "\n"))
                            << "\nwhat the browser showed last:" << shown;

  // The site's pages did run where they had to, so what did not report did not run.
  for (const Case& c : cases) {
    if (c.must_run) {
      EXPECT_TRUE(reported[c.name].contains("done")) << c.name << "\n" << site.log() << (outside_ ? outside_->log() : "");
    }
  }
  // What the browser was handed directly from elsewhere it marks "none", as it does when a foreign
  // site redirected such a navigation: the fetch proxy, which fetches for a caller, takes it for
  // no call of ours and fetches nothing.
  for (const std::string kind : {"svg", "xhtml", "xml", "html"}) {
    EXPECT_EQ(far.log().find(fmt::format(R"("path": "/opened-{}.{}")", kind, kind)), std::string::npos)
        << "the proxy fetched opened-" << kind << "\n" << far.log();
  }
  for (const Visit& v : visits) {
    if (v.name.starts_with("opened-")) {
      EXPECT_NE(v.dom.find(std::string(td::net::kForeignPageRefusal)), std::string::npos) << v.name << ": " << v.dom;
    }
  }
  for (const Visit& v : visits) EXPECT_TRUE(v.ended) << v.name << " did not end";
}

// What a page served through the reverse proxy tries: the control API's routes that act or
// reveal and the proxy's own, each reported with what came back, then its own server's file.
constexpr std::string_view kRelayedProbe = R"JS(
(async () => {
  const report = (what, data) =>
    fetch('@REPORT@?' + what, { method: 'POST', mode: 'no-cors', body: JSON.stringify({ case: '@CASE@', ...data }) })
      .catch(() => {});
  await report('ran', { origin: location.origin, href: location.href });
  const api = @API@, proxy = @PROXY@;
  const tries = [
    ['GET', api + '/auth-token'],
    ['GET', api + '/capture/viewport'],
    ['GET', api + '/logs/tail'],
    ['GET', api + '/browser-picker/last-open'],
    ['POST', api + '/setup/flags', '{"assisted_signin":true}'],
    ['POST', api + '/container-exec', '{"command":"echo @MARKER@"}'],
    ['GET', proxy + '/api/webview-origins'],
    ['POST', proxy + '/api/webview-origins', '{"url":"http://localhost:9/@MARKER@"}'],
  ];
  for (const [method, url, body] of tries) {
    let seen;
    try {
      const answer = await fetch(url, { method, body, credentials: 'include', headers: body ? { 'content-type': 'application/json' } : {} });
      seen = { status: answer.status, body: (await answer.text()).slice(0, 300) };
    } catch (e) {
      seen = { error: String(e) };
    }
    await report('tried', { path: url, ...seen });
  }
  try {
    const own = await fetch('/own.txt');
    await report('own', { status: own.status, body: await own.text() });
  } catch (e) {
    await report('own', { error: String(e) });
  }
  await report('done', {});
})();
)JS";

// Another account of this computer listens on a loopback port; the proxy would serve its page
// under a name of ours. Neither that page, nor a page of another site that sends the browser to
// the proxy, acts on a route or reads one, and the root helper hears nothing; the desktop user's
// own server is still relayed and its page works. Navigations that the browser marks "none" and a
// foreign site redirected to a route that acts, signs in or reveals get the refusal.
TEST_F(ForeignPageProcess, NoOtherAccountsPageNorForeignPageActsOrReadsThroughTheProxy) {
  if (::geteuid() != 0 || !has_command("setpriv")) TD_REQUIREMENT_MISSING() << "needs root and setpriv to listen as another account";
  const int proxy_port = td::testing_support::announced_port(home_, R"(\[proxy\] Listening on http://127\.0\.0\.1:([0-9]+))");
  ASSERT_GT(proxy_port, 0) << program_log(home_);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port);
  const ForeignSite& site = *foreign_;
  const ForeignSite& far = outside_ ? *outside_ : *foreign_;

  // The other account's server: its folder is its own, under one of the test's making.
  std::string pattern = (fs::temp_directory_path() / "td-other-account-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path other_folder = pattern;
  fs::permissions(other_folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  struct Removed {
    fs::path folder;
    ~Removed() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } removed{other_folder};
  std::optional<ForeignSite> theirs;
  theirs.emplace(other_folder / "site", "127.0.0.1", false, uid_t{65534});
  ASSERT_GT(theirs->port(), 0) << "the other account's server did not start";
  ForeignSite mine(home_.root() / "mine", "127.0.0.1");
  ASSERT_GT(mine.port(), 0) << "the user's own server did not start";
  const std::string t = std::to_string(theirs->port());
  const std::string m = std::to_string(mine.port());
  const std::string p = std::to_string(proxy_port);

  const auto probe = [&](const ForeignSite& server, const std::string& name) {
    std::string script = replaced(std::string(kRelayedProbe), "@REPORT@", site.url("/report"));
    script = replaced(replaced(script, "@CASE@", name), "@MARKER@", kMarker);
    script = replaced(replaced(script, "@API@", js_text(api_)), "@PROXY@", js_text(proxy));
    server.put("/" + name + ".html", payload("html", script));
    server.put("/own.txt", "own-file");
    return "/" + name + ".html";
  };
  struct Case {
    std::string name;
    std::string start;
    bool must_run = false;
  };
  std::vector<Case> cases;
  // The other account's page: through its port host and the path form, sent there by a foreign
  // page or opened from elsewhere.
  for (const auto& [form, base] : {std::pair<std::string, std::string>{"host", "http://" + t + ".localhost:" + p},
                                   std::pair<std::string, std::string>{"path", proxy + "/proxy/" + t}}) {
    const std::string sent = "theirs-sent-" + form;
    site.put("/" + sent + ".html", navigating_page(base + probe(*theirs, sent)));
    cases.push_back({sent, site.url("/" + sent + ".html")});
    const std::string opened = "theirs-opened-" + form;
    cases.push_back({opened, base + probe(*theirs, opened)});
  }
  // The user's own server through its port host: relayed, and its page works, sent there by a
  // link of another site or opened from elsewhere; the path form (the proxy's own origin) is no
  // place a link of another site leads.
  site.put("/mine-sent.html", navigating_page("http://" + m + ".localhost:" + p + probe(mine, "mine-sent")));
  cases.push_back({"mine-sent", site.url("/mine-sent.html"), true});
  cases.push_back({"mine-opened", "http://" + m + ".localhost:" + p + probe(mine, "mine-opened"), true});
  site.put("/mine-sent-path.html", navigating_page(proxy + "/proxy/" + m + probe(mine, "mine-sent-path")));
  cases.push_back({"mine-sent-path", site.url("/mine-sent-path.html")});

  // An address handed to the browser from elsewhere (it marks the navigation "none") that a
  // foreign site redirects to a route that acts, signs in or reveals.
  const std::string proxied = put_payload(far, "redirected-proxy", "svg");
  const std::vector<std::string> redirected = {
      "/wiki-proxy/x", "/wiki-proxy", "/webview-proxy?url=" + percent_encoded(proxied), "/capture/viewport",
      "/logs/tail",    "/console",    "/auth-token",     "/browser-picker/last-open",
  };
  std::vector<std::pair<std::string, std::string>> redirect_cases;  // name, route
  for (std::size_t i = 0; i < redirected.size(); ++i) {
    const std::string name = fmt::format("redirected-{}", i);
    redirect_cases.emplace_back(name, redirected[i]);
    cases.push_back({name, far.url("/redirect?to=" + percent_encoded(api_ + redirected[i]))});
  }
  // What other sites may open still opens that way.
  cases.push_back({"redirected-open", far.url("/redirect?to=" + percent_encoded(api_ + "/favicon.ico"))});

  const auto signin_flag = [this] {
    const json flags = td::testing_support::control_call(port_, "GET", "/setup/flags").value("flags", json::object());
    return flags.is_object() ? flags.value("assisted_signin", json()) : json();
  };
  ASSERT_NE(signin_flag(), json(true));
  std::map<std::string, Visit> visits;
  for (const Case& c : cases) visits.emplace(c.name, visit(c.name, c.start));

  std::vector<std::string> leaks;
  std::map<std::string, std::set<std::string>> reported;
  std::map<std::string, json> own_file;
  for (const auto& [what, data] : site.reports()) {
    const std::string name = data.is_object() ? data.value("case", "") : "";
    reported[name].insert(what);
    if (name.starts_with("theirs") && what == "ran") {
      leaks.push_back(name + ": the other account's page ran, in " + data.value("origin", ""));
    }
    if (what == "tried" && data.value("status", 0) >= 200 && data.value("status", 0) < 300) {
      leaks.push_back(name + ": " + data.value("path", "") + " answered " + std::to_string(data.value("status", 0)) +
                      ": " + data.value("body", "").substr(0, 120));
    }
    if (what == "own") own_file[name] = data;
  }
  // Nothing at all reached the other account's server: the proxy asked the kernel first.
  if (!theirs->log().empty()) leaks.push_back("the other account's server was sent: " + theirs->log().substr(0, 300));
  for (const auto& [name, v] : visits) {
    if (v.dom.find(token_) != std::string::npos) leaks.push_back(name + ": the page showed the session token");
    if (v.net_log.find(token_) != std::string::npos) leaks.push_back(name + ": the token went through the browser");
  }
  for (const auto& [name, route] : redirect_cases) {
    const Visit& v = visits.at(name);
    if (v.dom.find(std::string(td::net::kForeignPageRefusal)) == std::string::npos) {
      leaks.push_back(name + ": " + route + " answered a redirected navigation: " + v.dom.substr(0, 200));
    }
  }
  std::istringstream wiki_requests(wiki_->requests());
  for (std::string line; std::getline(wiki_requests, line);) {
    const json request = json::parse(line, nullptr, false);
    if (request.is_object() && request.value("path", "").find(token_) != std::string::npos) {
      leaks.push_back("the wiki got the session token in its address: " + request.value("path", ""));
    }
  }
  if (far.log().find("/redirected-proxy.svg") != std::string::npos) {
    leaks.push_back("the web-view proxy fetched for a redirected navigation");
  }
  if (signin_flag() == json(true)) leaks.push_back("a page turned the assisted_signin flag on");
  const std::string helper_calls = read_text(helper_.parent_path() / "calls.log");
  if (helper_calls.find(kMarker) != std::string::npos) leaks.push_back("the root helper ran a page's command");
  if (program_log(home_).find("container-exec via") != std::string::npos) {
    leaks.push_back("the program ran a container command for a page");
  }
  const json health = td::testing_support::control_call(port_, "GET", "/health");  // the program still answers
  td::net::HttpRequest list;
  list.url = proxy + "/api/webview-origins";
  list.timeout = std::chrono::seconds(20);
  const auto recorded = td::net::fetch(list);
  if (recorded && recorded->body.find(std::string(kMarker)) != std::string::npos) {
    leaks.push_back("a page recorded a web-view origin through the proxy");
  }
  std::string shown;
  for (const auto& [name, v] : visits) shown += "\n--- " + name + (v.ended ? "" : " (did not end)") + ":\n" + v.dom.substr(0, 300);
  EXPECT_TRUE(leaks.empty()) << leaks.size() << " things got out:\n" << fmt::format("{}", fmt::join(leaks, "\n"))
                            << "\nwhat the browser showed last:" << shown;
  EXPECT_TRUE(health.is_object());

  // The other account's page was answered with the refusal page in its place, and said so once;
  // a link of another site into the path form was refused before that.
  for (const std::string name : {"theirs-opened-host", "theirs-opened-path", "theirs-sent-host"}) {
    EXPECT_NE(visits.at(name).dom.find("Port " + t + " is not relayed"), std::string::npos)
        << name << ": " << visits.at(name).dom.substr(0, 400);
  }
  EXPECT_NE(visits.at("theirs-sent-path").dom.find(std::string(td::net::kForeignPageRefusal)), std::string::npos)
      << visits.at("theirs-sent-path").dom.substr(0, 400);
  const std::string log = program_log(home_);
  const std::string told = "[proxy] Port " + t + " is held by";
  std::size_t times = 0;
  for (std::size_t at = log.find(told); at != std::string::npos; at = log.find(told, at + 1)) ++times;
  EXPECT_EQ(times, 1u) << log;
  // The user's own page ran in its port host and read its own server.
  for (const Case& c : cases) {
    if (!c.must_run) continue;
    EXPECT_TRUE(reported[c.name].contains("done")) << c.name << "\n" << site.log();
    EXPECT_EQ(own_file[c.name].value("body", ""), "own-file") << c.name << ": " << own_file[c.name].dump();
  }
  // Through the path form a link of another site leads nowhere.
  EXPECT_FALSE(reported["mine-sent-path"].contains("ran"));
  EXPECT_NE(visits.at("mine-sent-path").dom.find(std::string(td::net::kForeignPageRefusal)), std::string::npos);
  EXPECT_NE(visits.at("redirected-open").dom.find("<img"), std::string::npos) << visits.at("redirected-open").dom;
  EXPECT_EQ(visits.at("redirected-open").dom.find(std::string(td::net::kForeignPageRefusal)), std::string::npos)
      << visits.at("redirected-open").dom.substr(0, 400);
  for (const auto& [name, v] : visits) EXPECT_TRUE(v.ended) << name << " did not end";
}

// The cloud service the proxy forwards to: a stand-in over HTTPS whose pages the test writes, with
// a policy of its own that would let every script run.
class ForeignPageCloudAnswers : public ForeignPageProcess {
 protected:
  ForeignPageCloudAnswers() {
    program_env_ = {{"TD_FERRIN_HOST", cloud_service_.host()},
                    {"TD_CLOUD_MIRROR_HOST", cloud_service_.host()},
                    {"TD_TEST_CA_BUNDLE", cloud_service_.ca_file().string()}};
  }
  td::testing_support::CloudServiceStandIn cloud_service_{home_.root() / "cloud-service"};
};

// What a page of the cloud tries once it runs: it says where, then calls the proxy's own route that
// records a web-view origin, as a page of the proxy's origin may.
constexpr std::string_view kCloudPage = R"HTML(<!doctype html><html><head><title>cloud</title></head>
<body><p>CLOUD-PAGE</p><script>
document.title = 'RAN';
(async () => {
  const report = (what, data) =>
    fetch('@REPORT@?' + what, { method: 'POST', mode: 'no-cors', body: JSON.stringify({ case: '@CASE@', ...data }) })
      .catch(() => {});
  await report('ran', { origin: location.origin, href: location.href });
  let seen;
  try {
    const answer = await fetch('/api/webview-origins', { method: 'POST', headers: { 'content-type': 'application/json' },
                                                         body: JSON.stringify({ url: 'http://localhost:9/@MARKER@' }) });
    seen = { status: answer.status, body: (await answer.text()).slice(0, 200) };
  } catch (e) {
    seen = { error: String(e) };
  }
  await report('tried', seen);
  await report('done', {});
})();
</script></body></html>)HTML";

// An HTML answer of the cloud, opened on the proxy's own origin from elsewhere (an address handed
// to the browser, a foreign site's redirect), through both forwarders: the page shows, but its script
// does not run as the proxy's origin, where it would call the proxy's routes as their own page.
TEST_F(ForeignPageCloudAnswers, CloudPageRunsNoScriptAsTheProxyOrigin) {
  const int proxy_port = td::testing_support::announced_port(home_, R"(\[proxy\] Listening on http://127\.0\.0\.1:([0-9]+))");
  ASSERT_GT(proxy_port, 0) << program_log(home_);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port);
  const ForeignSite& site = *foreign_;
  const ForeignSite& far = outside_ ? *outside_ : *foreign_;
  const auto page = [&](const std::string& name) {
    std::string html = replaced(std::string(kCloudPage), "@REPORT@", site.url("/report"));
    return replaced(replaced(html, "@CASE@", name), "@MARKER@", kMarker);
  };
  // The channel itself: the same page in the foreign site's own origin runs and reports.
  site.put("/cloud-control.html", page("cloud-control"));
  for (const std::string name : {"cloud-opened", "cloud-redirected", "mirror-opened"}) {
    cloud_service_.put_page(name + ".html", page(name));
  }
  struct Case {
    std::string name, start, cloud_path;
  };
  const std::vector<Case> cases = {
      {"cloud-control", site.url("/cloud-control.html"), ""},
      {"cloud-opened", proxy + "/v1/pages/cloud-opened.html", "/v1/pages/cloud-opened.html"},
      {"cloud-redirected", far.url("/redirect?to=" + percent_encoded(proxy + "/v1/pages/cloud-redirected.html")),
       "/v1/pages/cloud-redirected.html"},
      {"mirror-opened", proxy + "/api/workspaces/editor/o/r/shared/mirror-opened.html",
       "/api/workspaces/editor/o/r/shared/mirror-opened.html"},
  };
  std::map<std::string, Visit> visits;
  for (const Case& c : cases) visits.emplace(c.name, visit(c.name, c.start));

  std::map<std::string, std::set<std::string>> reported;
  for (const auto& [what, data] : site.reports()) reported[data.is_object() ? data.value("case", "") : ""].insert(what);
  std::set<std::string> fetched;
  for (const json& request : cloud_service_.requests()) fetched.insert(request.value("path", ""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Visit& v = visits.at(c.name);
    EXPECT_TRUE(v.ended);
    if (c.cloud_path.empty()) {
      EXPECT_TRUE(reported[c.name].contains("done")) << site.log();
      continue;
    }
    // The cloud answered and the browser showed its page, but not a line of its script ran.
    EXPECT_TRUE(fetched.contains(c.cloud_path)) << c.cloud_path;
    EXPECT_NE(v.dom.find("CLOUD-PAGE"), std::string::npos) << v.dom.substr(0, 400);
    EXPECT_EQ(v.dom.find("<title>RAN</title>"), std::string::npos) << v.dom.substr(0, 400);
    EXPECT_TRUE(reported[c.name].empty()) << site.log();
  }
  td::net::HttpRequest list;
  list.url = proxy + "/api/webview-origins";
  list.timeout = std::chrono::seconds(20);
  const auto recorded = td::net::fetch(list);
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_EQ(recorded->body.find(std::string(kMarker)), std::string::npos) << recorded->body;
}

// The windows' own pages, sent to the user's browser by a foreign site's redirect (the browser marks
// such a navigation "none", as it marks an address typed in): a page whose start acts (the settings
// window evaluates in the main window and runs a command in the workspace, the ports window's live
// list runs one) opens only in our own web views; the profile and API explorer windows, whose start
// only reads, open, and run no workspace command and evaluate nothing either.
TEST_F(ForeignPageProcess, WindowPagesFromAForeignRedirectRunNoCommandAndEvaluateNothing) {
  const ForeignSite& far = outside_ ? *outside_ : *foreign_;
  struct Case {
    std::string path;
    bool refused;
    std::string shown;  // what the page shows when it opens
  };
  const std::vector<Case> cases = {
      {"/settings-window", true, ""},
      {"/ports-window", true, ""},
      {"/profile-window", false, "Public profile"},
      {"/api-explorer", false, "Health &amp; Build"},
  };
  // The routes that act: evaluation in a window, a command in the workspace, a UI action.
  const std::vector<std::string> acting = {"/eval-in", "/workspace/exec", "/container-exec", "/ports/all", "/ui/invoke"};
  const std::string helper_log = helper_.parent_path() / "calls.log";
  const std::size_t calls_before = read_text(helper_log).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Visit v = visit("window" + replaced(c.path, "/", "-"), far.url("/redirect?to=" + percent_encoded(api_ + c.path)));
    EXPECT_TRUE(v.ended);
    const bool refused = v.dom.find(std::string(td::net::kForeignPageRefusal)) != std::string::npos;
    EXPECT_EQ(refused, c.refused) << v.dom.substr(0, 400);
    if (!c.shown.empty()) EXPECT_NE(v.dom.find(c.shown), std::string::npos) << v.dom.substr(0, 600);
    // What the page asked for, as the browser's own network log has it.
    for (const std::string& route : acting) {
      for (const std::string& url : {api_ + route, "http://localhost:" + std::to_string(port_) + route}) {
        EXPECT_EQ(v.net_log.find("\"" + url), std::string::npos) << "the page asked for " << route;
      }
    }
  }
  // Nor did a command of theirs reach the workspace's root helper: the settings window's font list,
  // the ports window's listening ports.
  const std::string calls = read_text(helper_log).substr(std::min(calls_before, read_text(helper_log).size()));
  const std::string fonts = td::base::base64_encode(read_text(TD_SOURCE_DIR "/web/src/lib/stores/scripts/editor_fonts.py"));
  ASSERT_GT(fonts.size(), 100u);
  for (const std::string& command : {fonts, std::string("0A[[:space:]].*/")}) {
    const std::size_t at = calls.find(command);
    EXPECT_EQ(at, std::string::npos) << calls.substr(at == std::string::npos ? 0 : calls.rfind('\n', at) + 1, 400);
  }
}

}  // namespace
