#include "control/test_api.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/dirs.h"
#include "base/host_shim.h"
#include "base/json_read.h"
#include "base/process_stores.h"
#include "base/sha256.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/request_readers.h"
#include "control/route_keys.h"
#include "shell/app_shell.h"

namespace td::control {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kLogTailLines = 500;

std::uint64_t unix_seconds(const base::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The folder of one dump, held open: its files are made relative to it, new (O_EXCL), never
// through a link (O_NOFOLLOW), readable by the user only.
class DumpFolder {
 public:
  explicit DumpFolder(fs::path dir) : dir_(std::move(dir)) {}
  ~DumpFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  DumpFolder(const DumpFolder&) = delete;
  DumpFolder& operator=(const DumpFolder&) = delete;

  bool open() {
    fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd_ >= 0;
  }

  std::expected<void, std::string> write(const std::string& name, std::string_view bytes) {
    const int file = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) return std::unexpected(base::system_error_text(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(file, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = n < 0 ? errno : EIO;
        ::close(file);
        return std::unexpected(base::system_error_text(error));
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(file) != 0) return std::unexpected(base::system_error_text(errno));
    written_.emplace_back(name, std::string(bytes));
    return {};
  }

  // What was written, in order, for the manifest.
  const std::vector<std::pair<std::string, std::string>>& written() const { return written_; }

 private:
  fs::path dir_;
  int fd_ = -1;
  std::vector<std::pair<std::string, std::string>> written_;
};

fs::path step_store_path() { return base::dirs_path_pub("install-steps.json"); }

fs::path temporary_root() {
  for (const char* name : {"TEMP", "TMP"}) {
    if (const char* value = std::getenv(name); value && *value) return value;
  }
  return "/tmp";
}

std::string tasklist() {
  auto result = base::run({.argv = {"ps", "aux"}}, std::chrono::seconds(30));
  if (!result) return fmt::format("(error: {})", result.error());
  std::string text = base::utf8_lossy(result->out);
  if (!result->err.empty()) text += "\n--- STDERR ---\n" + base::utf8_lossy(result->err);
  return text;
}

}  // namespace

json test_install_steps_summary(const json& store) {
  json summary{{"blocked", 0},     {"current_running", nullptr}, {"done", 0},
               {"failed", 0},      {"first_blocked", nullptr},   {"first_failed", nullptr},
               {"rolled_back", 0}, {"running", 0},               {"total_steps_in_file", 0}};
  if (!store.is_object()) return summary;
  summary["total_steps_in_file"] = store.size();
  // nlohmann's objects iterate in ascending key order: the first met is the smallest id.
  for (const auto& [id, record] : store.items()) {
    if (!record.is_object() || !record.contains("status") || !record["status"].is_string()) continue;
    const std::string& status = record["status"].get_ref<const std::string&>();
    if (status != "done" && status != "running" && status != "failed" && status != "blocked" && status != "rolled_back") {
      continue;
    }
    summary[status] = summary[status].get<std::uint64_t>() + 1;
    const char* first = status == "running" ? "current_running"
                        : status == "failed" ? "first_failed"
                        : status == "blocked" ? "first_blocked"
                                              : nullptr;
    if (first && summary[first].is_null()) summary[first] = id;
  }
  return summary;
}

std::string log_tail_lines(std::string_view text, std::size_t count) {
  auto lines = base::split_lines(text);
  const std::size_t from = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (i > from) out += '\n';
    out += line;
  }
  return out;
}

std::expected<json, std::string> test_enumerate_windows() {
  return std::unexpected(std::string("window enumeration not implemented on this platform"));
}

std::expected<void, std::string> test_focus_by_substring(std::string_view) {
  return std::unexpected(std::string("focus-by-substring not implemented on this platform"));
}

boost::asio::awaitable<std::expected<json, std::string>> test_dump_state(std::optional<std::string> output_dir,
                                                                       const base::Clock& clock) {
  // The bundle goes into a folder this call makes itself, with a name nobody can guess first, and
  // each file is created new in it: a link planted in the given folder, or in the shared temporary
  // one, never makes a dump write over something else.
  const fs::path parent = output_dir && !output_dir->empty() ? fs::path(*output_dir) : temporary_root();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) co_return std::unexpected(fmt::format("mkdir {}: {}", parent.string(), ec.message()));
  std::string pattern = (parent / fmt::format("td-test-dump-{}-XXXXXX", unix_seconds(clock))).string();
  if (!::mkdtemp(pattern.data())) {
    co_return std::unexpected(fmt::format("mkdir {}: {}", pattern, base::system_error_text(errno)));
  }
  const fs::path dir = pattern;
  DumpFolder folder(dir);
  if (!folder.open()) co_return std::unexpected(fmt::format("open {}: {}", dir.string(), base::system_error_text(errno)));

  const std::string steps = read_file(step_store_path()).value_or("");
  if (auto w = folder.write("install-steps.json", steps); !w) {
    co_return std::unexpected("write install-steps: " + w.error());
  }
  std::string log = read_file(base::dirs_path("tessaren-desktop.log")).value_or("");
  if (!base::is_valid_utf8(log)) log.clear();
  if (auto w = folder.write("td-log-tail.txt", log_tail_lines(log, kLogTailLines)); !w) {
    co_return std::unexpected("write log tail: " + w.error());
  }
  auto list_tasks = [] { return tasklist(); };
  const std::string tasks = co_await base::post_blocking(std::string("test dump tasklist"), list_tasks);
  if (auto w = folder.write("tasklist.txt", tasks); !w) co_return std::unexpected("write tasklist: " + w.error());
  auto windows = test_enumerate_windows();
  const json tree = windows ? *windows : json{{"error", windows.error()}, {"ok", false}};
  if (auto w = folder.write("window-tree.json", tree.dump(2)); !w) {
    co_return std::unexpected("write window-tree: " + w.error());
  }
  json files = json::array();
  json paths = json::array();
  std::uint64_t total = 0;
  for (const auto& [name, bytes] : folder.written()) {
    const fs::path path = dir / name;
    total += bytes.size();
    files.push_back({{"path", path.string()}, {"sha256", base::sha256_hex(bytes)}, {"size_bytes", bytes.size()}});
    paths.push_back(path.string());
  }
  const json manifest{{"files", files},
                      {"generated_at_unix", unix_seconds(clock)},
                      {"ok", true},
                      {"output_dir", dir.string()},
                      {"total_bytes", total}};
  if (auto w = folder.write("manifest.json", manifest.dump(2, ' ', false, json::error_handler_t::replace)); !w) {
    co_return std::unexpected("write manifest: " + w.error());
  }
  paths.push_back((dir / "manifest.json").string());
  co_return json{{"files", paths}, {"ok", true}, {"output_dir", dir.string()}, {"total_bytes", total}};
}

json test_help_rows() {
  json rows = json::array();
  auto row = [&](const char* method, const char* path, const char* description) {
    rows.push_back({{"description", description}, {"method", method}, {"path", path}});
  };
  row("GET", "/test/help", "List /test/* endpoints");
  row("GET", "/test/window-tree", "Enumerate all visible top-level windows");
  row("POST", "/test/focus", "Focus TD ('self') or a window matching a title substring");
  row("POST", "/test/click-uia", "Poll UIAutomation for a Button by Name; Invoke when found");
  row("GET", "/test/setup-steps", "Raw setup-steps.json + derived summary (alias: /test/install-steps)");
  row("GET", "/test/install-steps", "Legacy alias of /test/setup-steps for back-compat");
  row("POST", "/test/dump-state", "Write a diagnostic bundle (logs, install-steps, tasklist, window-tree) to a directory");
  row("POST", "/test/reset-cascade", "Delete install-steps.json and emit setup-reset event");
  row("POST", "/test/screenshot-td-window", "Capture TD's own window to a PNG file");
  row("GET", "/test/probe-dialogs", "Not available on Linux.");
  return rows;
}

namespace {

std::string text_of(const json& body, const char* key) {
  if (body.is_object() && body.contains(key) && body[key].is_string()) return body[key].get<std::string>();
  return {};
}

boost::asio::awaitable<DispatchResult> get_help(RouteCall&) {
  co_return ok_json({{"endpoints", test_help_rows()}, {"ok", true}});
}

boost::asio::awaitable<DispatchResult> get_window_tree(RouteCall&) {
  auto tree = test_enumerate_windows();
  co_return ok_json(tree ? *tree : json{{"error", tree.error()}, {"ok", false}});
}

boost::asio::awaitable<DispatchResult> post_focus(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const std::string target = text_of(*body, "window");
  if (target.empty()) {
    co_return ok_json({{"error", "missing 'window' field: pass \"self\" or a title substring"}, {"ok", false}});
  }
  if (target != "self") {
    auto focused = test_focus_by_substring(target);
    co_return ok_json(focused ? json{{"ok", true}} : json{{"error", focused.error()}, {"ok", false}});
  }
  std::optional<std::string> main;
  if (call.app) main = base::main_window_label(co_await call.app->window_labels_async());
  if (!main) co_return ok_json({{"error", "TD main window not found"}, {"ok", false}});
  (void)co_await call.app->show_window_async(*main);
  (void)co_await call.app->focus_window_async(*main);
  const std::string title = (co_await call.app->window_title_async(*main)).value_or(std::string());
  co_return ok_json({{"focused", {{"hwnd", 0}, {"target", "self"}, {"title", title}}}, {"ok", true}});
}

// Polls UI automation every 500 ms for a Button named `name` (a single-quoted literal, its quotes
// doubled), invokes the first and prints INVOKED; NOT-FOUND once the seconds have passed.
std::string click_uia_script(std::string_view name, std::uint64_t timeout_s) {
  std::string literal;
  for (const char c : name) literal += c == '\'' ? std::string("''") : std::string(1, c);
  return fmt::format(
      "Add-Type -AssemblyName UIAutomationClient; Add-Type -AssemblyName UIAutomationTypes; "
      "$name = '{}'; $deadline = (Get-Date).AddSeconds({}); "
      "$cond = New-Object System.Windows.Automation.AndCondition("
      "(New-Object System.Windows.Automation.PropertyCondition([System.Windows.Automation.AutomationElement]::"
      "ControlTypeProperty, [System.Windows.Automation.ControlType]::Button)), "
      "(New-Object System.Windows.Automation.PropertyCondition([System.Windows.Automation.AutomationElement]::"
      "NameProperty, $name))); "
      "do {{ $b = [System.Windows.Automation.AutomationElement]::RootElement.FindFirst("
      "[System.Windows.Automation.TreeScope]::Descendants, $cond); "
      "if ($b) {{ $b.GetCurrentPattern([System.Windows.Automation.InvokePattern]::Pattern).Invoke(); "
      "'INVOKED'; exit 0 }}; Start-Sleep -Milliseconds 500 }} while ((Get-Date) -lt $deadline); 'NOT-FOUND'",
      literal, timeout_s);
}

// Ends the UI-automation run when the request is dropped (the coroutine's frame goes away).
struct StopWhenDropped {
  std::stop_source source;
  ~StopWhenDropped() { source.request_stop(); }
};

boost::asio::awaitable<DispatchResult> post_click_uia(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const std::string name = text_of(*body, "name");
  if (name.empty()) co_return ok_json({{"error", "missing 'name' field"}, {"ok", false}});
  const std::uint64_t timeout_s = base::json_count_or(*body, "timeout_s", 5);
  base::ChildLaunch launch = base::host::std_command("powershell");
  launch.argv.insert(launch.argv.end(),
                     {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", click_uia_script(name, timeout_s)});
  StopWhenDropped dropped;
  auto poll = [launch = std::move(launch), stop = dropped.source.get_token()] {
    return base::run(launch, std::nullopt, {}, stop);
  };
  auto ran = co_await base::post_blocking("test click-uia", std::move(poll));
  if (!ran) co_return ok_json({{"error", "powershell spawn failed: " + ran.error()}, {"ok", false}});
  if (ran->out.find("INVOKED") != std::string::npos) co_return ok_json({{"invoked", name}, {"ok", true}});
  co_return json_status(404, {{"error", fmt::format("button '{}' not found within {}s", name, timeout_s)},
                              {"ok", false},
                              {"stderr", base::utf8_lossy(ran->err)}});
}

boost::asio::awaitable<DispatchResult> get_setup_steps(RouteCall&) {
  const std::string text = read_file(step_store_path()).value_or("{}");
  json raw = json::parse(text, nullptr, false);
  if (raw.is_discarded()) raw = json::object();
  co_return ok_json({{"ok", true}, {"raw", raw}, {"summary", test_install_steps_summary(raw)}});
}

boost::asio::awaitable<DispatchResult> post_dump_state(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  std::optional<std::string> dir;
  if (body->is_object() && body->contains("output_dir") && (*body)["output_dir"].is_string()) {
    dir = (*body)["output_dir"].get<std::string>();
  }
  auto dumped = co_await test_dump_state(std::move(dir), base::system_clock());
  co_return ok_json(dumped ? *dumped : json{{"error", dumped.error()}, {"ok", false}});
}

boost::asio::awaitable<DispatchResult> post_reset_cascade(RouteCall& call) {
  const fs::path path = step_store_path();
  std::error_code ec;
  const bool deleted = fs::remove(path, ec);
  if (call.app) call.app->emit("setup-reset", {{"deleted", deleted}, {"source", "/test/reset-cascade"}});
  co_return ok_json({{"deleted", deleted}, {"ok", true}, {"path", path.string()}});
}

boost::asio::awaitable<DispatchResult> get_probe_dialogs(RouteCall&) {
  co_return ok_json({{"blocking_count", 0}, {"ok", true}, {"total_windows", 0}, {"windows", json::array()}});
}

// ---- the developers' probes (not gated) ----

boost::asio::awaitable<DispatchResult> post_show_auth_caption(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const json& b = *body;
  auto whole = [&](const char* key, std::int64_t fallback) {
    return b.is_object() ? readers::whole_number(readers::member(b, key)).value_or(fallback) : fallback;
  };
  auto flag = [&](const char* key) { return b.is_object() && b.contains(key) && b[key] == true; };
  const json* duration = b.is_object() ? readers::member(b, "duration_ms") : nullptr;
  const std::string text = text_of(b, "text");
  const json shown{{"center", flag("center")},
                   {"duration_ms", duration && duration->is_number_unsigned() ? duration->get<std::uint64_t>() : 8000},
                   {"font_px", whole("font_px", 18)},
                   {"pulse", flag("pulse")},
                   {"red", flag("red")},
                   {"text", b.is_object() && b.contains("text") && b["text"].is_string()
                                ? text
                                : std::string("Pressing Enter to authorize for you\u2026")},
                   {"x", whole("x", 0)},
                   {"y", whole("y", 0)}};
  co_return ok_json(
      {{"_hint",
        "Fires the auth caption primitive (show_caption_styled). Knobs: red, pulse, font_px, center. x/y = screen "
        "pixels (ignored when center=true). Dial in the exaggerated look, then we wire it into the auth call sites."},
       {"ok", true},
       {"primary_monitor", {{"SM_CXSCREEN", 0}, {"SM_CYSCREEN", 0}}},
       {"shown", shown}});
}

boost::asio::awaitable<DispatchResult> post_zorder_probe(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const bool on = body->is_object() && body->contains("on") && (*body)["on"] == true;
  if (call.app) call.app->emit("debug-zorder-probe", {{"on", on}});
  co_return ok_json({{"ok", true}, {"on", on}});
}

boost::asio::awaitable<DispatchResult> post_dev_emit_event(RouteCall&) {
  co_return ok_json({{"error", "dev builds only"}, {"ok", false}});
}

}  // namespace

void install_test_routes() {
  install_route_handlers({
      {keys::kGetTestHelp, &get_help},
      {keys::kGetTestWindowTree, &get_window_tree},
      {keys::kPostTestFocus, &post_focus},
      {keys::kPostTestClickUia, &post_click_uia},
      {keys::kGetTestSetupSteps, &get_setup_steps},
      {keys::kGetTestInstallSteps, &get_setup_steps},
      {keys::kPostTestDumpState, &post_dump_state},
      {keys::kPostTestResetCascade, &post_reset_cascade},
      {keys::kGetTestProbeDialogs, &get_probe_dialogs},
      {keys::kPostDebugShowAuthCaption, &post_show_auth_caption},
      {keys::kPostDebugZorderProbe, &post_zorder_probe},
      {keys::kPostDevEmitEvent, &post_dev_emit_event},
  });
}

}  // namespace td::control
