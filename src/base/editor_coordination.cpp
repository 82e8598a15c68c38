#include "base/editor_coordination.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unicode_case.h"

namespace td::base {
namespace {

std::atomic<bool>& cascade_flag() {
  // Process-wide: the cascade that owns the editor and the healers in other modules meet on this one flag.
  static std::atomic<bool> flag{false};
  return flag;
}

using NetMode = base::Guarded<std::string>;

NetMode& net_mode() {
  // Process-wide: the workspace has one live networking mode, reported once for every reader.
  static NetMode state;
  return state;
}

struct CodeServerRestarts {
  std::mutex mutex;
  std::uint64_t count = 0;
  std::string why;
};

CodeServerRestarts& restarts() {
  // Process-wide: every restart of the one code-server counts here, whichever part made it.
  static CodeServerRestarts state;
  return state;
}

std::atomic<bool>& ipv6_off() {
  // Process-wide: the host's IPv6 settings are one fact, found by the networking checks for every reader.
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

bool cascade_active() { return cascade_flag().load(); }

void set_cascade_active(bool owns) {
  cascade_flag().store(owns);
  if (owns) {
    log("[cascade] setup OWNS the editor (opportunistic healers stand down)");
  } else {
    log("[cascade] setup released the editor (opportunistic healers re-armed)");
  }
}

void ReloadLimit::note() { last_.store(now_secs()); }

bool ReloadLimit::permitted(std::uint64_t min_secs) {
  const std::uint64_t now = now_secs();
  std::uint64_t last = last_.load();
  // One winner when several callers ask in the same instant.
  do {
    // A clock that went back counts as no time passed, never as a large difference.
    const std::uint64_t elapsed = now >= last ? now - last : 0;
    if (elapsed < min_secs) return false;
  } while (!last_.compare_exchange_weak(last, now));
  return true;
}

void note_vscode_reload() { vscode_reload_limit().note(); }

bool vscode_reload_permitted(std::uint64_t min_secs) { return vscode_reload_limit().permitted(min_secs); }

std::uint64_t last_vscode_reload() { return vscode_reload_limit().last(); }

ReloadLimit& vscode_reload_limit() {
  static ReloadLimit limit(system_clock());
  return limit;
}

void note_code_server_restart(std::string_view why) {
  std::lock_guard lock(restarts().mutex);
  ++restarts().count;
  restarts().why = std::string(why);
}

std::uint64_t code_server_restarts() {
  std::lock_guard lock(restarts().mutex);
  return restarts().count;
}

std::string last_code_server_restart_reason() {
  std::lock_guard lock(restarts().mutex);
  return restarts().why;
}

std::string live_wsl_net_mode() {
  std::lock_guard lock(net_mode().mutex);
  return net_mode().value;
}

void set_live_wsl_net_mode(std::string_view mode) {
  std::string lowered = unicode_lower(mode);
  std::lock_guard lock(net_mode().mutex);
  net_mode().value = std::move(lowered);
}

void set_ipv6_blocks_mirrored(bool blocked) { ipv6_off().store(blocked); }

bool ipv6_blocks_mirrored_flag() { return ipv6_off().load(); }

// Nanoseconds since the epoch at first use, its low 64 bits mixed with a fixed mask, written as
// the whole 128-bit value: a new process gives a new nonce without keeping anything on disk.
const std::string& system_nonce() {
  static const std::string nonce = [] {
    constexpr std::uint64_t kMask = 0x5d3c9a17e4b26f81ULL;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    const unsigned __int128 value = static_cast<unsigned __int128>(nanos) ^ kMask;
    return fmt::format("{:016x}{:016x}", static_cast<std::uint64_t>(value >> 64), static_cast<std::uint64_t>(value));
  }();
  return nonce;
}

}  // namespace td::base
