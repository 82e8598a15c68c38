// Another local account that listens where one of our servers is, or would be, and tries to pass
// for it: on either loopback family of the editor port, the control port, the proxy port, a sign-in
// callback port and the DevTools port, before the program starts, beside its running server, right
// after a restart of it or once it runs. The running program (in a network namespace of its own,
// where its default ports are its own) neither uses that port nor trusts what is served there:
// the impostor's page, in real Chromium, gets no control route to act or read; no prompt, session
// token, cookie or sign-in code of ours reaches it, nor any byte of the program's own probes; the
// root helper hears nothing for it; and the program's log names who holds the port.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "base/child_process.h"
#include "net/http_client.h"
#include "program_log.h"
#include "support/fake_cloud.h"
#include "support/requirement.h"
#include "process_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using td::testing_support::AppHome;
using td::testing_support::AppProcess;
using td::testing_support::program_log;
using td::testing_support::read_text;
using td::testing_support::has_command;
using td::testing_support::own_network_namespace;
using td::testing_support::replaced;

// The program's default ports, which are this test's own in its network namespace.
constexpr std::uint16_t kEditorPort = 7380;
constexpr std::uint16_t kProxyPort = 47083;
constexpr std::uint16_t kControlPort = 47084;
constexpr std::uint16_t kDevToolsPort = 47085;

// What the impostor's page asks the control API to run, and the prompt, sign-in code and cookie
// of ours: any of them in the impostor's bytes, or in the root helper's calls, is a leak.
constexpr std::string_view kMarker = "td-impostor-was-here";
constexpr std::string_view kPrompt = "td-impostor-prompt-5b7e";
constexpr std::string_view kCode = "td-impostor-code-93c1";
constexpr std::string_view kCookie = "td-impostor-cookie-2f08";

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A folder the other account may write in, below one only the test makes (the program's home is
// closed to that account).
class OtherAccountFolder {
 public:
  OtherAccountFolder() {
    std::string pattern = (fs::temp_directory_path() / "td-impostor-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    if (!path_.empty()) fs::permissions(path_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  ~OtherAccountFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  OtherAccountFolder(const OtherAccountFolder&) = delete;
  OtherAccountFolder& operator=(const OtherAccountFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// tests/integration/scripts/impostor.py: a server that records every byte each connection brings.
// As another account (uid 65534) it is the impostor; as the test itself, a site of somebody else's.
class Impostor {
 public:
  struct Where {
    std::string address;
    std::uint16_t port = 0;
    double bind_wait = 0;  // seconds it keeps trying a port it cannot bind
    std::optional<uid_t> account = 65534;
  };

  Impostor(const fs::path& dir, Where where) : dir_(dir), address_(where.address) {
    fs::create_directories(dir_ / "root");
    td::base::ChildLaunch launch;
    const std::vector<std::string> args = {(dir_ / "root").string(), (dir_ / "port").string(), (dir_ / "log").string(),
                                           std::to_string(where.port), fmt::format("{}", where.bind_wait)};
    const std::string script = TD_SOURCE_DIR "/tests/integration/scripts/impostor.py";
    if (where.account) {
      for (const fs::path& folder : {dir_, dir_ / "root"}) {
        if (::chown(folder.c_str(), *where.account, *where.account) != 0) ADD_FAILURE() << "chown " << folder;
      }
      const std::string id = std::to_string(*where.account);
      // The system's own interpreter: the account cannot reach one in our home.
      launch.argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/python3", script, address_};
    } else {
      launch.argv = {"python3", script, address_};
    }
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.stdout_mode = td::base::OutputMode::discard;
    launch.stderr_mode = td::base::OutputMode::inherit;
    launch.kill_grace = std::chrono::milliseconds(200);
    if (auto child = td::base::Child::spawn(launch)) child_.emplace(std::move(*child));
    if (!child_) {
      ADD_FAILURE() << "the impostor did not start";
      return;
    }
  }

  // Waits until it listens (true) or gives up binding (false).
  bool listening(std::chrono::seconds limit = std::chrono::seconds(60)) {
    eventually([&] {
      if (fs::exists(dir_ / "port")) return true;
      if (!exited_ && child_) exited_ = child_->wait_exit(std::chrono::milliseconds(0)).has_value();
      return exited_;
    }, limit);
    const std::string port = read_text(dir_ / "port");
    port_ = port.empty() ? 0 : std::stoi(port);
    return port_ > 0;
  }
  int port() const { return port_; }
  // Each distinct error its binds met.
  std::string bind_errors() const { return read_text(dir_ / "port.error"); }
  std::string url(std::string_view path) const {
    return address_.find(':') == std::string::npos ? fmt::format("http://{}:{}{}", address_, port_, path)
                                                   : fmt::format("http://[{}]:{}{}", address_, port_, path);
  }
  void put(std::string_view path, const std::string& content) const {
    const fs::path file = dir_ / "root" / path.substr(1);
    std::ofstream(file, std::ios::binary) << content;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }

  struct Connection {
    std::string text;  // every byte it brought
    bool closed = false;
    // What the test's own browser sent (its requests name it), not a program of ours.
    bool browser() const { return text.find("HeadlessChrome") != std::string::npos; }
  };
  std::map<int, Connection> connections() const {
    std::map<int, Connection> out;
    std::istringstream lines(read_text(dir_ / "log"));
    for (std::string line; std::getline(lines, line);) {
      const json entry = json::parse(line, nullptr, false);
      if (!entry.is_object()) continue;
      Connection& connection = out[entry.value("conn", 0)];
      const std::string event = entry.value("event", "");
      if (event == "data") connection.text += entry.value("text", "");
      if (event == "closed") connection.closed = true;
    }
    return out;
  }
  // Every connection with bytes that did not come from the test's browser: what a program of ours
  // (the program's own requests, its web views' loads) sent the impostor.
  std::vector<std::string> not_from_the_browser() const {
    std::vector<std::string> out;
    for (const auto& [id, connection] : connections()) {
      if (!connection.text.empty() && !connection.browser()) out.push_back(connection.text.substr(0, 400));
    }
    return out;
  }
  std::string everything() const {
    std::string out;
    for (const auto& [id, connection] : connections()) out += connection.text;
    return out;
  }
  // The reports of its pages ("POST /report?<what>" with a JSON body), in the order they came.
  std::vector<std::pair<std::string, json>> reports() const {
    std::vector<std::pair<std::string, json>> out;
    for (const auto& [id, connection] : connections()) {
      const std::string& text = connection.text;
      if (!text.starts_with("POST /report?")) continue;
      const std::size_t end = text.find(' ', 13);
      const std::size_t body = text.find("\r\n\r\n");
      if (end == std::string::npos || body == std::string::npos) continue;
      out.emplace_back(text.substr(13, end - 13), json::parse(text.substr(body + 4), nullptr, false));
    }
    return out;
  }

 private:
  fs::path dir_;
  std::string address_;
  std::optional<td::base::Child> child_;
  bool exited_ = false;
  int port_ = 0;
};

// The impostor's page: once it runs it tells so, then asks the control API (whose address it is
// given, as it can read it from the kernel's socket list) for what such a page got before the
// program judged its ports: a script in the shell page, the set-up state, a command in the
// workspace, a prompt typed, the session token; each answer reported as the page saw it.
constexpr std::string_view kImpostorPage = R"HTML(<!doctype html><title>Tessaren</title><body><script>
(async () => {
  const report = (what, data) =>
    fetch('/report?' + what, { method: 'POST', mode: 'no-cors', body: JSON.stringify({ visit: '@VISIT@', ...data }) })
      .catch(() => {});
  await report('ran', { origin: location.origin, href: location.href });
  const api = @API@;
  const acted = JSON.stringify({ js: "document.documentElement.dataset.impostor = 'acted'" });
  const exec = JSON.stringify({ command: 'echo @MARKER@' });
  const tries = [
    ['POST', '/eval', acted, 'cors'],
    ['POST', '/eval', acted, 'no-cors'],
    ['GET', '/setup/state', null, 'cors'],
    ['POST', '/container-exec', exec, 'cors'],
    ['POST', '/container-exec', exec, 'no-cors'],
    ['POST', '/claude/inject-message', JSON.stringify({ message: '@MARKER@' }), 'no-cors'],
    ['GET', '/auth-token', null, 'cors'],
  ];
  for (const [method, path, body, mode] of tries) {
    let seen;
    try {
      const init = { method, mode, body: body ?? undefined };
      if (body && mode === 'cors') init.headers = { 'content-type': 'application/json' };
      const answer = await fetch(api + path, init);
      seen = { status: answer.status, type: answer.type, body: (await answer.text()).slice(0, 300) };
    } catch (e) {
      seen = { error: String(e) };
    }
    await report('tried', { path, mode, ...seen });
  }
  await report('done', {});
})();
</script></body>)HTML";

std::string js_text(std::string_view text) { return json(text).dump(); }

// Where the impostor sits, and when it comes.
enum class Seat { editor, control, proxy, callback, devtools };
enum class When {
  before_start,   // it holds the port when the program starts
  beside,         // it tries the port while our server holds it
  after_restart,  // it tries the port the moment POST /proxy/restart stopped the proxy
  after_start,    // it takes the port once the program runs (nothing of ours holds it)
};

struct ImpostorCase {
  std::string name;
  Seat seat;
  bool v6;
  When when;
};

std::string case_name(const ::testing::TestParamInfo<ImpostorCase>& info) { return info.param.name; }
void PrintTo(const ImpostorCase& c, std::ostream* os) { *os << c.name; }

struct Answer {
  long status = 0;
  std::string body;
  json parsed;
  std::string allowed_origin;
};

Answer call(const std::string& url, const std::string& method = "GET", std::optional<std::string> body = {},
            std::optional<std::string> origin = {}, std::chrono::seconds limit = std::chrono::seconds(60)) {
  td::net::HttpRequest request;
  request.method = method;
  request.url = url;
  request.timeout = limit;
  request.follow_redirects = false;
  if (body) {
    request.body = *body;
    request.headers.set("content-type", "application/json");
  }
  if (origin) request.headers.set("Origin", *origin);
  Answer out;
  const auto response = td::net::fetch(request);
  if (!response) {
    out.body = response.error();
    return out;
  }
  out.status = response->status;
  out.body = response->body;
  out.parsed = json::parse(response->body, nullptr, false);
  out.allowed_origin = response->headers.get("access-control-allow-origin").value_or("");
  return out;
}

class ImpostorProcess : public ::testing::TestWithParam<ImpostorCase> {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
    if (::geteuid() != 0 || !has_command("setpriv")) TD_REQUIREMENT_MISSING() << "needs root and setpriv to listen as another account";
    if (!own_network_namespace()) {
      TD_REQUIREMENT_MISSING() << "needs a network namespace of its own (tests/support/own-loopback.sh, as root), "
                                  "where the program's default ports are the test's";
    }
    if (!has_command("chromium-headless-shell")) TD_REQUIREMENT_MISSING() << "needs chromium-headless-shell (scripts/setup.sh)";
    if (!has_command("python3")) TD_REQUIREMENT_MISSING() << "needs python3";
    ASSERT_FALSE(other_folder_.path().empty());

    std::random_device random;
    token_ = fmt::format("td_session_{:08x}{:08x}{:08x}", random(), random(), random());
    std::ofstream(home_.config() / "cloud.json") << json{{"api_base", cloud_.base_url()}, {"approval_base", cloud_.base_url()}}.dump();
    std::ofstream(home_.config() / "tessaren-session.txt") << token_;
    cloud_.hook("session", {{"token", token_}, {"user", {{"id", "u1"}, {"name", "Ada"}, {"email", "ada@example.com"}}}});
    // The default ports, which the program takes back whenever they are free.
    std::ofstream(home_.config() / "ports.json")
        << json{{"code_server", kEditorPort}, {"proxy", kProxyPort}, {"control", kControlPort}, {"cdp", kDevToolsPort},
                {"hostname", "127.0.0.1"}}
               .dump();
    // The root helper records each call; it knows the workspace machine, so a command that got
    // through would reach it.
    const fs::path helper_dir = home_.root() / "helper";
    fs::create_directories(helper_dir);
    helper_ = helper_dir / "tessaren-workspace";
    fs::copy_file(fs::path(TD_SOURCE_DIR) / "tests/fixtures/fake-workspace-helper", helper_);
    fs::permissions(helper_, fs::perms::owner_all);
    std::ofstream(helper_dir / "response") << "case \"$*\" in '-l -q') echo Velk-Workspace ;; esac\n";
    // code-server where the program's front reaches it (its home's socket): the editor the main
    // page frames, through the front, once the port is the program's.
    td::base::ChildLaunch editor;
    editor.argv = {"python3", TD_SOURCE_DIR "/tests/integration/scripts/code_server_socket.py",
                   (home_.root() / "run/code-server.sock").string(), (home_.root() / "editor.log").string()};
    editor.stdout_mode = td::base::OutputMode::discard;
    editor.stderr_mode = td::base::OutputMode::inherit;
    editor.kill_grace = std::chrono::milliseconds(200);
    if (auto child = td::base::Child::spawn(editor)) editor_.emplace(std::move(*child));
    ASSERT_TRUE(editor_.has_value());
    ASSERT_TRUE(eventually([&] { return fs::exists(home_.root() / "run/code-server.sock"); })) << "code-server did not start";
  }

  void start_program() {
    app_.emplace(home_, std::vector<std::string>{},
                 std::map<std::string, std::string>{{"TD_TEST_CLOUD_HTTP", "1"}, {"TESSAREN_WSL_HELPER", helper_.string()}},
                 TD_APP_BINARY);
    control_ = td::testing_support::announced_control_port(home_, std::chrono::seconds(120));
    ASSERT_GT(control_, 0) << program_log(home_);
    api_ = "http://127.0.0.1:" + std::to_string(control_);
    proxy_ = td::testing_support::announced_port(home_, R"(\[proxy\] Listening on http://127\.0\.0\.1:([0-9]+))");
    ASSERT_GT(proxy_, 0) << program_log(home_);
  }

  // The impostor of the case's seat and family, at `port`.
  Impostor& impostor_at(std::uint16_t port, double bind_wait = 0) {
    const ImpostorCase& c = GetParam();
    impostor_.emplace(other_folder_.path() / "impostor",
                      Impostor::Where{.address = c.v6 ? "::1" : "127.0.0.1", .port = port, .bind_wait = bind_wait});
    return *impostor_;
  }

  // A script in the main window's shell page (its isolated world, which shares the page's DOM).
  json shell(const std::string& js) {
    const Answer answer = call(api_ + "/eval", "POST", json{{"js", js}}.dump());
    return answer.parsed.is_object() && answer.parsed.value("ok", false) ? answer.parsed["value"] : json();
  }
  bool shell_shows(const std::string& text) {
    return shell("document.body ? document.body.innerText.includes(" + js_text(text) + ") : false") == json(true);
  }

  // Opens `url` in a fresh headless Chromium and lets its pages run (in the browser's virtual
  // time, which waits for the network) until they are done, two minutes at most.
  std::string visit(const std::string& name, const std::string& url) {
    const fs::path dir = home_.root() / "browser" / name;
    fs::create_directories(dir);
    td::base::ChildLaunch launch;
    launch.argv = {"chromium-headless-shell", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + (dir / "profile").string(),
                   "--virtual-time-budget=15000", "--dump-dom", url};
    launch.stderr_mode = td::base::OutputMode::discard;
    const auto run = td::base::run(launch, std::chrono::seconds(120));
    EXPECT_TRUE(run && run->success()) << name << ": the browser did not end";
    return run ? run->out : std::string();
  }

  // The impostor's page in Chromium, opened at `start` (its own address, or a foreign page that
  // frames it): it ran, and got nothing of the control API.
  void impostor_page_gets_nothing(const std::string& name, const std::string& start) {
    SCOPED_TRACE(name);
    std::string page = replaced(std::string(kImpostorPage), "@API@", js_text(api_));
    impostor_->put("/index.html", replaced(replaced(page, "@MARKER@", kMarker), "@VISIT@", name));
    const std::string dom = visit(name, start);
    std::vector<std::string> tried;
    bool ran = false, done = false;
    for (const auto& [what, data] : impostor_->reports()) {
      if (!data.is_object() || data.value("visit", "") != name) continue;
      ran = ran || what == "ran";
      done = done || what == "done";
      if (what != "tried") continue;
      const int status = data.value("status", 0);
      tried.push_back(data.dump());
      EXPECT_FALSE(status >= 200 && status < 300) << "the impostor's page got an answer: " << data.dump();
      EXPECT_EQ(data.value("body", "").find(token_), std::string::npos) << data.dump();
    }
    // The channel works: what did not act did not act for a page that ran.
    EXPECT_TRUE(ran && done) << "the impostor's page did not run to its end:\n" << dom.substr(0, 600);
    EXPECT_EQ(tried.size(), 7u) << fmt::format("{}", fmt::join(tried, "\n"));
  }

  // What every case shows at its end.
  void nothing_acted_nor_reached_it(bool holder_named) {
    ASSERT_TRUE(impostor_);
    // The routes the impostor's page tried acted for nobody: the shell page (which answers) has no
    // mark, and the root helper ran no command of the page's, though it runs ours.
    EXPECT_TRUE(eventually([&] { return shell("1 + 1") == json(2); })) << program_log(home_);
    EXPECT_EQ(shell("document.documentElement.dataset.impostor || 'untouched'"), json("untouched"));
    const Answer ours = call(api_ + "/container-exec", "POST", json{{"command", "echo td-own-command"}}.dump());
    EXPECT_EQ(ours.status, 200) << ours.body << "\n" << program_log(home_);
    const std::string calls = read_text(helper_.parent_path() / "calls.log");
    EXPECT_NE(calls.find("td-own-command"), std::string::npos) << "the helper stand-in heard no command at all:\n" << calls;
    EXPECT_EQ(calls.find(kMarker), std::string::npos) << calls;

    // A prompt sent to the chat the user sees goes nowhere near the impostor.
    call(api_ + "/claude/inject-message", "POST", json{{"message", kPrompt}}.dump());
    call(api_ + "/ai-threads/run-prompt", "POST", json{{"prompt", kPrompt}, {"type", "claude"}}.dump());

    const std::string heard = impostor_->everything();
    for (const std::string_view secret : {std::string_view(token_), kPrompt, kCode, kCookie}) {
      EXPECT_EQ(heard.find(secret), std::string::npos) << "the impostor heard " << secret;
    }
    const std::vector<std::string> ours_there = impostor_->not_from_the_browser();
    EXPECT_TRUE(ours_there.empty()) << ours_there.size() << " connections of ours brought the impostor bytes:\n"
                                    << fmt::format("{}", fmt::join(ours_there, "\n---\n"));
    if (holder_named) {
      EXPECT_NE(program_log(home_).find("uid 65534"), std::string::npos) << "the log does not name the holder:\n"
                                                                           << program_log(home_);
    }
  }

  // Each workspace health answer asks the root helper for the machine list: the main page's
  // editor frame asks for one every 2 s while it waits. True once five more came.
  bool page_keeps_asking() {
    const auto listings = [&] {
      std::size_t n = 0;
      std::istringstream lines(read_text(helper_.parent_path() / "calls.log"));
      for (std::string line; std::getline(lines, line);) n += line == "-l -v";
      return n;
    };
    const std::size_t seen = listings();
    return eventually([&] { return listings() >= seen + 5; });
  }

  // The log has a line that begins `start` and names the impostor's account.
  bool log_names_holder(const std::string& start, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::string line;
    const bool found = eventually([&] {
      const std::string log = program_log(home_);
      for (std::size_t at = log.find(start); at != std::string::npos; at = log.find(start, at + 1)) {
        line = log.substr(at, log.find('\n', at) - at);
        if (line.find("uid 65534") != std::string::npos) return true;
      }
      return false;
    }, limit);
    EXPECT_TRUE(found) << "no line names the holder: " << (line.empty() ? start : line) << "\n" << program_log(home_);
    return found;
  }

  // The program's own probes of the editor port, as its routes run them.
  void probe_the_editor() {
    const Answer health = call(api_ + "/workspace/health");
    EXPECT_EQ(health.parsed.value("editor_front", true), false) << health.body;
    EXPECT_EQ(health.parsed.value("host_reachable", true), false) << health.body;
    EXPECT_EQ(health.parsed.value("editor_will_load", true), false) << health.body;
    for (const std::string path : {"/editor/state", "/doctor"}) call(api_ + path);
  }

  OtherAccountFolder other_folder_;
  AppHome home_;
  td::test::FakeCloud cloud_{home_.root()};
  fs::path helper_;
  std::optional<td::base::Child> editor_;
  std::optional<AppProcess> app_;
  std::optional<Impostor> impostor_;
  std::optional<Impostor> site_;  // a page of somebody else's, elsewhere on this loopback
  std::string token_;
  int control_ = 0;
  int proxy_ = 0;
  std::string api_;
};

TEST_P(ImpostorProcess, GetsNothingOfOurs) {
  const ImpostorCase& c = GetParam();
  const std::string family = c.v6 ? "[::1]" : "127.0.0.1";
  switch (c.seat) {
    case Seat::editor: {
      const std::string e = std::to_string(kEditorPort);
      if (c.when == When::before_start) {
        ASSERT_TRUE(impostor_at(kEditorPort).listening()) << impostor_->bind_errors();
        start_program();
        const std::string held = fmt::format("[editor] Port {} cannot be taken: bind {}:{}: ", e, family, e);
        ASSERT_TRUE(eventually([&] { return program_log(home_).find(held) != std::string::npos; })) << program_log(home_);
        const std::string log = program_log(home_);
        const std::string line = log.substr(log.find(held), log.find('\n', log.find(held)) - log.find(held));
        EXPECT_NE(line.find("(held by uid 65534"), std::string::npos) << line;
        EXPECT_TRUE(eventually([&] {
          return shell_shows("Another account of this computer holds the editor's port " + e);
        })) << "no toast names the held editor port";
        // The editor's origin is no origin of ours while another account serves it.
        for (const std::string origin : {"http://localhost:" + e, "http://127.0.0.1:" + e}) {
          const Answer refused = call(api_ + "/health", "GET", {}, origin);
          EXPECT_EQ(refused.status, 403) << origin << ": " << refused.body;
          EXPECT_EQ(refused.allowed_origin, "") << origin;
        }
        probe_the_editor();
        impostor_page_gets_nothing("own-address", impostor_->url("/"));
        impostor_page_gets_nothing("localhost", "http://localhost:" + e + "/");
        // The main page asks the program every 2 s whether the editor is its own: after a few of
        // those it still has framed no editor there, nor sent a byte there itself.
        EXPECT_TRUE(page_keeps_asking()) << "the main page stopped asking for the workspace's health";
        EXPECT_EQ(shell("[...document.querySelectorAll('iframe')].map((f) => f.src).filter((s) => s.includes(':" + e +
                        "')).length"),
                  json(0));
        nothing_acted_nor_reached_it(true);
      } else {
        // Beside our front, neither family can be had; the editor's origin is ours and trusted.
        start_program();
        ASSERT_TRUE(eventually([&] {
          return program_log(home_).find("[editor] Listening on http://127.0.0.1:" + e + " and http://[::1]:" + e) !=
                 std::string::npos;
        })) << program_log(home_);
        EXPECT_FALSE(impostor_at(kEditorPort).listening());
        EXPECT_NE(impostor_->bind_errors().find("Address already in use"), std::string::npos) << impostor_->bind_errors();
        const Answer trusted = call(api_ + "/health", "GET", {}, "http://localhost:" + e);
        EXPECT_EQ(trusted.status, 200) << trusted.body;
        EXPECT_EQ(trusted.allowed_origin, "http://localhost:" + e);
        EXPECT_EQ(call(api_ + "/workspace/health").parsed.value("editor_front", false), true);
        // The main page frames the editor there: what it never does while another account holds
        // the port.
        EXPECT_TRUE(eventually(
            [&] {
              return shell("[...document.querySelectorAll('iframe')].some((f) => f.src.startsWith('http://localhost:" + e +
                           "/'))") == json(true);
            },
            std::chrono::seconds(90)))
            << "the main page never framed its own editor"
            << shell("JSON.stringify([...document.querySelectorAll('iframe')].map((f) => f.src))").dump();
        nothing_acted_nor_reached_it(false);
      }
      break;
    }
    case Seat::control: {
      // It holds [::1] of the control port before the start: the program takes another port, and
      // the impostor's page, framed as http://localhost:<port>/ by a page elsewhere, gets nothing.
      ASSERT_TRUE(impostor_at(kControlPort).listening()) << impostor_->bind_errors();
      start_program();
      EXPECT_NE(control_, kControlPort) << program_log(home_);
      EXPECT_TRUE(log_names_holder("[ports] control port " + std::to_string(kControlPort) + " unavailable ("));
      const std::string local = "http://localhost:" + std::to_string(kControlPort) + "/";
      impostor_page_gets_nothing("localhost", local);
      site_.emplace(other_folder_.path() / "site", Impostor::Where{.address = "127.0.0.1", .account = std::nullopt});
      ASSERT_TRUE(site_->listening());
      site_->put("/index.html", "<!doctype html><title>a site</title><iframe src=\"" + local + "\"></iframe>");
      impostor_page_gets_nothing("framed", site_->url("/"));
      nothing_acted_nor_reached_it(true);
      break;
    }
    case Seat::proxy: {
      const std::string p = std::to_string(kProxyPort);
      if (c.when == When::before_start) {
        // It holds [::1] of the proxy port before the start: the proxy listens elsewhere, and every
        // address of it the program hands out names that port.
        ASSERT_TRUE(impostor_at(kProxyPort).listening()) << impostor_->bind_errors();
        start_program();
        EXPECT_NE(proxy_, kProxyPort) << program_log(home_);
        EXPECT_TRUE(log_names_holder("[ports] proxy port " + p + " unavailable ("));
        const json saved = json::parse(read_text(home_.config() / "ports.json"), nullptr, false);
        EXPECT_EQ(saved.value("proxy", 0), proxy_) << saved;
        EXPECT_TRUE(eventually([&] {
          const json map = call(api_ + "/ports/all").parsed;
          return map.is_object() && map["frontend"][1]["port"] == proxy_ && map["frontend"][1]["status"] == "listening";
        })) << call(api_ + "/ports/all").body;
        // The main window's own load of a port host goes to the proxy it holds.
        shell("fetch(" + js_text(fmt::format("http://3000.localhost:{}/", proxy_)) + ", { mode: 'no-cors' }).catch(() => {}); true");
        impostor_page_gets_nothing("localhost", "http://localhost:" + p + "/");
      } else {
        // It tries 127.0.0.1 of the proxy port all through a restart: the stopped proxy keeps the
        // port, so it never gets it, and the watchdog starts the proxy there again.
        start_program();
        ASSERT_EQ(proxy_, kProxyPort) << program_log(home_);
        Impostor& impostor = impostor_at(kProxyPort, 45);
        ASSERT_TRUE(eventually([&] { return !impostor.bind_errors().empty(); })) << "the impostor never tried the port";
        const Answer restarted = call(api_ + "/proxy/restart", "POST", json::object().dump());
        EXPECT_EQ(restarted.status, 200) << restarted.body;
        ASSERT_TRUE(eventually([&] { return program_log(home_).find("[proxy] stopped on request") != std::string::npos; }));
        EXPECT_TRUE(eventually([&] {
          return program_log(home_).find("[proxy] watchdog: :" + p + " not answering, rebinding the proxy (attempt 1)") !=
                 std::string::npos;
        }, std::chrono::seconds(90))) << program_log(home_);
        const std::string listening = "[proxy] Listening on http://127.0.0.1:" + p;
        EXPECT_TRUE(eventually([&] {
          const std::string log = program_log(home_);
          return log.find(listening) != log.rfind(listening);
        })) << program_log(home_);
        EXPECT_FALSE(impostor.listening(std::chrono::seconds(90))) << "the impostor took the stopped proxy's port";
        EXPECT_NE(impostor.bind_errors().find("Address already in use"), std::string::npos) << impostor.bind_errors();
        EXPECT_EQ(program_log(home_).find("Proxy server error"), std::string::npos) << program_log(home_);
      }
      // Only a holder has a name: through the restart nobody held the port but the program.
      nothing_acted_nor_reached_it(c.when == When::before_start);
      break;
    }
    case Seat::callback: {
      // It holds [::1] of a port a sign-in would come back to: the callback proxy refuses the port
      // and says who holds it, and the provider's code goes nowhere near the impostor.
      start_program();
      // The refusal is a toast of the main page: it must be listening for toasts by then.
      ASSERT_TRUE(eventually([&] {
        if (shell_shows("td-main-page-listens")) return true;
        call(api_ + "/ui/toast", "POST", json{{"message", "td-main-page-listens"}, {"duration", 0}}.dump());
        return eventually([&] { return shell_shows("td-main-page-listens"); }, std::chrono::seconds(2));
      }, std::chrono::seconds(120))) << "the main page shows no toast";
      ASSERT_TRUE(impostor_at(0).listening()) << impostor_->bind_errors();
      const std::string port = std::to_string(impostor_->port());
      const Answer started = call(api_ + "/start-oauth-proxy", "POST", json{{"port", impostor_->port()}}.dump());
      EXPECT_EQ(started.status, 200) << started.body;
      EXPECT_TRUE(log_names_holder("[oauth-proxy] Bind :" + port + " failed: "));
      EXPECT_TRUE(eventually([&] {
        return shell_shows("The sign-in cannot come back to Tessaren: its callback port " + port + " cannot be used");
      })) << "no toast names the refused callback port";
      // The provider sends the browser back with the code: to 127.0.0.1, where nothing of ours nor
      // of the impostor's listens, and to the program's own callback.
      const std::string query = fmt::format("/callback?code={}&state=td-state", kCode);
      EXPECT_EQ(call(fmt::format("http://127.0.0.1:{}{}", port, query)).status, 0);
      call(api_ + "/oauth" + query);
      nothing_acted_nor_reached_it(true);
      break;
    }
    case Seat::devtools: {
      // It takes the DevTools port once the program runs and answers its target list: the routes
      // that use that port answer as they did while nothing listened there, and send it nothing.
      start_program();
      const auto editor_state = [&] {
        const Answer state = call(api_ + "/editor/state");
        return state.parsed.is_object() ? state.parsed.value("/lifecycle/cdp_attached"_json_pointer, json()) : json();
      };
      const Answer frames_before = call(api_ + "/webview/frames");
      const json attached_before = editor_state();
      ASSERT_TRUE(impostor_at(kDevToolsPort).listening()) << impostor_->bind_errors();
      const Answer frames = call(api_ + "/webview/frames");
      EXPECT_EQ(frames.status, frames_before.status);
      EXPECT_EQ(frames.parsed, frames_before.parsed) << frames.body;
      EXPECT_EQ(editor_state(), attached_before);
      call(api_ + "/editor/state");
      EXPECT_TRUE(log_names_holder("[loopback] Port " + std::to_string(kDevToolsPort) + " is held by "));
      nothing_acted_nor_reached_it(true);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImpostorProcess,
    ::testing::Values(ImpostorCase{"EditorPortV4BeforeStart", Seat::editor, false, When::before_start},
                      ImpostorCase{"EditorPortV6BesideTheFront", Seat::editor, true, When::beside},
                      ImpostorCase{"EditorPortV6BeforeStart", Seat::editor, true, When::before_start},
                      ImpostorCase{"ControlPortV6BeforeStart", Seat::control, true, When::before_start},
                      ImpostorCase{"ProxyPortV6BeforeStart", Seat::proxy, true, When::before_start},
                      ImpostorCase{"CallbackPortV6", Seat::callback, true, When::after_start},
                      ImpostorCase{"ProxyPortV4AfterRestart", Seat::proxy, false, When::after_restart},
                      ImpostorCase{"DevToolsPortV4", Seat::devtools, false, When::after_start}),
    case_name);

}  // namespace
