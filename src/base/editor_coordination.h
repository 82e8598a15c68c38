#pragma once

// Process-wide flags through which otherwise unrelated parts agree about the editor and the
// workspace: while the set-up cascade owns the editor, opportunistic healers stand down; every
// editor reload passes one shared rate limit; and the workspace's live networking mode is recorded
// once for the cascade, the networking commands and the control API. None is saved.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace td::base {

bool cascade_active();
// Stores the flag and logs who owns the editor, on every call.
void set_cascade_active(bool owns);

// One rate limit of editor reloads, on the wall clock it is handed (Unix seconds). The functions
// below are the process's one limit, on the machine's clock; a test makes its own on a test clock.
class ReloadLimit {
 public:
  explicit ReloadLimit(const Clock& clock) : clock_(&clock) {}
  ReloadLimit(const ReloadLimit&) = delete;
  // Takes the other limit's clock and last reload: a new limit put in the place of an old one.
  ReloadLimit& operator=(ReloadLimit&& other) noexcept {
    clock_.store(other.clock_.load());
    last_.store(other.last_.load());
    return *this;
  }

  // Stamps the last editor reload as now.
  void note();
  // True, and stamped as now, when at least `min_secs` passed since the last reload. A clock that
  // went back counts as no time passed.
  bool permitted(std::uint64_t min_secs);
  // The last reload; 0 before the first.
  std::uint64_t last() const { return last_.load(); }

 private:
  std::uint64_t now_secs() const { return clock_.load()->unix_ms() / 1000; }

  std::atomic<const Clock*> clock_;
  std::atomic<std::uint64_t> last_{0};
};

// Stamps the last editor reload as now (Unix seconds).
void note_vscode_reload();
// True, and stamped as now, when at least `min_secs` passed since the last reload.
bool vscode_reload_permitted(std::uint64_t min_secs);
// Unix seconds of the last reload; 0 before the first.
std::uint64_t last_vscode_reload();
// Where the process keeps its one limit, which the three functions above use.
ReloadLimit& vscode_reload_limit();

// A restart of code-server that this process made (or asked systemd for): an editor page that
// had connected before it cannot reconnect to the new server and must be reloaded once code-server
// answers again. Each call counts one; `why` is kept for the log.
void note_code_server_restart(std::string_view why);
// The restarts noted so far (0 before the first) and the last one's reason.
std::uint64_t code_server_restarts();
std::string last_code_server_restart_reason();

// The workspace's live networking mode, lower-cased ("nat", "mirrored"); empty until reported.
std::string live_wsl_net_mode();
void set_live_wsl_net_mode(std::string_view mode);
// Whether the host's IPv6 settings block mirrored networking.
void set_ipv6_blocks_mirrored(bool blocked);
bool ipv6_blocks_mirrored_flag();

// The proof that a caller of a session-ending /system write read it from this process: 32
// lower-case hexadecimal digits, made once at first use and the same for the life of the process.
const std::string& system_nonce();

}  // namespace td::base
