#include "core/workspace/exec/exec_gates.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>

#include "base/dirs.h"
#include "base/log.h"

namespace td::workspace {

namespace {

struct Gates {
  std::atomic<uint64_t> breaker_until{0};
  std::atomic<uint64_t> breaker_trips{0};
  std::atomic<bool> disk_maintenance{false};
  std::atomic<bool> user_stopped{false};
  std::atomic<bool> boot_in_progress{false};
  std::atomic<uint64_t> boot_trace_number{0};
  std::atomic<bool> probe_inflight{false};
  std::atomic<bool> editor_exec_ever_ok{false};

  std::mutex first_exec_mutex;
  std::optional<std::chrono::steady_clock::time_point> first_exec_at;

  std::mutex editor_exec_ok_mutex;
  std::optional<EditorExecVerdict> editor_exec_ok;

  std::mutex stood_down_mutex;
  std::set<std::string> stood_down;
};

Gates& gates() {
  // The program has one workspace machine, so one set of gates on running commands in it.
  static Gates g;
  return g;
}

constexpr uint64_t kBreakerSecs = 60;

std::expected<void, ExecFailure> gate_at(std::string_view what, uint64_t now) {
  if (gates().disk_maintenance.load()) {
    return std::unexpected(ExecFailure{
        ExecFailureCode::failed,
        fmt::format("Tessaren is reclaiming disk space: the workspace stays stopped until it finishes (not starting '{}')",
                    what)});
  }
  uint64_t until = gates().breaker_until.load();
  if (until > now) {
    return std::unexpected(ExecFailure{
        ExecFailureCode::timed_out,
        fmt::format("workspace not answering (a command timed out); not starting '{}' for another {}s", what,
                    until - now)});
  }
  return {};
}

std::expected<void, std::string> plain_gate(std::expected<void, ExecFailure> gate) {
  if (!gate) return std::unexpected(std::move(gate.error().text));
  return {};
}

}  // namespace

std::expected<void, ExecFailure> distro_exec_gate_at(std::string_view what, uint64_t now) { return gate_at(what, now); }

std::expected<void, std::string> distro_exec_allowed_at(std::string_view what, uint64_t now) {
  return plain_gate(gate_at(what, now));
}

void distro_exec_timed_out_at(std::string_view what, uint64_t now) {
  uint64_t old = gates().breaker_until.exchange(now + kBreakerSecs);
  uint64_t count = gates().breaker_trips.fetch_add(1) + 1;
  if (now > old) {
    base::log("[wsl-gate] '{}' timed out: holding every workspace command for 60s instead of stacking more (trip #{})",
              what, count);
  }
}

void distro_exec_answered_at(uint64_t now) {
  uint64_t old = gates().breaker_until.exchange(0);
  if (old > now) base::log("[wsl-gate] the workspace answered again: commands resume");
}

uint64_t breaker_until() { return gates().breaker_until.load(); }
uint64_t breaker_trips() { return gates().breaker_trips.load(); }

void set_disk_maintenance(bool on) {
  gates().disk_maintenance.store(on);
  base::tessaren_log_fn(on ? "[disk-reclaim] workspace commands held: the disk image is being compacted"
                            : "[disk-reclaim] workspace commands allowed again");
}

bool disk_maintenance() { return gates().disk_maintenance.load(); }

bool user_stopped() { return gates().user_stopped.load(); }
void set_user_stopped(bool stopped) { gates().user_stopped.store(stopped); }

bool distro_boot_in_progress() { return gates().boot_in_progress.load(); }

void set_distro_boot_in_progress(bool on) {
  gates().boot_in_progress.store(on);
  if (on) {
    // Each boot starts with an empty trace; a file that cannot be written only loses the trace.
    std::ofstream(base::dirs_path_pub("boot-exec-trace.txt"), std::ios::binary | std::ios::trunc);
  }
}

uint64_t take_boot_trace_number() { return gates().boot_trace_number.fetch_add(1); }

DistroProbeSlot::~DistroProbeSlot() {
  if (held_) gates().probe_inflight.store(false);
}

std::optional<DistroProbeSlot> distro_probe_slot(std::string_view what, uint64_t now) {
  if (!distro_exec_allowed_at(what, now)) return std::nullopt;
  if (gates().probe_inflight.exchange(true)) return std::nullopt;
  return DistroProbeSlot();
}

bool startup_should_wait_for_editor(bool is_linux, bool ever_ok, std::chrono::steady_clock::duration since_first_exec,
                                    bool port_open) {
  auto whole_secs = std::chrono::duration_cast<std::chrono::seconds>(since_first_exec).count();
  return is_linux && !ever_ok && whole_secs < 180 && port_open;
}

bool editor_exec_ever_ok() { return gates().editor_exec_ever_ok.load(); }
void set_editor_exec_ever_ok() { gates().editor_exec_ever_ok.store(true); }

std::chrono::steady_clock::time_point note_first_exec(std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(gates().first_exec_mutex);
  if (!gates().first_exec_at) gates().first_exec_at = now;
  return *gates().first_exec_at;
}

std::optional<std::chrono::steady_clock::time_point> first_exec_at() {
  std::lock_guard lk(gates().first_exec_mutex);
  return gates().first_exec_at;
}

std::optional<EditorExecVerdict> editor_exec_ok() {
  std::lock_guard lk(gates().editor_exec_ok_mutex);
  return gates().editor_exec_ok;
}

void set_editor_exec_ok(std::optional<EditorExecVerdict> verdict) {
  std::lock_guard lk(gates().editor_exec_ok_mutex);
  gates().editor_exec_ok = verdict;
}

bool stood_down_insert(const std::string& key) {
  std::lock_guard lk(gates().stood_down_mutex);
  return gates().stood_down.insert(key).second;
}

bool stood_down_contains(const std::string& key) {
  std::lock_guard lk(gates().stood_down_mutex);
  return gates().stood_down.contains(key);
}

void reset_exec_gates() {
  Gates& g = gates();
  g.breaker_until = 0;
  g.breaker_trips = 0;
  g.disk_maintenance = false;
  g.user_stopped = false;
  g.boot_in_progress = false;
  g.boot_trace_number = 0;
  g.probe_inflight = false;
  g.editor_exec_ever_ok = false;
  {
    std::lock_guard lk(g.first_exec_mutex);
    g.first_exec_at.reset();
  }
  set_editor_exec_ok(std::nullopt);
  std::lock_guard lk(g.stood_down_mutex);
  g.stood_down.clear();
}

}  // namespace td::workspace
