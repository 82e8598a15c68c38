// The control API and its discovery services as the running program serves them.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "net/http_client.h"
#include "program_log.h"
#include "support/requirement.h"

namespace {

using td::testing_support::AppHome;
using td::testing_support::AppProcess;
using ::testing::HasSubstr;
using ::testing::Not;

td::net::HttpResponse get(const std::string& url, td::net::Headers headers = {}) {
  td::net::HttpRequest request;
  request.url = url;
  request.headers = std::move(headers);
  request.timeout = std::chrono::seconds(10);
  auto response = td::net::fetch(request);
  EXPECT_TRUE(response) << url << ": " << (response ? "" : response.error());
  return response ? *response : td::net::HttpResponse{};
}

using td::testing_support::announced_control_port;
using td::testing_support::program_log;

// Runs `js` in the main window's shell page through the control API; null when it failed.
nlohmann::json eval_in_shell(const std::string& base, const std::string& js) {
  td::net::HttpRequest request;
  request.method = "POST";
  request.url = base + "/eval-in";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = nlohmann::json{{"target", "shell"}, {"js", js}}.dump();
  request.timeout = std::chrono::seconds(20);
  const auto response = td::net::fetch(request);
  if (!response) return nullptr;
  const auto answer = nlohmann::json::parse(response->body, nullptr, false);
  if (answer.is_discarded() || !answer.value("ok", false)) return nullptr;
  return answer.value("value", nlohmann::json());
}

// Asks the shell page the same question until the answer holds `want` (the limit guards a hang).
bool shell_answers(const std::string& base, const std::string& js, const std::string& want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto value = eval_in_shell(base, js);
    if (value.is_string() && value.get<std::string>().find(want) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

TEST(ControlApiProcess, ServesTheControlApiWithItsGuardsAndEndsCleanlyOnSigterm) {
  if (std::getenv("DISPLAY") == nullptr) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
  AppHome home;
  AppProcess app(home, {}, {}, TD_APP_BINARY);
  const int port = announced_control_port(home);
  ASSERT_GT(port, 0) << program_log(home);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  const auto health = get(base + "/health");
  EXPECT_EQ(health.status, 200);
  const auto body = nlohmann::json::parse(health.body, nullptr, false);
  EXPECT_EQ(body.value("ok", false), true) << health.body;
  EXPECT_EQ(body.value("port", 0), port);

  const auto manifest = get(base + "/_manifest");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_THAT(manifest.body, HasSubstr("\"/health\""));

  td::net::HttpRequest pong;
  pong.method = "POST";
  pong.url = base + "/ui/_bus-pong";
  const auto echoed = td::net::fetch(pong);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, R"({"ok":true})");

  const auto rebinding = get(base + "/health", {{"Host", "evil.example"}});
  EXPECT_EQ(rebinding.status, 403);
  EXPECT_THAT(rebinding.body, HasSubstr("non-local Host header"));

  // The main window shows the embedded shell, and its pages resolve inside the running program:
  // with nobody signed in, the sign-in page.
  EXPECT_TRUE(shell_answers(base, "document.body.innerText", "Log in to Tessaren")) << program_log(home);

  // An error thrown in the page reaches the program's log the way the page's boot script sends it.
  eval_in_shell(base, "setTimeout(() => { throw new Error('thrown-by-the-test') }, 0); 1");
  bool logged = false;
  for (int i = 0; i < 600 && !logged; ++i) {
    const std::string log = program_log(home);
    logged = log.find("[JS ERROR]") != std::string::npos && log.find("thrown-by-the-test") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(logged) << program_log(home);

  // Navigating after the answer: a page that goes away mid-evaluation leaves the call to time out.
  eval_in_shell(base, "setTimeout(() => { location.href = '/first-run' }, 50); 1");
  EXPECT_TRUE(shell_answers(base, "document.querySelector('h1')?.innerText ?? ''", "Velk Tessaren"));
  eval_in_shell(base, "setTimeout(() => { location.href = '/settings-window' }, 50); 1");
  EXPECT_TRUE(shell_answers(base, "document.title + ' | ' + (document.body.innerText.includes('not built yet') ? 'stand-in' : 'built')",
                            "Settings - Tessaren | built"));

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
  EXPECT_TRUE(std::filesystem::exists(home.config() / "clean-shutdown"));
}

// Waits until the program's log holds the text (a minute at most).
bool logged(const AppHome& home, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (program_log(home).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The inodes of the listening TCP sockets in the process's network namespace, with their port.
std::map<std::string, int> listening_inodes(pid_t pid) {
  std::map<std::string, int> inodes;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A") inodes[inode] = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    }
  }
  return inodes;
}

struct OpenDescriptor {
  int fd;
  std::string target;  // what /proc/<pid>/fd/<fd> points at
  bool cloexec;
};

std::vector<OpenDescriptor> descriptors_of(pid_t pid) {
  std::vector<OpenDescriptor> out;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    OpenDescriptor d;
    d.fd = std::stoi(entry.path().filename().string());
    d.target = std::filesystem::read_symlink(entry.path(), ec).string();
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(d.fd));
    std::string key, value;
    unsigned long flags = 0;
    while (info >> key >> value) {
      if (key == "flags:") flags = std::stoul(value, nullptr, 8);
    }
    d.cloexec = (flags & O_CLOEXEC) != 0;
    out.push_back(d);
  }
  return out;
}

TEST(ControlApiProcess, EverySocketOfTheProgramIsClosedOnExec) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (the tests run under xvfb-run)";
  // With the direct API's own port taken it listens on a port the system picks.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in direct{};
  direct.sin_family = AF_INET;
  direct.sin_port = htons(8770);
  direct.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(holder, reinterpret_cast<sockaddr*>(&direct), sizeof direct);
  (void)::listen(holder, 1);

  // Only what the program opens itself counts: nothing of this test's own passes on to it.
  for (const OpenDescriptor& d : descriptors_of(::getpid())) {
    if (d.fd > 2) ::fcntl(d.fd, F_SETFD, FD_CLOEXEC);
  }
  AppHome home;
  AppProcess app(home, {}, {}, TD_APP_BINARY);
  const int port = announced_control_port(home);
  ASSERT_GT(port, 0) << program_log(home);
  ASSERT_TRUE(logged(home, "[direct-api] DEPRECATED shim on http://127.0.0.1:")) << program_log(home);
  // One discovery responder per process: the listener on the well-known port, or (when another
  // process holds that port) the control server's responder on a later candidate, never both.
  constexpr std::string_view kListener = "[discover] Discovery server on http://127.0.0.1:";
  constexpr std::string_view kResponder = "[discovery] responder on http://127.0.0.1:";
  const auto responders = [&home, kListener, kResponder] {
    const std::string log = program_log(home);
    return (log.find(kListener) != std::string::npos) + (log.find(kResponder) != std::string::npos);
  };
  // The listener starts before the control API announces its port.
  ASSERT_TRUE(program_log(home).find(kListener) != std::string::npos || logged(home, std::string(kResponder)))
      << program_log(home);
  // A kept-alive connection to the control API stays open while the descriptors are read.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in control{};
  control.sin_family = AF_INET;
  control.sin_port = htons(static_cast<std::uint16_t>(port));
  control.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&control), sizeof control), 0);
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  char answer[16];
  ASSERT_GT(::read(client, answer, sizeof answer), 0);

  const auto listening = listening_inodes(app.pid());
  std::set<int> listening_ports;
  int sockets = 0;
  for (const OpenDescriptor& d : descriptors_of(app.pid())) {
    // Files the libraries keep open are theirs (the web engine holds /dev/urandom without the
    // flag); every socket is the program's.
    if (!d.target.starts_with("socket:[")) continue;
    EXPECT_TRUE(d.cloexec) << "fd " << d.fd << " -> " << d.target;
    ++sockets;
    const std::string inode = d.target.substr(8, d.target.size() - 9);
    if (auto it = listening.find(inode); it != listening.end()) listening_ports.insert(it->second);
  }
  // The control API, the one discovery responder and the direct API.
  EXPECT_TRUE(listening_ports.contains(port));
  EXPECT_GE(listening_ports.size(), 3u) << "listening ports found: " << listening_ports.size();
  EXPECT_GT(sockets, 3);
  EXPECT_EQ(responders(), 1) << program_log(home);
  ::close(client);
  ::close(holder);
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
}

}  // namespace

namespace {

td::net::HttpResponse post(const std::string& url, const std::string& body) {
  td::net::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = body;
  request.headers = {{"Content-Type", "application/json"}};
  request.timeout = std::chrono::seconds(10);
  auto response = td::net::fetch(request);
  EXPECT_TRUE(response) << url;
  return response ? *response : td::net::HttpResponse{};
}

}  // namespace

// Without a machine (a root helper that knows none) and before any statistics poll: the
// container routes and the two statistics routes in the running program.
TEST(ControlApiProcess, WorkspaceStatisticsWithoutAMachine) {
  if (std::getenv("DISPLAY") == nullptr) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
  AppHome home;
  const auto helper = home.root() / "no-machine-helper";
  {
    std::ofstream out(helper);
    out << "#!/bin/sh\nexit 0\n";
  }
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  AppProcess app(home, {}, {{"TESSAREN_WSL_HELPER", helper.string()}}, TD_APP_BINARY);
  const int port = announced_control_port(home);
  ASSERT_GT(port, 0) << program_log(home);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto stats = nlohmann::json::parse(get(base + "/workspace/stats").body, nullptr, false);
  EXPECT_EQ(stats["error"], "no stats sample yet (the frontend poll hasn't produced one this session)");
  auto pending = nlohmann::json::parse(get(base + "/container-stats").body, nullptr, false);
  EXPECT_EQ(pending["stats_pending"], true);
  EXPECT_EQ(pending["runtime"], "nspawn");
  EXPECT_TRUE(pending["health"].is_object());
  auto status = nlohmann::json::parse(get(base + "/container-status").body, nullptr, false);
  EXPECT_EQ(status["status"], "not-set-up");
  EXPECT_EQ(status["distro"], "Velk-Workspace");
  auto refusal = nlohmann::json::parse(post(base + "/volume-delete?confirm=1", "{}").body, nullptr, false);
  EXPECT_EQ(refusal["error"],
            "not applicable: the workspace is a systemd-nspawn machine, there is no image or volume to act on");

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
}

// The port map and the forwarded-port hints in the running program, without a machine.
TEST(ControlApiProcess, PortMapAndPortHints) {
  if (std::getenv("DISPLAY") == nullptr) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
  AppHome home;
  const auto helper = home.root() / "no-machine-helper";
  {
    std::ofstream out(helper);
    out << "#!/bin/sh\nexit 0\n";
  }
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  AppProcess app(home, {}, {{"TESSAREN_WSL_HELPER", helper.string()}}, TD_APP_BINARY);
  const int port = announced_control_port(home);
  ASSERT_GT(port, 0) << program_log(home);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  const int hinted = static_cast<int>(td::testing_support::free_port());
  const auto registered =
      post(base + "/velk-port-hints",
           nlohmann::json{{"port", hinted}, {"action", "register"}, {"name", "n"}, {"reason", "r"}, {"expose", "internal"}}
               .dump());
  EXPECT_EQ(registered.body, "{\"expires_at\":null,\"exposed_via\":\"internal\",\"host_url\":null,\"ok\":true,\"port\":" +
                                 std::to_string(hinted) + ",\"proxy_url\":\"/proxy/" + std::to_string(hinted) +
                                 "/\",\"status\":\"registered\"}");
  const auto listing = nlohmann::json::parse(get(base + "/velk-port-hints").body, nullptr, false);
  EXPECT_EQ(listing["entries"][0]["name"], "n") << listing;

  const auto ports = nlohmann::json::parse(
      td::testing_support::read_text(home.config() / "ports.json"), nullptr, false);
  // The reverse proxy may still be starting: the map is read afresh each time.
  nlohmann::json map;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    map = nlohmann::json::parse(get(base + "/ports/all").body, nullptr, false);
    if (map["frontend"][1]["status"] == "listening") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(map["ok"], true) << map;
  const std::vector<std::string> services{"Control API", "Workspace Proxy", "DevTools port (not used on Linux)",
                                          "Discovery", "Tessaren direct API", "Velk Bridge liveness beacon"};
  ASSERT_GE(map["frontend"].size(), services.size()) << map;
  for (std::size_t i = 0; i < services.size(); ++i) EXPECT_EQ(map["frontend"][i]["service"], services[i]);
  EXPECT_EQ(map["frontend"][0]["port"], port);
  EXPECT_EQ(map["frontend"][0]["status"], "listening");
  EXPECT_EQ(map["frontend"][1]["port"], ports["proxy"]);
  EXPECT_EQ(map["frontend"][1]["status"], "listening");
  EXPECT_EQ(map["backend"], nlohmann::json::array()) << "no machine answers";
  EXPECT_TRUE(map["_hints"].is_object());

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
}

// The update and machine routes in the running program, with a stand-in root helper whose machine
// is registered and whose code-server says 4.96.4: the check records the running version (no
// banner on a first look), and the consent, unregister and wake routes answer as they should.
TEST(ControlApiProcess, UpdateConsentAndMachineRoutes) {
  if (std::getenv("DISPLAY") == nullptr) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
  AppHome home;
  const auto helper = home.root() / "helper";
  {
    std::ofstream out(helper);
    out << "#!/bin/bash\n"
           "printf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/helper-calls.log\"\n"
           "case \"$*\" in\n"
           "  *'code-server --version'*) echo 4.96.4 ;;\n"
           "  '-l -q') echo Velk-Workspace ;;\n"
           "esac\n"
           "exit 0\n";
  }
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  AppProcess app(home, {}, {{"TESSAREN_WSL_HELPER", helper.string()}}, TD_APP_BINARY);
  const int port = announced_control_port(home);
  ASSERT_GT(port, 0) << program_log(home);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto checked = nlohmann::json::parse(post(base + "/workspace/check-updates", "").body, nullptr, false);
  EXPECT_EQ(checked["ok"], true);
  EXPECT_EQ(checked["triggered"], true);
  EXPECT_THAT(checked["_hints"]["note"].get<std::string>(),
              HasSubstr("Compares the on-disk code-server version to the last-ACTIVATED one"));
  const auto snapshot = home.config() / "code-server-activated.json";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(snapshot) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(td::testing_support::read_text(snapshot), R"({"version":"4.96.4"})")
      << program_log(home) << td::testing_support::read_text(home.root() / "helper-calls.log");

  auto approved = nlohmann::json::parse(post(base + "/workspace/migration/approve", "").body, nullptr, false);
  EXPECT_EQ(approved["approved"], true);
  EXPECT_TRUE(approved["pending"].is_null()) << approved;
  auto dismissed =
      nlohmann::json::parse(post(base + "/migration/dismissed", R"({"expected":"v99"})").body, nullptr, false);
  EXPECT_EQ(dismissed["state"]["dismissals"], 1) << dismissed;
  auto unregister = post(base + "/wsl/unregister?confirm=1", "");
  EXPECT_EQ(unregister.status, 410);
  EXPECT_EQ(nlohmann::json::parse(unregister.body, nullptr, false)["use_instead"], "/setup/panel/run-virgin-reset");
  EXPECT_EQ(get(base + "/wake/status").body, R"({"note":"no wake events this session","ok":true,"wake":null})");

  const std::string log = program_log(home);
  EXPECT_THAT(log, Not(HasSubstr("workspace-check-updates: not available")));
  EXPECT_THAT(log, Not(HasSubstr("has an update")));
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
}
