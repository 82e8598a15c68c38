// The local trial from start to the main page: `scripts/run.sh --local --approve` with the program
// this build made, the cached test workspace image and the real machine. The machine name is the
// host's one, so this runs only from the ctest entry integration_local_trial_real_machine, which
// holds the workspace machine lock, and never touches a Velk-Workspace that is not the test
// image's. The program reads the workspace helper this build made (as root, sudo -n runs it
// without a rule), so the host's helper path and sudoers folder stay as they are.

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "base/child_process.h"
#include "base/text.h"
#include "net/http_client.h"
#include "support/machine_lock.h"
#include "support/plain_wiki.h"
#include "support/requirement.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using td::testing_support::AppHome;
using td::testing_support::AppProcess;
using td::testing_support::read_text;
using Clock = std::chrono::steady_clock;

const fs::path kTree = "/var/lib/machines/Velk-Workspace";
const std::string kHelper = TD_BINARY_DIR "/src/helper/tessaren-workspace";

// Only a machine made from the test image is ever removed.
void remove_test_machine() {
  if (fs::exists(kTree) && !fs::exists(kTree / "etc/tessaren-test-image")) return;
  (void)td::base::run({.argv = {kHelper, "--unregister", "Velk-Workspace"}}, std::chrono::seconds(120));
}

std::optional<json> get_json(const std::string& url) {
  td::net::HttpRequest request;
  request.url = url;
  request.timeout = std::chrono::seconds(10);
  const auto response = td::net::fetch(request);
  if (!response || response->status != 200) return std::nullopt;
  auto doc = json::parse(response->body, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

json post_json(const std::string& url, const json& body, int seconds = 20) {
  td::net::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  request.timeout = std::chrono::seconds(seconds);
  const auto response = td::net::fetch(request);
  if (!response) return nullptr;
  auto doc = json::parse(response->body, nullptr, false);
  return doc.is_discarded() ? json(nullptr) : doc;
}

std::string shell_text(const std::string& base, const std::string& js) {
  const json answer = post_json(base + "/eval-in", {{"target", "shell"}, {"js", js}});
  if (!answer.is_object() || !answer.value("ok", false)) return {};
  const auto value = answer.value("value", json());
  return value.is_string() ? value.get<std::string>() : std::string();
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A busy loop on every core for as long as it lives, as a computer busy with other work is.
class BusyCores {
 public:
  BusyCores() {
    // The cores this run may use: a run held to two of them (taskset) with one loop for every
    // core of the computer would starve its programs several times over, not keep them busy.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int usable = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
    const unsigned cores = usable > 0 ? static_cast<unsigned>(usable) : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execl("/bin/sh", "sh", "-c", "while :; do :; done", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyCores() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// What the editor frame shows: "workbench" once VS Code's workbench is in it, then "|reconnect"
// when its "Cannot reconnect" dialog is up; empty when the frame did not answer.
constexpr const char* kEditorFrameState =
    "(document.querySelector('.monaco-workbench') ? 'workbench' : 'none') + "
    "(/cannot reconnect/i.test(document.body ? document.body.innerText : '') ? '|reconnect' : '')";

// How many lines of the log hold the text.
std::size_t lines_with(const std::string& log, std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

// The program's log lines that tell why an editor lost its connection. A message repeated on the
// lines that follow it (a forward error for every request while code-server is away) is shown once,
// with how often it came: the story must fit in what a failing run prints.
std::string editor_story(const std::string& log) {
  std::string out;
  std::string repeated;
  std::size_t repeats = 0;
  const auto flush = [&] {
    if (repeats > 0) out += fmt::format("  (the line above {} more time(s))\n", repeats);
    repeats = 0;
  };
  std::size_t at = 0;
  while (at < log.size()) {
    const std::size_t end = std::min(log.find('\n', at), log.size());
    const std::string_view line(log.data() + at, end - at);
    at = end + 1;
    const bool told = std::ranges::any_of(
        std::initializer_list<std::string_view>{"code-server", "[env]", "[machine", "reload", "reconnect", "[cascade]",
                                                "[editor]", "[vd-relay]", "WORKSPACE_HELPER_STUCK"},
        [&](std::string_view mark) { return line.find(mark) != std::string_view::npos; });
    if (!told) continue;
    // The text after the time of day.
    const std::string_view message = line.substr(std::min(line.find(' '), line.size()));
    if (message == repeated) {
      ++repeats;
      continue;
    }
    flush();
    repeated = std::string(message);
    out.append(line).push_back('\n');
  }
  flush();
  return out;
}

class LocalTrialRealMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TD_LOCAL_TRIAL_TESTS")) GTEST_SKIP() << "run through the integration_local_trial_real_machine entry";
    if (::geteuid() != 0) TD_REQUIREMENT_MISSING() << "sudo -n runs the helper only for root here";
    if (std::getenv("DISPLAY") == nullptr) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
    const auto image = td::base::run(
        {.argv = {TD_SOURCE_DIR "/tests/standins/workspace-image/build-image.sh", "--print-path"}});
    // TD_LOCAL_TRIAL_BUILD_IMAGE=1: the script builds the image itself (the figures without a cache).
    if (!std::getenv("TD_LOCAL_TRIAL_BUILD_IMAGE") &&
        (!image || !image->success() || !fs::exists(std::string(td::base::trim(image->out))))) {
      TD_REQUIREMENT_MISSING() << "no cached test workspace image: the workspace_image test builds it";
    }
    lock_.emplace();
    if ((fs::exists(kTree) && !fs::exists(kTree / "etc/tessaren-test-image")) || fs::exists("/var/lib/machines/Velk-Workspace.raw")) {
      GTEST_SKIP() << "this host has a Velk-Workspace of its own; the tests never touch it";
    }
    remove_test_machine();
    armed_ = true;
  }
  void TearDown() override {
    if (trial_) {
      trial_->signal(SIGTERM);
      (void)trial_->wait(std::chrono::seconds(60));
      trial_.reset();
    }
    if (armed_) remove_test_machine();
  }

  struct Started {
    std::string base;        // the control API
    double control_answers;  // seconds from the start
    double setup_done;
    Clock::time_point done_at;
    std::string state;       // the set-up state it ended in
  };

  // `run.sh --local --approve` until set-up ends (or its time runs out), with `env` added.
  Started run_to_setup_done(const std::map<std::string, std::string>& env = {}) {
    const auto started = Clock::now();
    std::map<std::string, std::string> all{{"TD_LOCAL_HOME", trial_home().string()},
                                           {"TD_PROGRAM", TD_APP_BINARY},
                                           {"TESSAREN_WSL_HELPER", kHelper},
                                           // The machine's own code-server, behind the program's front.
                                           {"TD_TEST_CODE_SERVER_SOCKET", ""},
                                           // Set-up starts by itself after the sign-in, as for a new user.
                                           {"TD_TEST_LAUNCH_RESUME_MS", "5000"},
                                           {"TD_TEST_HEARTBEAT_MS", "10000"}};
    all.insert(env.begin(), env.end());
    trial_.emplace(home_, std::vector<std::string>{TD_SOURCE_DIR "/scripts/run.sh", "--local", "--approve"}, all,
                   "/bin/bash");
    Started out;
    // The control API answers.
    int port = 0;
    const std::regex announced(R"(\[control\] AI control API on http://127\.0\.0\.1:([0-9]+))");
    while (port == 0 && seconds_since(started) < 600) {
      std::smatch match;
      const std::string log = read_text(program_log());
      if (std::regex_search(log, match, announced)) port = std::stoi(match[1]);
      else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (port == 0) return out;
    out.base = "http://127.0.0.1:" + std::to_string(port);
    while (!get_json(out.base + "/health") && seconds_since(started) < 660) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    out.control_answers = seconds_since(started);
    if (!get_json(out.base + "/health")) return out;
    (void)post_json(out.base + "/setup/screenshot-mode", {{"enabled", true}});
    // Signed in by the stand-in's approval, then set-up to the end.
    while (seconds_since(started) < 1800) {
      if (const auto doc = get_json(out.base + "/setup/state")) out.state = doc->value("state", "");
      if (out.state == "complete" || out.state == "error") break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    out.setup_done = seconds_since(started);
    out.done_at = Clock::now();
    return out;
  }

  fs::path trial_home() const { return home_.root() / "trial"; }
  fs::path program_log() const { return trial_home() / "config/tessaren-desktop/tessaren-desktop.log"; }

  // The editor frame's state through the program's own evaluation route; empty while it does not
  // answer, and then `refusal` holds the route's answer.
  static std::string editor_frame(const std::string& base, std::string* refusal = nullptr) {
    const json answer = post_json(base + "/eval-in", {{"target", "workbench"}, {"js", kEditorFrameState}}, 15);
    if (!answer.is_object() || !answer.value("ok", false)) {
      if (refusal) *refusal = answer.is_null() ? std::string("no answer within 15 s") : answer.dump().substr(0, 600);
      return {};
    }
    const auto value = answer.value("value", json());
    return value.is_string() ? value.get<std::string>() : std::string();
  }

  // From set-up's end until 20 s after it, the editor a new user meets is live: at 20 s the frame
  // holds the workbench and no reconnect dialog. A page that met a code-server still starting can
  // give up its first connection ("Cannot reconnect"); the program then reloads it, and the frame
  // is asked again while that reload runs, up to 45 s. Each dialog seen on the way is told.
  void expect_live_editor_after_setup(const std::string& base, Clock::time_point done_at) {
    std::string seen;
    std::string last;
    std::string refusal;
    while (seconds_since(done_at) < 20) {
      last = editor_frame(base, &refusal);
      if (last.find("reconnect") != std::string::npos && seen.empty()) {
        seen = "a reconnect dialog " + std::to_string(seconds_since(done_at)) + " s after set-up";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const auto asked = Clock::now();
    const double limit = seen.empty() ? 15 : 45;
    while ((last = editor_frame(base, &refusal)) != "workbench" && seconds_since(asked) < limit) {
      // A frame between two loads answers nothing for a moment: only then is it asked again,
      // unless the program is reloading a page that showed the dialog.
      if (seen.empty() && !last.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const std::string story = editor_story(read_text(program_log()));
    EXPECT_EQ(last, "workbench") << (seen.empty() ? "" : seen + "\n")
                                 << (last.empty() ? "the last evaluation: " + refusal + "\n" : "") << story
                                 << code_server_story(base);
    if (!seen.empty() && last == "workbench") {
      std::printf("[ note     ] %s, cleared by the program's reload:\n%s", seen.c_str(), story.c_str());
    }
    if (last != "workbench") keep_program_log();
  }

  // What the workspace's own journal says of code-server (its starts, stops and exits) and the
  // kernel of processes it killed for memory: a dialog the program's log cannot explain was a
  // restart or a death nobody in the program made.
  static std::string code_server_story(const std::string& base) {
    const json answer = post_json(
        base + "/workspace/exec",
        {{"command",
          "echo '--- who asked systemd for what:'; sudo -n journalctl --no-pager -o short-precise --since -6min | "
          "grep -E 'COMMAND=|systemd\\[1\\]: (Stopping|Starting|Stopped) (code-server|velk-relay)' | cut -c1-170 | tail -n 30; "
          "echo '--- code-server:'; sudo -n journalctl --no-pager -o short-precise -u code-server.service | "
          "grep -iE 'exit|kill|fail|main process|token' | tail -n 12; "
          "dmesg 2>/dev/null | grep -iE 'out of memory|oom-kill' | tail -n 5"},
         {"timeoutSec", 20}},
        30);
    return "\nthe workspace's journal:\n" +
           (answer.is_object() ? answer.value("stdout", std::string()) + answer.value("stderr", std::string()) : answer.dump());
  }

  // The whole log of a trial whose editor was not live stays with the test run.
  void keep_program_log() const {
    const fs::path kept = fs::path(TD_BINARY_DIR) / "Testing" / "artefacts" / "local-trial";
    std::error_code ec;
    fs::create_directories(kept, ec);
    const std::string name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".log";
    fs::copy_file(program_log(), kept / name, fs::copy_options::overwrite_existing, ec);
    std::printf("[ artefact ] the program's log: %s\n", (kept / name).c_str());
  }

  AppHome home_;
  std::optional<td::test::MachineLock> lock_;
  std::optional<AppProcess> trial_;
  bool armed_ = false;
};

TEST_F(LocalTrialRealMachine, ApprovedSignInRunsSetUpToTheMainPageWithTheEditor) {
  const Started run = run_to_setup_done();
  const auto output = [this] { return read_text(home_.root() / "output.txt"); };
  ASSERT_FALSE(run.base.empty()) << output();
  ASSERT_TRUE(get_json(run.base + "/health")) << output();
  const std::string& base = run.base;
  const double control_answers = run.control_answers;
  const double setup_done = run.setup_done;

  // What the script says first: a trial against stand-ins, where its data lives, how to remove it.
  const std::string said = output();
  EXPECT_TRUE(said.starts_with("run --local: a trial of Tessaren Desktop on this computer against the project's own "
                               "stand-ins"))
      << said;
  EXPECT_NE(said.find("  Its configuration, log and data live in " + trial_home().string()), std::string::npos) << said;
  EXPECT_NE(said.find("  To remove the trial: rm -rf '" + trial_home().string() + "'"), std::string::npos) << said;

  EXPECT_NE(output().find("run --local: approved the sign-in on the stand-in"), std::string::npos) << output();
  ASSERT_EQ(run.state, "complete") << read_text(program_log());
  expect_live_editor_after_setup(base, run.done_at);
  std::printf("[ figures  ] run.sh --local to the control API answering: %.1f s\n", control_answers);
  std::printf("[ figures  ] run.sh --local to set-up done: %.1f s\n", setup_done);

  // The main page shows the workspace's editor, and the layout API has its Welcome tab.
  const std::string page = shell_text(
      base, "location.pathname + ' | ' + [...document.querySelectorAll('iframe')].map(f => f.src).filter(Boolean).join(' ')");
  EXPECT_TRUE(page.starts_with("/index.html | http://127.0.0.1:")) << page;
  // The layout the page keeps on the proxy's layout API (the page's own workspace).
  const json ports = json::parse(read_text(trial_home() / "config/tessaren-desktop/ports.json"), nullptr, false);
  const int proxy = ports.is_object() ? ports.value("proxy", 0) : 0;
  ASSERT_GT(proxy, 0) << ports.dump();
  const auto layout =
      get_json("http://127.0.0.1:" + std::to_string(proxy) + "/api/workspaces/editor/local/workspace/current");
  ASSERT_TRUE(layout);
  std::string shown = layout->dump();
  std::transform(shown.begin(), shown.end(), shown.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(shown.find("welcome"), std::string::npos) << layout->dump();

  // Another account of this computer (uid 65534) gets nothing of that editor: the front on the
  // editor port refuses it, and so does the editor's own port proxy behind it; the reverse proxy's
  // host for the editor port refuses it; code-server's socket does not even take its connection.
  // Meanwhile the main window's editor stays live.
  if (::geteuid() == 0) {
    const int editor_port = ports.value("code_server", 7380);
    const std::string asks = R"PY(
import socket, sys
def http(port, host, path):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while len(data) < 4096:
            piece = s.recv(4096)
            if not piece:
                break
            data += piece
        return data.split(b"\r\n", 1)[0].decode(errors="replace") or "closed"
    except Exception as e:
        return "error " + type(e).__name__
editor, proxy, control, sock = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
print("front", http(editor, f"localhost:{editor}", "/"))
print("editor-proxy", http(editor, f"localhost:{editor}", f"/proxy/{control}/health"))
print("port-host", http(proxy, f"{editor}.localhost:{proxy}", "/"))
try:
    u = socket.socket(socket.AF_UNIX)
    u.settimeout(10)
    u.connect(sock)
    print("socket connected")
except Exception as e:
    print("socket error", type(e).__name__)
)PY";
    const std::string control = base.substr(base.rfind(':') + 1);
    const auto asked = td::base::run(
        {.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", asks,
                  std::to_string(editor_port), std::to_string(proxy), control,
                  "/run/velk-tessaren-editor/code-server/code-server.sock"}},
        std::chrono::seconds(60));
    ASSERT_TRUE(asked && asked->success()) << (asked ? asked->err : asked.error());
    const std::string& heard = asked->out;
    EXPECT_NE(heard.find("front HTTP/1.1 403"), std::string::npos) << heard;
    EXPECT_NE(heard.find("editor-proxy HTTP/1.1 403"), std::string::npos) << heard;
    for (const std::string served : {"port-host HTTP/1.1 1", "port-host HTTP/1.1 2", "port-host HTTP/1.1 3"}) {
      EXPECT_EQ(heard.find(served), std::string::npos) << heard;
    }
    EXPECT_NE(heard.find("socket error"), std::string::npos) << heard;
    EXPECT_EQ(editor_frame(base), "workbench") << editor_story(read_text(program_log()));
  }

  // One discovery responder, and no unclean-exit notice on this first run.
  const std::string log = read_text(program_log());
  const size_t responders = (log.find("[discover] Discovery server on http://127.0.0.1:") != std::string::npos) +
                            (log.find("[discovery] responder on http://127.0.0.1:") != std::string::npos);
  EXPECT_EQ(responders, 1u) << log;
  EXPECT_EQ(log.find("previous run ended UNCLEAN"), std::string::npos);

  // The window's pictures from set-up stay with the test run.
  const fs::path kept = fs::path(TD_BINARY_DIR) / "Testing" / "artefacts" / "local-trial";
  std::error_code ec;
  fs::create_directories(kept, ec);
  size_t pictures = 0;
  for (const auto& entry : fs::directory_iterator(trial_home() / "config/tessaren-desktop/setup-shots", ec)) {
    fs::copy_file(entry.path(), kept / entry.path().filename(), fs::copy_options::overwrite_existing, ec);
    ++pictures;
  }
  EXPECT_GT(pictures, 0u) << "no set-up pictures in " << (trial_home() / "config/tessaren-desktop/setup-shots");
  std::printf("[ artefact ] set-up's window pictures: %s\n", kept.c_str());
}

// The same trial on a computer busy with other work (a busy loop on every core): the editor a new
// user meets is still live, and a restart of code-server that the program makes under the connected
// page ends with the page reloaded by the program, not with "Cannot reconnect".
TEST_F(LocalTrialRealMachine, UnderLoadTheEditorIsLiveAfterSetUpAndAfterARestart) {
  const BusyCores busy;
  const Started run = run_to_setup_done();
  ASSERT_FALSE(run.base.empty()) << read_text(home_.root() / "output.txt");
  ASSERT_EQ(run.state, "complete") << read_text(program_log());
  expect_live_editor_after_setup(run.base, run.done_at);
  std::printf("[ figures  ] run.sh --local to set-up done under load: %.1f s\n", run.setup_done);

  // The Doctor's fix restarts code-server (and the relay) when a check fails: the relay's unit is
  // stopped so that its check fails, with the editor page connected.
  ASSERT_EQ(editor_frame(run.base), "workbench");
  const json stopped = post_json(run.base + "/workspace/exec",
                                 {{"command", "sudo -n systemctl stop velk-relay.service && echo stopped"}, {"timeoutSec", 30}}, 40);
  EXPECT_NE(stopped.value("stdout", std::string()).find("stopped"), std::string::npos) << stopped.dump();
  const auto restart_at = Clock::now();
  const json fixed = post_json(run.base + "/doctor", {{"fix", true}}, 300);
  EXPECT_TRUE(fixed.is_object()) << fixed.dump();
  // Whatever the page went through meanwhile, it ends with the workbench and no dialog. The
  // reload is this restart's own: set-up's restart left a line of the same start in the log.
  constexpr std::string_view kDoctorReload =
      "[editor-reload] code-server was restarted (the Doctor's fix restarted it) and answers again";
  std::string last;
  while (seconds_since(restart_at) < 180) {
    last = editor_frame(run.base);
    const std::string log = read_text(program_log());
    if (last == "workbench" && log.find(kDoctorReload) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const std::string log = read_text(program_log());
  EXPECT_NE(log.find(kDoctorReload), std::string::npos) << fixed.dump() << "\n" << editor_story(log);
  // 20 s on, the reloaded page is still live. Should code-server be restarted once more meanwhile
  // (on a busy computer it has been, by nothing the program logged), the program's watch over the
  // reloaded page reloads it again once "Cannot reconnect" shows over a serving code-server: that
  // watch lasts 90 s from the reload, and whatever the page shows within it may still be cleared.
  const auto reloaded_at = Clock::now();
  while (seconds_since(reloaded_at) < 20) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  while ((last = editor_frame(run.base)) != "workbench" && seconds_since(reloaded_at) < 120) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(last, "workbench") << code_server_story(run.base) << editor_story(read_text(program_log()));
  if (lines_with(read_text(program_log()), "[editor-reload]") > lines_with(log, "[editor-reload]")) {
    std::printf("[ note     ] code-server was restarted again after the Doctor's fix:%s\n",
                code_server_story(run.base).c_str());
  }
  keep_program_log();
}

// The Dock Bar and the title-bar widgets on the real machine: a wiki app whose step starts a
// web server in the workspace goes from its placeholder to the app, closing it runs its stop, and
// a widget goes live and leaves no process when closed, each asked of the control API's dock and
// widget routes.
TEST_F(LocalTrialRealMachine, DockAppAndWidgetRunInTheWorkspace) {
  td::test::PlainWiki wiki(home_.root() / "wiki");
  constexpr int kAppPort = 18765;
  constexpr int kWidgetPort = 18766;
  wiki.put("/blob/bootstrap/tessaren-bootstrap/dock/apps.json",
           {{"groups", json::array({{{"id", "tools"}, {"label", "Tools"}, {"order", 5}}})},
            {"apps", json::array({{{"id", "srv"},
                                   {"wiki_repo", "velk/dock-srv"},
                                   {"group", "tools"},
                                   {"webview", {{"title", "Dock server"}}},
                                   {"launch",
                                    {{"mode", "container_command"},
                                     {"steps", json::array({{{"label", "Start the server"},
                                                             {"run", "mkdir -p /tmp/td-dock-srv && cd /tmp/td-dock-srv && (setsid -f nohup python3 -m http.server " +
                                                                         std::to_string(kAppPort) +
                                                                         " --bind 127.0.0.1 > /tmp/td-dock-srv.log 2>&1 < /dev/null); echo http://127.0.0.1:" +
                                                                         std::to_string(kAppPort) + "/"},
                                                             {"await", "url"},
                                                             {"timeout_seconds", 60}}})},
                                     {"stop", "pkill -f '[h]ttp.server " + std::to_string(kAppPort) + "'"}}}}})}});
  // A page with pages below it is a folder: the stand-in serves it from its index.json.
  wiki.put("/api/v1/pages/velk/dock-srv/index.json", {{"page", {{"title", "Dock server"}, {"brief", "A web server in the workspace."}}}});
  wiki.put("/api/v1/pages/velk/dock-srv/stars", {{"count", 1}});
  // The app's own block, found by the manifest search one folder down.
  wiki.put("/api/v1/pages/velk/dock-srv/files/dock/dockbar.json", {{"webview", {{"title", "Dock server"}}}});
  wiki.put("/api/v1/pages/velk/tessaren-bootstrap/files/widgets/widgets.json",
           {{"widgets", json::array({{{"wiki_repo", "velk/clock-widget"}, {"id", "clock"}, {"order", 1}}})}});
  wiki.put("/api/v1/pages/velk/clock-widget/files/tessaren-widget.json",
           {{"widgets", json::array({{{"id", "clock"},
                                      {"name", "Clock"},
                                      {"width", 120},
                                      {"install", "local/clock-widget"},
                                      {"launch",
                                       {{"command", "python3 -m http.server " + std::to_string(kWidgetPort) + " --bind 127.0.0.1"},
                                        {"port", kWidgetPort}}}}})}});
  const Started run = run_to_setup_done({{"TD_TEST_WIKI_HTTP", "1"}});
  ASSERT_FALSE(run.base.empty()) << read_text(home_.root() / "output.txt");
  ASSERT_EQ(run.state, "complete") << read_text(program_log());
  const std::string& base = run.base;
  // The trial's own wiki stand-in speaks https with a test authority the web view does not trust:
  // the program is pointed at the plain one (read afresh on each ask) and the page reloaded.
  std::ofstream(trial_home() / "config/tessaren-desktop/wiki.json") << json{{"base", wiki.base()}}.dump();
  (void)shell_text(base, "(setTimeout(() => location.reload(), 50), 'reloading')");
  const auto wait_for = [&](const std::string& js, auto&& good, double seconds) {
    const auto start = Clock::now();
    std::string last;
    while (seconds_since(start) < seconds) {
      last = shell_text(base, js);
      if (good(last)) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
  };
  const auto in_workspace = [&](const std::string& command) {
    const json a = post_json(base + "/workspace/exec", {{"command", command}, {"timeoutSec", 20}});
    return a.is_object() ? a.value("stdout", std::string()) : std::string();
  };
  // The control API's dock routes, which ask the page over the dock wire and wait for its answer.
  const auto control = [&](const std::string& path, const json& body, int seconds) {
    return post_json(base + path, body, seconds);
  };

  // The program named its wiki: the curated list's card is on the rail.
  EXPECT_EQ(wait_for("document.querySelector('aside [data-app-id=srv]') ? 'card' : ''",
                     [](const std::string& v) { return v == "card"; }, 120),
            "card")
      << wiki.requests();
  const auto apps = get_json(base + "/dock/apps");
  ASSERT_TRUE(apps && apps->is_object());
  ASSERT_EQ((*apps)["apps"].size(), 1u) << apps->dump();
  EXPECT_EQ((*apps)["apps"][0]["id"], "srv");

  // Launch: the placeholder first, then the app in the same tab. The placeholder page moves its
  // own frame on to the app, so the frame's src stays the placeholder's and the tab's address bar
  // (which follows the frame) tells where it is.
  const std::string frames = "[...document.querySelectorAll('iframe')].map((f) => f.src).join(' ')";
  const std::string addresses = "[...document.querySelectorAll('.td-webview input')].map((i) => i.value).join(' ')";
  auto launch = std::async(std::launch::async, [&] { return control("/dock/launch", {{"id", "srv"}, {"timeoutSec", 240}}, 260); });
  const std::string placeholder = wait_for(
      frames, [](const std::string& v) { return v.find("/dock-launch.html?slug=dock-srv-") != std::string::npos; }, 60);
  EXPECT_NE(placeholder.find("/dock-launch.html?slug=dock-srv-"), std::string::npos) << placeholder;
  const json launched = launch.get();
  EXPECT_EQ(launched["ok"], true) << launched.dump() << "\n" << in_workspace("cat /tmp/td-dock-srv.log");
  const std::string app_url = "http://127.0.0.1:" + std::to_string(kAppPort) + "/";
  EXPECT_EQ(launched.value("url", ""), app_url) << launched.dump();
  EXPECT_EQ(launched["tab_open"], true) << launched.dump();
  const std::string shown = wait_for(addresses, [&](const std::string& v) { return v.find(app_url) != std::string::npos; }, 60);
  EXPECT_NE(shown.find(app_url), std::string::npos) << shown;
  // One tab for the app: the control API's tab route added it, and the page did not add another.
  EXPECT_EQ(shell_text(base, "String([...document.querySelectorAll('[role=tab]')].filter((t) => t.textContent.includes('Dock server')).length)"),
            "1");
  const std::string probe = "curl -s -o /dev/null -m 2 " + app_url + " && echo up || echo down";
  EXPECT_EQ(std::string(td::base::trim(in_workspace(probe))), "up");

  // Close: the tab goes and the app's stop ends its server.
  const json closed = control("/dock/close", {{"id", "srv"}}, 30);
  EXPECT_EQ(closed["ok"], true) << closed.dump();
  EXPECT_EQ(closed["closed"], true) << closed.dump();
  const auto closed_at = Clock::now();
  std::string after;
  while (seconds_since(closed_at) < 60 && (after = std::string(td::base::trim(in_workspace(probe)))) != "down") {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(after, "down");
  EXPECT_EQ(shell_text(base, addresses).find(app_url), std::string::npos);

  // A widget goes live in its title-bar slot, and closing it leaves no process of its group.
  const json opened = control("/widgets/open", {{"id", "clock"}}, 60);
  EXPECT_TRUE(opened.is_object() && !opened.contains("error")) << opened.dump();
  const auto opened_at = Clock::now();
  json states;
  bool live = false;
  while (!live && seconds_since(opened_at) < 300) {
    states = get_json(base + "/widgets/status").value_or(json());
    if (states.is_object() && states["states"].is_object()) {
      for (const auto& [key, state] : states["states"].items()) {
        live = live || (state.value("status", "") == "live" &&
                        state.value("url", "").find(std::to_string(kWidgetPort) + ".localhost") != std::string::npos);
      }
    }
    if (!live) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(live) << states.dump() << "\n" << in_workspace("cat ~/.velk/widgets/clock.log");
  EXPECT_NE(shell_text(base, "(document.querySelector('iframe[data-slot=twidget-clock]') || {}).src || ''"), "");
  const std::string group = std::string(td::base::trim(in_workspace("cat ~/.velk/widgets/clock.pid 2>/dev/null")));
  ASSERT_FALSE(group.empty());
  const json widget_closed = control("/widgets/close", {{"id", "clock"}}, 60);
  EXPECT_TRUE(widget_closed.is_object() && !widget_closed.contains("error")) << widget_closed.dump();
  const auto stopped_at = Clock::now();
  std::string members;
  while (seconds_since(stopped_at) < 60 &&
         !(members = std::string(td::base::trim(in_workspace("pgrep -g " + group + " || echo none")))).starts_with("none")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(members, "none");
}

}  // namespace
