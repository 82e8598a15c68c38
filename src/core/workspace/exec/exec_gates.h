#pragma once

// The process-wide gates every root-helper command against the workspace machine passes: the
// time-out breaker, the disk-compaction hold, the stopped-by-the-user and booting flags, the single
// health-probe slot, and the shared state of the editor's exec route. The commands' order is in
// command_order.h.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/workspace/exec/exec_failure.h"

namespace td::workspace {

// `now` below is Unix seconds on the clock of the runner the command goes through
// (ManagementRunner::unix_secs): the breaker keeps time as the runner's own notes do.

// Admission of a gated helper command; the error text names `what`. The breaker's refusal carries
// the timed_out code.
std::expected<void, ExecFailure> distro_exec_gate_at(std::string_view what, uint64_t now);
std::expected<void, std::string> distro_exec_allowed_at(std::string_view what, uint64_t now);
// A gated helper command ran past its limit: holds new ones for 60 s.
void distro_exec_timed_out_at(std::string_view what, uint64_t now);
// A gated helper command came back within its limit: closes the breaker.
void distro_exec_answered_at(uint64_t now);
// When the breaker closes (Unix seconds; 0 or past: closed) and how often it tripped.
uint64_t breaker_until();
uint64_t breaker_trips();

void set_disk_maintenance(bool on);
bool disk_maintenance();

// The one stopped-by-the-user flag: the runtime's stop sets it, an explicit start clears it, and
// while it is set workspace commands are refused and the health answer says the user stopped it.
bool user_stopped();
void set_user_stopped(bool stopped);

bool distro_boot_in_progress();
// Setting it also empties "boot-exec-trace.txt" for the boot that begins.
void set_distro_boot_in_progress(bool on);
// The boot trace's next line number: it goes on across boots, and starts again only with the process
// (or reset_exec_gates).
uint64_t take_boot_trace_number();

// Holding one holds the single health-probe slot; dropping it frees the slot.
class DistroProbeSlot {
 public:
  DistroProbeSlot(DistroProbeSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  DistroProbeSlot& operator=(DistroProbeSlot&&) = delete;
  ~DistroProbeSlot();

 private:
  friend std::optional<DistroProbeSlot> distro_probe_slot(std::string_view what, uint64_t now);
  DistroProbeSlot() = default;
  bool held_ = true;
};
// None while another probe holds the slot or the gates refuse `what`.
std::optional<DistroProbeSlot> distro_probe_slot(std::string_view what, uint64_t now);

// Whether a caller should wait for the editor's exec route rather than fall back to the helper.
bool startup_should_wait_for_editor(bool is_linux, bool ever_ok, std::chrono::steady_clock::duration since_first_exec,
                                    bool port_open);

// The editor exec route's shared state.
bool editor_exec_ever_ok();
void set_editor_exec_ever_ok();
// Sets the first-exec instant on the first call (to `now`, the caller's clock read); answers it.
std::chrono::steady_clock::time_point note_first_exec(std::chrono::steady_clock::time_point now);
std::optional<std::chrono::steady_clock::time_point> first_exec_at();

struct EditorExecVerdict {
  bool ok = false;
  std::chrono::steady_clock::time_point at{};
};
std::optional<EditorExecVerdict> editor_exec_ok();
void set_editor_exec_ok(std::optional<EditorExecVerdict> verdict);

// Extension hosts already asked to stand down, keyed "<port>@<start stamp>". Insert answers
// whether the key was new.
bool stood_down_insert(const std::string& key);
bool stood_down_contains(const std::string& key);

// Back to the state of a fresh process (tests, and between test cases that share a process).
void reset_exec_gates();

}  // namespace td::workspace
