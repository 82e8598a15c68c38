#include "rig/editor_rig.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <glib.h>

#include "base/json_file.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "base/text.h"
#include "net/http_client.h"
#include "shell/shell.h"
#include "webview/eval/frame_eval.h"
#include "webview/webview_test_support.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/extension_ports.h"
#include "core/workspace/exec/extension_settings.h"
#include "core/workspace/exec/machine_leader.h"
#include "rig/front_stand_in.h"
#include "support/installed_frame_bus.h"

namespace td::test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kSource = TD_SOURCE_DIR;

// What the rig's user settings start from. The first two keep the workbench from opening a
// welcome page and from holding extensions back until the folder is trusted; a terminal in the
// editor area closes without a question (reset closes them); the extensions never look for
// updates (there is nowhere to look).
constexpr std::string_view kSettings = R"({
  "workbench.startupEditor": "none",
  "security.workspace.trust.enabled": false,
  "terminal.integrated.confirmOnKill": "never",
  "extensions.autoUpdate": false,
  "extensions.autoCheckUpdates": false
}
)";

// The command that opens a new chat of each agent kind (Antigravity's brings its panel forward,
// opening one when none is open).
std::optional<std::string_view> open_command(std::string_view kind) {
  if (kind == "claude") return "claude-vscode.editor.open";
  if (kind == "codex") return "chatgpt.newCodexPanel";
  if (kind == "kimi") return "kimi.openInTab";
  if (kind == "antigravity") return "antigravity.panel.focus";
  return std::nullopt;
}

constexpr std::string_view kGroupOrdinals[] = {"First", "Second", "Third", "Fourth",
                                               "Fifth", "Sixth",  "Seventh", "Eighth"};

// Variables of this process that would make code-server act as a client of another editor (a
// test started from a VS Code terminal) or put its files outside the rig's HOME.
constexpr const char* kForeignEnvironment[] = {
    "VSCODE_IPC_HOOK_CLI", "VSCODE_PROXY_URI", "VSCODE_GIT_IPC_HANDLE", "PASSWORD", "HASHED_PASSWORD",
    "CODE_SERVER_CONFIG", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "APPDATA",
    "TD_LOG_PATH"};

// The last `lines` lines of a text (for error messages that quote a log).
std::string tail(std::string_view text, std::size_t lines) {
  text = base::trim_end(text);
  std::size_t at = text.size();
  for (std::size_t n = 0; n < lines; ++n) {
    at = text.rfind('\n', at == 0 ? 0 : at - 1);
    if (at == std::string_view::npos) return std::string(text);
  }
  return std::string(text.substr(at + 1));
}

// Folders of rigs whose test process died without tearing down (its processes ended with it:
// code-server's parent-death signal) are removed by the next rig.
void remove_dead_rigs(const fs::path& temp) {
  static const std::regex kRigFolder(R"(td-rig-(\d+)-\d+-[A-Za-z0-9]{6})");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(temp, ec)) {
    std::smatch m;
    const std::string name = entry.path().filename().string();
    if (!std::regex_match(name, m, kRigFolder)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(m[1].str()));
    if (pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ec);
  }
}

std::string make_id() {
  static std::atomic<int> counter{0};
  return fmt::format("td-rig-{}-{}", ::getpid(), counter++);
}

// Turns the GTK main loop until the future is ready (the web view lives on while this thread
// waits). The tick wakes the loop when nothing else does.
template <class T>
T pump_until_ready(std::future<T>& future) {
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (future.wait_for(seconds(0)) != std::future_status::ready) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return future.get();
}

// Blocking work on a thread of its own while this thread turns the main loop.
template <class Fn>
auto pumped(Fn fn) {
  auto future = std::async(std::launch::async, std::move(fn));
  return pump_until_ready(future);
}

void pump_for(milliseconds span) {
  const auto until = Clock::now() + span;
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (Clock::now() < until) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
}

// The user the editor and everything it starts run as: nobody when the tests run as root (the
// rig's commands never run as root on the host), else the tests' own.
constexpr uid_t kRigUser = 65534;
bool rig_as_nobody() { return ::geteuid() == 0; }

// The words that run a program as the rig's user.
std::vector<std::string> as_rig_user() {
  if (!rig_as_nobody()) return {};
  return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

// Hands a path (and what is below it) to the rig's user.
void hand_over(const fs::path& path) {
  if (!rig_as_nobody()) return;
  std::error_code ec;
  (void)::lchown(path.c_str(), kRigUser, kRigUser);
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  for (const auto& entry : fs::recursive_directory_iterator(path, ec)) (void)::lchown(entry.path().c_str(), kRigUser, kRigUser);
}

// Gives the rig's user what the test process made in the rig's home (an engine's state folders,
// a test's files): a later test's job runs as that user and writes there, whichever test of the
// same process made the folder first.
void hand_home_back(const fs::path& home) {
  if (!rig_as_nobody()) return;
  std::error_code ec;
  const uid_t ours = ::geteuid();
  for (auto it = fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat seen{};
    if (::lstat(it->path().c_str(), &seen) == 0 && seen.st_uid == ours) {
      (void)::lchown(it->path().c_str(), kRigUser, kRigUser);
    }
  }
}

std::expected<void, std::string> write_whole(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::path made = path.parent_path();
  while (!made.empty() && !fs::exists(made.parent_path(), ec)) made = made.parent_path();
  fs::create_directories(path.parent_path(), ec);
  auto written = base::write_file_atomic(path, text, 0644);
  // What the test writes for the editor's stand-ins stays theirs to replace.
  if (written && rig_as_nobody()) {
    for (fs::path at = path.parent_path(); !at.empty() && at != made.parent_path(); at = at.parent_path()) {
      (void)::lchown(at.c_str(), kRigUser, kRigUser);
      if (at == made) break;
    }
    (void)::lchown(path.c_str(), kRigUser, kRigUser);
  }
  return written;
}

int count_lines_with(const std::string& text, std::string_view needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

int count_of_kind(const json& tabs, std::string_view kind, int group) {
  int n = 0;
  for (const auto& t : tabs) {
    if (t.value("kind", "") == kind && t.value("groupIndex", -1) == group) ++n;
  }
  return n;
}

}  // namespace

EditorRig::EditorRig(EditorRigOptions options) : options_(std::move(options)) {}

EditorRig::~EditorRig() {
  if (started_) (void)stop();
}

namespace {

std::vector<std::function<void()>>& before_start_actions() {
  static std::vector<std::function<void()>> actions;  // a function's static: filled at static initialisation
  return actions;
}

}  // namespace

void EditorRig::before_start(std::function<void()> action) { before_start_actions().push_back(std::move(action)); }

EditorRig& EditorRig::shared() {
  static EditorRig* rig = [] {
    EditorRigOptions options;
    if (const char* ports = std::getenv("TD_RIG_VELK_VSCODE_PORTS"); ports && *ports) options.extension_ports = ports;
    if (const char* window = std::getenv("TD_RIG_WINDOW"); window && std::string_view(window) == "none") {
      options.open_window = false;
    }
    auto* made = new EditorRig(options);
    ::testing::AddGlobalTestEnvironment(made);  // GoogleTest owns it from here
    return made;
  }();
  // Asked for while the tests already run: the environments were set up before, so start now.
  if (!rig->started_ && ::testing::UnitTest::GetInstance()->current_test_suite() != nullptr) rig->SetUp();
  return *rig;
}

void EditorRig::SetUp() {
  if (started_) return;
  for (auto& action : std::exchange(before_start_actions(), {})) action();
  // A rig that cannot start is not a failure of set-up: every test that needs it says why
  // (TD_REQUIRE_EDITOR_RIG), and tests that do not need it still run.
  if (auto r = start(); !r) std::cerr << "editor rig: " << r.error().text << "\n";
}

void EditorRig::TearDown() {
  if (!started_) return;
  if (auto r = stop(); !r) ADD_FAILURE() << "editor rig: " << r.error();
}

net::AccessPolicy EditorRig::control_access() const {
  if (!rig_as_nobody()) return {};
  return {.allowed_uids = {::getuid(), 0, kRigUser}, .workspace_leader = {}};
}

std::vector<std::string> EditorRig::workspace_argv() const {
  if (!rig_as_nobody() || !code_server_) return {};
  std::vector<std::string> argv = {"nsenter", "--target", std::to_string(code_server_->pid()), "--mount", "--"};
  for (auto& word : as_rig_user()) argv.push_back(std::move(word));
  return argv;
}

std::map<std::string, std::string> EditorRig::program_environment() const {
  std::map<std::string, std::string> out = {{"TD_TEST_EXTENSION_PORTS", options_.extension_ports},
                                            {"TD_TEST_MACHINE_RECORDS", (root_ / "records/nspawn").string()},
                                            {"TD_TEST_EXTENSION_TOKEN", exec_token_}};
  if (!code_server_socket_.empty()) out["TD_TEST_CODE_SERVER_SOCKET"] = code_server_socket_.string();
  return out;
}

std::uint16_t EditorRig::editor_port() const { return front_ ? front_->port() : code_server_port_; }

std::string EditorRig::workbench_url() const { return fmt::format("http://localhost:{}/", editor_port()); }

fs::path EditorRig::user_dir() const { return home_ / ".local/share/code-server/User"; }

std::expected<void, EditorRig::StartFailure> EditorRig::start() {
  if (started_) return ready_ ? std::expected<void, StartFailure>{} : std::unexpected(failure_);
  started_ = true;
  auto r = start_inner();
  if (!r) {
    failure_ = r.error();
    return r;
  }
  ready_ = true;
  failure_ = {};
  return {};
}

std::expected<void, EditorRig::StartFailure> EditorRig::start_inner() {
  const auto fail = [](std::string text) { return std::unexpected(StartFailure{std::move(text), false}); };
  if (options_.open_window && !start_shell()) {
    return std::unexpected(StartFailure{"needs a display (run under xvfb-run)", true});
  }

  // code-server: a tree named by the environment, else the cached package unpacked once.
  if (const char* dir = std::getenv("TD_RIG_CODE_SERVER"); dir && *dir) {
    code_server_dir_ = dir;
  } else {
    base::ChildLaunch unpack{.argv = {(kSource / "tests/rig/unpack-code-server.sh").string()}};
    auto r = base::run(unpack, seconds(300));
    if (!r) return fail("cannot run unpack-code-server.sh: " + r.error());
    if (r->exit_code == 77) return std::unexpected(StartFailure{std::string(base::trim(r->err)), true});
    if (!r->success()) return fail("unpack-code-server.sh failed: " + std::string(base::trim(r->err)));
    const std::string out(base::trim(r->out));
    code_server_dir_ = out.substr(out.rfind('\n') + 1);  // its last line
  }
  if (!fs::exists(code_server_dir_ / "lib/node") || !fs::exists(code_server_dir_ / "out/node/entry.js")) {
    return std::unexpected(StartFailure{"no code-server at " + code_server_dir_.string(), true});
  }

  remove_dead_rigs(fs::temp_directory_path());
  id_ = make_id();
  std::string pattern = (fs::temp_directory_path() / (id_ + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return fail("mkdtemp: " + base::system_error_text(errno));
  root_ = pattern;
  home_ = root_ / "home";
  state_dir_ = root_ / "state";
  std::random_device random;
  exec_token_ = fmt::format("{:08x}{:08x}{:08x}{:08x}", random(), random(), random(), random());

  // A whole-program run must know the extension's port before the program starts: a free one,
  // chosen now, which program_environment() names.
  if (!options_.open_window && options_.extension_ports == "0") options_.extension_ports = std::to_string(free_port());
  if (auto r = prepare_home(); !r) return fail(r.error());
  hand_over(root_);
  if (auto r = install_extensions(); !r) return fail(r.error());
  if (auto r = start_code_server(); !r) return fail(r.error());
  // A view of this process reaches the workbench through a front of this process, as the
  // program's reaches it through the editor's front.
  front_ = std::make_unique<FrontStandIn>(FrontStandIn::Upstream{code_server_port_, code_server_socket_});
  if (front_->port() == 0) return fail("the stand-in of the editor's front could not listen");
  if (options_.point_clients) {
    base::PortConfig ports = base::get_runtime_ports();
    ports.code_server = editor_port();
    ports.hostname = "127.0.0.1";
    base::set_runtime_ports(ports);
  }
  if (!options_.open_window) return {};  // the program under test shows the workbench
  if (auto r = open_workbench(); !r) return fail(r.error());
  if (auto r = wait_for_editor(); !r) return fail(r.error());
  // The workbench is rendered once it shows its editor group.
  std::string last;
  const bool shown = wait_until(
      [&] {
        auto n = editor_groups_shown();
        if (!n) last = n.error();
        return n && *n >= 1;
      },
      options_.start_limit);
  if (!shown) return fail("the workbench never showed .editor-group-container: " + last);
  return {};
}

std::expected<void, std::string> EditorRig::prepare_home() {
  std::error_code ec;
  for (const auto& folder : {user_dir(), state_dir_ / "cli"}) {
    if (fs::create_directories(folder, ec); ec) return std::unexpected("cannot create " + folder.string() + ": " + ec.message());
  }
  // The agents' command-line tools live in ~/.local/bin, as in the workspace, which a login
  // shell (the extension's exec runs `bash -lc`) puts on its PATH through ~/.profile.
  const fs::path bin = home_ / ".local/bin";
  fs::create_directories(bin, ec);
  for (const auto& tool : fs::directory_iterator(kSource / "tests/standins/agent-clis", ec)) {
    if (tool.path().extension() != ".py") fs::create_symlink(tool.path(), bin / tool.path().filename(), ec);
  }
  if (ec) return std::unexpected("cannot link the agents' command-line stand-ins: " + ec.message());
  if (auto r = write_whole(home_ / ".profile", "PATH=\"$HOME/.local/bin:$PATH\"\n"); !r) return std::unexpected(r.error());
  settings_text_ = std::string(kSettings);
  if (auto r = write_whole(user_dir() / "settings.json", settings_text_); !r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> EditorRig::install_extensions() {
  const fs::path packages = root_ / "vsix";
  base::ChildLaunch pack{.argv = {"python3", (kSource / "tests/standins/vscode-extensions/pack_vsix.py").string(),
                                  packages.string()}};
  auto packed = base::run(pack, seconds(60));
  if (!packed || !packed->success()) {
    return std::unexpected("packing the stand-in extensions failed: " +
                           (packed ? std::string(base::trim(packed->err)) : packed.error()));
  }
  std::vector<std::string> paths;
  std::istringstream lines(packed->out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    // <publisher>.<name>-<version>.vsix: the id is what comes before the last dash.
    const std::string file = fs::path(line).stem().string();
    start_packages_[file.substr(0, file.rfind('-'))] = line;
    paths.push_back(line);
  }
  return run_install(paths, false);
}

std::expected<void, std::string> EditorRig::run_install(const std::vector<std::string>& packages, bool force) {
  base::ChildLaunch install{.argv = as_rig_user(), .combine_output = true};
  install.argv.insert(install.argv.end(),
                      {(code_server_dir_ / "lib/node").string(), (code_server_dir_ / "out/node/entry.js").string()});
  for (const auto& package : packages) install.argv.insert(install.argv.end(), {"--install-extension", package});
  if (force) install.argv.push_back("--force");
  install.env = {{"HOME", home_.string()}, {"TD_RIG_ID", id_}};
  install.env_remove.assign(std::begin(kForeignEnvironment), std::end(kForeignEnvironment));
  auto r = pumped([&] { return base::run(install, options_.start_limit); });
  if (!r) return std::unexpected("code-server --install-extension could not start: " + r.error());
  const auto installed = count_lines_with(r->out, "was successfully installed");
  if (!r->success() || installed != static_cast<int>(packages.size())) {
    return std::unexpected(fmt::format("code-server installed {} of {} extensions: {}", installed, packages.size(),
                                       tail(r->out, 8)));
  }
  return {};
}

std::expected<void, std::string> EditorRig::install_extension(const std::string& id, const std::string& version) {
  const fs::path package = root_ / "vsix" / fmt::format("{}-{}.vsix", id, version);
  if (!fs::exists(package)) return std::unexpected("no package " + package.string());
  changed_extensions_.insert(id);
  return run_install({package.string()}, true);
}

std::expected<void, std::string> EditorRig::start_code_server() {
  base::ChildLaunch launch;
  // code-server is the rig's workspace machine: a mount namespace of its own (the extension client
  // of this process trusts only listeners inside it), the rig's user, and the parent-death signal,
  // which ends it with a test process that dies without tearing down.
  if (rig_as_nobody()) {
    launch.argv = {"unshare", "--mount", "--propagation", "private", "--", "setpriv", "--reuid=65534",
                   "--regid=65534", "--clear-groups", "--pdeathsig", "TERM", "--"};
  } else {
    launch.argv = {"unshare", "--user", "--map-current-user", "--mount", "--", "setpriv", "--pdeathsig", "TERM", "--"};
  }
  launch.argv.insert(launch.argv.end(),
                     {(code_server_dir_ / "lib/node").string(), (code_server_dir_ / "out/node/entry.js").string()});
  if (options_.open_window) {
    launch.argv.insert(launch.argv.end(), {"--bind-addr", "127.0.0.1:0"});
  } else {
    // The program under test shows the workbench through its own front on the editor port, as it
    // does with the workspace's code-server: the rig's listens on a socket the program names.
    const fs::path folder = root_ / "editor";
    std::error_code ec;
    fs::create_directories(folder, ec);
    hand_over(folder);
    code_server_socket_ = folder / "code-server.sock";
    launch.argv.insert(launch.argv.end(), {"--socket", code_server_socket_.string(), "--socket-mode", "660"});
  }
  launch.argv.insert(launch.argv.end(), {"--auth", "none", "--disable-telemetry", "--disable-update-check", home_.string()});
  const char* path = std::getenv("PATH");
  launch.env = {{"HOME", home_.string()},
                {"SHELL", "/bin/bash"},
                {"PATH", (home_ / ".local/bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                {"TD_RIG_ID", id_},
                {"TD_RIG_STATE", state_dir_.string()},
                {"TD_RIG_EXEC_TOKEN", exec_token_},
                {"VELK_VSCODE_PORTS", options_.extension_ports}};
  launch.env_remove.assign(std::begin(kForeignEnvironment), std::end(kForeignEnvironment));
  launch.combine_output = true;
  launch.cwd = home_.string();
  auto child = base::Child::spawn(launch);
  if (!child) return std::unexpected("code-server could not start: " + child.error());
  code_server_.emplace(std::move(*child));

  struct Listening {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::uint16_t> port;
    bool on_socket = false;
    bool ended = false;
  };
  auto listening = std::make_shared<Listening>();
  const fs::path log_path = root_ / "code-server.log";
  base::Child* owned = &*code_server_;
  code_server_reader_ = std::thread([owned, listening, log_path] {
    std::ofstream log(log_path, std::ios::app);
    static const std::regex kListening(R"(HTTP server listening on (http://127\.0\.0\.1:(\d+)/|/\S+))");
    base::WaitOptions wait;
    wait.collect = false;
    wait.on_line = [&](base::OutputStream, std::string_view line) {
      log << line << '\n' << std::flush;
      std::match_results<std::string_view::const_iterator> m;
      if (std::regex_search(line.begin(), line.end(), m, kListening)) {
        std::lock_guard lock(listening->mutex);
        // On its socket, the port is the program's front's, chosen below.
        listening->port = m[2].matched ? static_cast<std::uint16_t>(std::stoi(m[2].str())) : 0;
        listening->on_socket = !m[2].matched;
        listening->changed.notify_all();
      }
    };
    (void)owned->wait(wait);
    std::lock_guard lock(listening->mutex);
    listening->ended = true;
    listening->changed.notify_all();
  });

  std::unique_lock lock(listening->mutex);
  listening->changed.wait_for(lock, options_.start_limit, [&] { return listening->port || listening->ended; });
  if (!listening->port) {
    return std::unexpected(fmt::format("code-server {}: {}", listening->ended ? "ended" : "never listened",
                                       tail(read_file(log_path), 10)));
  }
  code_server_port_ = listening->on_socket ? free_port() : *listening->port;
  lock.unlock();

  // code-server's process leads the rig's machine: recorded as the machine layer records a
  // leader, where this process's extension client looks for it, with the run's token.
  if (options_.point_clients) {
    const pid_t leader = code_server_->pid();
    std::string stat = read_file("/proc/" + std::to_string(leader) + "/stat");
    std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 2)));
    std::string field, start;
    for (int index = 3; fields >> field; ++index) {
      if (index == 22) start = field;
    }
    fs::create_directories(root_ / "records/nspawn");
    fs::create_directories(root_ / "records/machined");
    (void)base::write_file_atomic(root_ / "records/nspawn/Velk-Workspace.leader",
                                  fmt::format("{} {}\n", leader, start), 0644);
    peers_ = std::make_shared<const workspace::ExtensionPeers>(
        workspace::ExtensionPeers::Boundaries{.records = {.machine = "Velk-Workspace",
                                                          .machined = root_ / "records/machined",
                                                          .helper = root_ / "records/nspawn"},
                                              .token = exec_token_});
  }

  const auto deadline = Clock::now() + options_.start_limit;
  for (;;) {
    net::HttpRequest healthz;
    healthz.url = fmt::format("http://127.0.0.1:{}/healthz", code_server_port_);
    healthz.unix_socket = code_server_socket_.string();
    healthz.timeout = seconds(5);
    auto answer = net::fetch(healthz);
    if (answer && answer->status == 200) return {};
    if (Clock::now() > deadline) return std::unexpected("code-server's /healthz never answered");
    std::this_thread::sleep_for(milliseconds(100));
  }
}

std::expected<void, std::string> EditorRig::open_workbench() {
  shell::WindowOptions options;
  options.label = options_.window_label;
  options.url = workbench_url();
  options.title = "editor rig";
  options.inner_size = {1280, 800};
  options.visible = true;
  auto window = shell::Shell::instance().create_window(options);
  if (!window) return std::unexpected("cannot open the workbench window: " + window.error());
  window_ = *window;
  return {};
}

std::expected<void, std::string> EditorRig::wait_for_editor() {
  // The extension host starts once a workbench page has connected.
  const fs::path port_file = home_ / ".local/share/velk-vscode/port.json";
  std::string last = "no port file yet";
  const bool up = wait_until(
      [&] {
        auto doc = json::parse(read_file(port_file), nullptr, false);
        if (!doc.is_object() || !doc.contains("port")) return false;
        extension_port_ = doc["port"].get<std::uint16_t>();
        auto health = extension_http("GET", "/health");
        if (!health) {
          last = health.error();
          return false;
        }
        auto body = json::parse(health->second, nullptr, false);
        if (health->first != 200 || !body.is_object() || body.value("extension", "") != "velk-vscode") {
          last = health->second;
          return false;
        }
        return true;
      },
      options_.start_limit);
  if (!up) return std::unexpected("velk-vscode never answered /health: " + last);
  if (options_.point_clients) {
    auto settings = *workspace::extension_settings().get();
    settings.candidates = {extension_port_};
    settings.port_files = {home_ / ".local/share/velk-vscode/port.json"};
    settings.peers = peers_;
    workspace::extension_settings().install(settings);
    workspace::clear_velk_vscode_port_cache();
  }
  return {};
}

bool EditorRig::wait_until(const std::function<bool()>& done, milliseconds limit, milliseconds step) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    pump_for(step);
  }
  return true;
}

std::expected<std::pair<long, std::string>, std::string> EditorRig::extension_http(const std::string& method,
                                                                                  const std::string& path,
                                                                                  const std::string& body) {
  if (extension_port_ == 0) return std::unexpected(std::string("the extension has no port yet"));
  net::HttpRequest request;
  request.method = method;
  request.url = fmt::format("http://127.0.0.1:{}{}", extension_port_, path);
  request.body = body;
  request.timeout = options_.step_limit;
  if (!body.empty()) request.headers.add("Content-Type", "application/json");
  request.headers.add("X-Velk-Exec-Token", exec_token_);
  auto answer = pumped([request] { return net::fetch(request); });
  if (!answer) return std::unexpected(answer.error());
  return std::pair<long, std::string>{answer->status, std::move(answer->body)};
}

std::expected<json, std::string> EditorRig::command(const std::string& name, json args) {
  const json body = {{"command", name}, {"args", std::move(args)}};
  auto answer = extension_http("POST", "/command", body.dump());
  if (!answer) return std::unexpected(answer.error());
  auto doc = json::parse(answer->second, nullptr, false);
  if (answer->first != 200 || !doc.is_object() || doc.value("ok", false) != true) {
    return std::unexpected(fmt::format("{} answered {}: {}", name, answer->first, answer->second));
  }
  return doc;
}

std::expected<json, std::string> EditorRig::tabs() {
  auto answer = extension_http("GET", "/tabs");
  if (!answer) return std::unexpected(answer.error());
  auto doc = json::parse(answer->second, nullptr, false);
  if (answer->first != 200 || !doc.is_object() || !doc.contains("tabs") || !doc["tabs"].is_array()) {
    return std::unexpected(fmt::format("/tabs answered {}: {}", answer->first, answer->second));
  }
  return doc["tabs"];
}

std::expected<std::size_t, std::string> EditorRig::open_panel_count() {
  auto answer = extension_http("GET", "/ai/panels");
  if (!answer) return std::unexpected(answer.error());
  auto doc = json::parse(answer->second, nullptr, false);
  if (answer->first != 200 || !doc.is_object() || !doc.contains("panels") || !doc["panels"].is_array()) {
    return std::unexpected(fmt::format("/ai/panels answered {}: {}", answer->first, answer->second));
  }
  return doc["panels"].size();
}

std::expected<void, std::string> EditorRig::behave(const json& how) {
  auto answer = extension_http("POST", "/__rig/behave", how.dump());
  if (!answer) return std::unexpected(answer.error());
  if (answer->first != 200) return std::unexpected(fmt::format("/__rig/behave answered {}", answer->first));
  return {};
}

std::expected<std::string, std::string> EditorRig::eval_workbench(const std::string& script,
                                                                  std::uint64_t timeout_secs) {
  base::PortConfig ports = base::get_runtime_ports();
  ports.code_server = editor_port();
  webview::TargetEvalLimits limits{.probe_secs = 3, .pick_secs = 3, .run_secs = timeout_secs};
  auto future = boost::asio::co_spawn(
      base::task_executor(),
      webview::frame_bus_eval_in_target(td::test::shared_installed_frame_bus(), ports, "workbench", std::nullopt,
                                        std::nullopt, std::nullopt, script, limits),
      boost::asio::use_future);
  auto outcome = pump_until_ready(future);
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->value.is_string()) return outcome->value.get<std::string>();
  return outcome->value.dump();
}

std::vector<webview::FrameEval> EditorRig::eval_all_frames(const std::string& script, std::uint64_t timeout_secs) {
  auto future = boost::asio::co_spawn(base::task_executor(), webview::frame_bus_eval_all(td::test::shared_installed_frame_bus(), script, {}, timeout_secs),
                                      boost::asio::use_future);
  return pump_until_ready(future);
}

std::expected<int, std::string> EditorRig::editor_groups_shown() {
  auto text = eval_workbench("String(document.querySelectorAll('.editor-group-container').length)", 5);
  if (!text) return std::unexpected(text.error());
  try {
    return std::stoi(*text);
  } catch (...) {
    return std::unexpected("the workbench answered " + *text);
  }
}

std::expected<void, std::string> EditorRig::focus_group(int group) {
  if (group < 0 || group >= static_cast<int>(std::size(kGroupOrdinals))) {
    return std::unexpected(fmt::format("group {} is out of reach", group));
  }
  if (auto r = command(fmt::format("workbench.action.focus{}EditorGroup", kGroupOrdinals[group])); !r) {
    return std::unexpected(r.error());
  }
  const std::string script = "String(Array.prototype.findIndex.call(document.querySelectorAll("
                             "'.editor-group-container'), function (g) { return g.classList.contains('active'); }))";
  std::string shown;
  const bool focused = wait_until(
      [&] {
        shown = eval_workbench(script, 5).value_or("?");
        return shown == std::to_string(group);
      },
      options_.step_limit);
  if (!focused) return std::unexpected(fmt::format("group {} never became the active group (active: {})", group, shown));
  return {};
}

std::expected<json, std::string> EditorRig::open_agent(std::string_view kind, int group) {
  auto command_name = open_command(kind);
  if (!command_name) return std::unexpected(fmt::format("no stand-in for the agent kind '{}'", kind));
  auto before = tabs();
  if (!before) return std::unexpected(before.error());
  const int had = count_of_kind(*before, kind, group);
  if (auto r = focus_group(group); !r) return std::unexpected(r.error());
  if (auto r = command(std::string(*command_name)); !r) return std::unexpected(r.error());
  json row;
  const bool opened = wait_until(
      [&] {
        auto now = tabs();
        if (!now || count_of_kind(*now, kind, group) <= had) return false;
        for (const auto& t : *now) {
          if (t.value("kind", "") == kind && t.value("groupIndex", -1) == group && t.value("active", false)) row = t;
        }
        return !row.is_null();
      },
      options_.step_limit);
  if (!opened) {
    auto now = tabs();
    return std::unexpected(fmt::format("no new {} tab appeared in group {}; the tabs: {}", kind, group,
                                       now ? now->dump() : now.error()));
  }
  // The editor focuses a new chat page once it has loaded, which makes its group the active one:
  // the next step waits until that has happened, so that it cannot pull a later tab into this
  // group.
  const bool loaded = wait_until(
      [&] {
        auto answer = extension_http("GET", "/ai/panels");
        if (!answer || answer->first != 200) return false;
        auto doc = json::parse(answer->second, nullptr, false);
        if (!doc.is_object() || !doc["panels"].is_array()) return false;
        return std::ranges::none_of(doc["panels"], [&](const json& p) {
          return p.value("kind", "") == kind && p.value("ready", false) != true;
        });
      },
      options_.step_limit);
  if (!loaded) return std::unexpected(fmt::format("the new {} tab's page never loaded", kind));
  return row;
}

std::expected<json, std::string> EditorRig::open_terminal(std::string_view title, int group) {
  if (auto r = focus_group(group); !r) return std::unexpected(r.error());
  if (auto r = command("workbench.action.createTerminalEditor"); !r) return std::unexpected(r.error());
  if (auto r = command("workbench.action.terminal.renameWithArg", json::array({{{"name", title}}})); !r) {
    return std::unexpected(r.error());
  }
  json row;
  const bool shown = wait_until(
      [&] {
        auto now = tabs();
        if (!now) return false;
        for (const auto& t : *now) {
          if (t.value("kind", "") == "terminal" && t.value("groupIndex", -1) == group && t.value("label", "") == title) {
            row = t;
          }
        }
        return !row.is_null();
      },
      options_.step_limit);
  if (!shown) return std::unexpected(fmt::format("no terminal titled '{}' appeared in group {}", title, group));
  return row;
}

// Through the editor's own configuration API: this code-server does not read settings.json again
// when it changes on disk, so a file edit would only count for the next start.
std::expected<void, std::string> EditorRig::apply_settings(const json& settings) {
  auto answer = extension_http("POST", "/__rig/settings", json{{"settings", settings}}.dump());
  if (!answer) return std::unexpected(answer.error());
  if (answer->first != 200) return std::unexpected(fmt::format("/__rig/settings answered {}", answer->first));
  return {};
}

std::expected<void, std::string> EditorRig::set_settings(const json& changes) {
  if (!changes.is_object()) return std::unexpected("settings changes must be an object");
  for (const auto& [key, value] : changes.items()) changed_settings_.insert(key);
  return apply_settings(changes);
}

void EditorRig::set_agent_state(std::string_view agent, const json& state) {
  if (auto r = write_whole(state_dir_ / fmt::format("{}.json", agent), state.dump()); !r) ADD_FAILURE() << r.error();
}

void EditorRig::set_cli_answers(std::string_view tool, const json& answers) {
  if (auto r = write_whole(state_dir_ / "cli" / fmt::format("{}.json", tool), answers.dump()); !r) {
    ADD_FAILURE() << r.error();
  }
}

std::vector<json> EditorRig::state_log(const std::string& name) const {
  std::vector<json> lines;
  std::istringstream in(read_file(state_dir_ / name));
  for (std::string line; std::getline(in, line);) {
    auto doc = json::parse(line, nullptr, false);
    if (!doc.is_discarded()) lines.push_back(std::move(doc));
  }
  return lines;
}

void EditorRig::reset_state_files() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(state_dir_, ec)) fs::remove_all(entry.path(), ec);
  fs::create_directories(state_dir_ / "cli", ec);
  hand_over(state_dir_);
}

std::expected<void, std::string> EditorRig::reset() {
  if (!ready_) return std::unexpected("the rig is not running: " + failure_.text);
  if (auto r = behave(json::object()); !r) return std::unexpected(r.error());
  // Settings first: a changed one (say, asking before a terminal's processes are ended) could
  // hold up the closes below.
  if (!changed_settings_.empty()) {
    const json start = json::parse(settings_text_);
    json restore = json::object();
    for (const auto& key : changed_settings_) restore[key] = start.contains(key) ? start[key] : json(nullptr);
    if (auto r = apply_settings(restore); !r) return std::unexpected(r.error());
    changed_settings_.clear();
  }
  for (const char* name : {"workbench.action.closeAllGroups", "workbench.action.terminal.killAll",
                           "workbench.action.closePanel"}) {
    if (auto r = command(name); !r) return std::unexpected(r.error());
  }
  const fs::path settings = user_dir() / "settings.json";
  if (read_file(settings) != settings_text_) {
    if (auto r = write_whole(settings, settings_text_); !r) return std::unexpected(r.error());
  }
  std::error_code ec;
  fs::remove(user_dir() / "keybindings.json", ec);
  reset_state_files();
  hand_home_back(home_);
  // The versions installed at the start, where a test installed others.
  std::vector<std::string> restore;
  for (const auto& id : changed_extensions_) restore.push_back(start_packages_[id]);
  if (!restore.empty()) {
    if (auto r = run_install(restore, true); !r) return std::unexpected(r.error());
    changed_extensions_.clear();
  }

  std::string seen;
  const bool clean = wait_until(
      [&] {
        auto now = tabs();
        // Without a window of its own the rig cannot look at the program's workbench page.
        auto groups = options_.open_window ? editor_groups_shown() : std::expected<int, std::string>(1);
        // The agents count their open panels in the order they opened (a test's per-panel
        // screens go by that number): a closed tab's panel leaves their list a moment later,
        // which on a loaded machine can be after the next test opened its first panel.
        auto panels = open_panel_count();
        seen = fmt::format("{} tab(s), {} group(s) shown, {} agent panel(s)",
                           now ? std::to_string(now->size()) : now.error(),
                           groups ? std::to_string(*groups) : groups.error(),
                           panels ? std::to_string(*panels) : panels.error());
        return now && now->empty() && groups && *groups == 1 && panels && *panels == 0;
      },
      options_.step_limit);
  if (!clean) return std::unexpected("the editor did not come back to one empty group: " + seen);
  // The agents' conversations of the last test (their panels are closed now), and what the
  // program's session scan remembers of them.
  for (const char* folder : {".claude", ".kimi-code", ".cache/velk-tessaren"}) fs::remove_all(home_ / folder, ec);
  return {};
}

std::vector<pid_t> EditorRig::marked_processes() const {
  std::vector<pid_t> found;
  if (id_.empty()) return found;
  const std::string mark = "TD_RIG_ID=" + id_;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    const std::string environ = read_file(entry.path() / "environ");
    for (std::size_t at = 0; at < environ.size();) {
      const std::size_t end = environ.find('\0', at);
      const std::string_view var(environ.data() + at, (end == std::string::npos ? environ.size() : end) - at);
      if (var == mark) {
        found.push_back(pid);
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return found;
}

std::expected<void, std::string> EditorRig::stop() {
  if (!started_) return {};
  started_ = false;
  ready_ = false;
  if (window_) {
    window_->destroy();
    window_.reset();
    pump_for(milliseconds(100));
  }
  front_.reset();
  if (code_server_) {
    code_server_->cancel();  // SIGTERM to its process group, SIGKILL after the grace
    if (code_server_reader_.joinable()) code_server_reader_.join();
    code_server_.reset();
  }
  // Terminals' shells run in sessions of their own, outside code-server's group: whatever still
  // carries the rig's id is ended here.
  std::vector<pid_t> left;
  const auto deadline = Clock::now() + seconds(10);
  const auto kill_after = Clock::now() + seconds(2);
  bool termed = false;
  for (;;) {
    left = marked_processes();
    if (left.empty() || Clock::now() > deadline) break;
    const bool hard = Clock::now() > kill_after;
    if (!termed || hard) {
      for (pid_t pid : left) ::kill(pid, hard ? SIGKILL : SIGTERM);
      termed = true;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  if (options_.point_clients && peers_) {
    // The client trusts no process of the rig's machine any longer: the program's own peers again.
    auto settings = *workspace::extension_settings().get();
    settings.peers = std::make_shared<const workspace::ExtensionPeers>();
    workspace::extension_settings().install(settings);
    peers_.reset();
  }
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
  if (!left.empty()) {
    std::string pids;
    for (pid_t pid : left) pids += fmt::format(" {}", pid);
    return std::unexpected(fmt::format("processes carrying {} would not end:{}", id_, pids));
  }
  return {};
}

}  // namespace td::test
