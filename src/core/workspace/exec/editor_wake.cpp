#include "core/workspace/exec/editor_wake.h"

#include <atomic>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_file.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/workspace_cgroup.h"
#include "core/workspace/exec/code_server_probe.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/extension_ports.h"
#include "core/workspace/exec/extension_settings.h"
#include "core/workspace/exec/output_decoding.h"
#include "core/workspace/exec/vscode_commands.h"

namespace td::workspace {

namespace {

struct Sinks {
  std::mutex mutex;
  WakeSink event;
  WakeSink note;
};

Sinks& sinks() {
  // The program has one editor, so one pair of wake sinks.
  static Sinks s;
  return s;
}

// Empty when the file cannot be read. A process's files under /proc fail their read once it has
// ended, which a stream reports by throwing from its buffer; the plain read says so instead.
std::string read_text(const std::filesystem::path& path) { return base::read_file_bytes(path).value_or(std::string()); }

}  // namespace

EditorWakeState& process_editor_wake() {
  // The program has one editor and one main window, so one hold and one off-screen state.
  static EditorWakeState state;
  return state;
}

void keep_webviews_awake_for(uint64_t seconds) { keep_webviews_awake_for(*extension_settings().get()->clock, seconds); }

void keep_webviews_awake_for(base::Clock& clock, uint64_t seconds) {
  keep_webviews_awake_for(process_editor_wake(), clock, seconds);
}

void keep_webviews_awake_for(EditorWakeState& wake, base::Clock& clock, uint64_t seconds) {
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  uint64_t extra = seconds > max / 1000 ? max : seconds * 1000;
  uint64_t now = clock.unix_ms();
  uint64_t until = extra > max - now ? max : now + extra;
  auto& v = wake.hold_until_ms;
  uint64_t cur = v.load();
  while (until > cur && !v.compare_exchange_weak(cur, until)) {
  }
}

// The web-view hold is read on the client's clock.
bool webviews_awake_held() {
  return extension_settings().get()->clock->unix_ms() < process_editor_wake().hold_until_ms.load();
}
uint64_t webview_hold_until_ms() { return process_editor_wake().hold_until_ms.load(); }

void set_main_window_off_screen(bool value) { process_editor_wake().off_screen.store(value); }
bool main_window_off_screen() { return process_editor_wake().off_screen.load(); }

void wake_editor_for_work(uint64_t hold_secs) { wake_editor_for_work_with(*extension_settings().get(), hold_secs); }

void wake_editor_for_work_with(const ExtensionSettings& s, uint64_t hold_secs) {
  wake_editor_for_work_with(process_editor_wake(), s, hold_secs);
}

void wake_editor_for_work_with(EditorWakeState& wake, const ExtensionSettings& s, uint64_t hold_secs) {
  base::Clock& clock = *s.clock;
  keep_webviews_awake_for(wake, clock, hold_secs);
  if (!wake.off_screen.load()) return;
  const auto start = clock.now();
  while (true) {
    uint16_t port = velk_vscode_port_with(s);
    ExtensionExchange x{.method = "GET", .port = port, .path = "/health", .total_limit = s.wake_request_limit};
    if (auto answer = extension_exchange(*s.peers, x)) {
      auto doc = nlohmann::json::parse(answer->body, nullptr, false);
      if (!doc.is_discarded() && doc.is_object() && doc.contains("extension")) {
        auto detached = doc.find("detached");
        if (detached == doc.end() || !detached->is_boolean() || !detached->get<bool>()) {
          auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count();
          base::log("[hidden-quiet] woke the editor for work: :{} answered after ~{} s", port, secs);
          return;
        }
      }
    }
    if (clock.now() - start + s.wake_interval > s.wake_limit) break;
    clock.block_for(s.wake_interval);
  }
  base::log("[hidden-quiet] woke the window for work, but the editor did not answer within {} s",
            std::chrono::duration_cast<std::chrono::seconds>(s.wake_limit).count());
}

void wake_event(std::string_view kind, std::string_view detail) {
  WakeSink sink;
  {
    std::lock_guard lk(sinks().mutex);
    sink = sinks().event;
  }
  if (sink) sink(kind, detail);
}

void wake_note(std::string_view topic, std::string_view message) {
  WakeSink sink;
  {
    std::lock_guard lk(sinks().mutex);
    sink = sinks().note;
  }
  if (sink) sink(topic, message);
}

bool set_wake_event_sink(WakeSink sink) {
  std::lock_guard lk(sinks().mutex);
  if (sinks().event) return false;
  sinks().event = std::move(sink);
  return true;
}

bool set_wake_note_sink(WakeSink sink) {
  std::lock_guard lk(sinks().mutex);
  if (sinks().note) return false;
  sinks().note = std::move(sink);
  return true;
}

bool linux_wait_for_editor_route(std::chrono::milliseconds limit) {
  return linux_wait_for_editor_route(*extension_settings().get(), limit);
}

bool linux_wait_for_editor_route(const ExtensionSettings& s, std::chrono::milliseconds limit) {
  base::Clock& clock = *s.clock;
  // code-server itself up: the editor port is the front's, open whether code-server runs or not.
  bool port_open = code_server_socket_accepts(s.code_server_connect);
  auto first = note_first_exec(clock.now());
  if (!startup_should_wait_for_editor(true, editor_exec_ever_ok(), clock.now() - first, port_open)) return false;
  const auto deadline = clock.now() + limit;
  while (clock.now() < deadline) {
    clock.block_for(std::min<base::Duration>(s.route_wait_interval, deadline - clock.now()));
    if (editor_exec_ever_ok()) return true;
    if (auto v = editor_exec_ok(); v && !v->ok && clock.now() - v->at >= std::chrono::seconds(2)) {
      set_editor_exec_ok(std::nullopt);
    }
    if (editor_exec_available(s)) return true;
  }
  return false;
}

bool workspace_has_process_in(const std::filesystem::path& proc_root, std::string_view needle) {
  std::error_code ec;
  std::filesystem::directory_iterator it(proc_root, ec);
  if (ec) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!base::linux_cgroup_is_workspace(read_text(it->path() / "cgroup"))) continue;
    if (base::utf8_lossy(read_text(it->path() / "cmdline")).find(needle) != std::string::npos) return true;
  }
  return false;
}

bool linux_workspace_has_process(std::string_view needle) { return workspace_has_process_in("/proc", needle); }

void reset_editor_wake() {
  process_editor_wake().hold_until_ms.store(0);
  process_editor_wake().off_screen.store(false);
}

}  // namespace td::workspace
