// Letting the bridge app go when the application quits, and the liveness beacon the app's
// embedded monitor probes to learn that the application still runs.

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stop_token>
#include <thread>

#include "base/log.h"
#include "base/reuse_bind.h"
#include "base/setup_flags.h"
#include "base/tasks.h"
#include "bridge/bridge.h"

namespace td::bridge {

namespace {

constexpr std::chrono::seconds kReleaseLimit{3};
constexpr std::string_view kBeaconAddress = "127.0.0.1:9001";

// The system's words of a bind error ("bind 127.0.0.1:9001: Address already in use").
std::string_view system_words(std::string_view error) {
  const auto colon = error.rfind(": ");
  return colon == std::string_view::npos ? error : error.substr(colon + 2);
}

void beacon_loop() {
  auto listener = base::reuse_bind_tcp_sync(kBeaconAddress);
  if (!listener) {
    base::log("[vd-supervisor] liveness beacon bind :9001 failed: {} (VB embedded monitor may flap)",
              system_words(listener.error()));
    return;
  }
  base::log("[vd-supervisor] TD liveness beacon listening on 127.0.0.1:9001 (VB embedded probe)");
  for (;;) {
    const int connection = ::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
      ::close(connection);
      continue;
    }
    // Out of descriptors and the like: a short breath instead of a busy loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

void release_vd() {
  if (base::setup_flag_or("vd_exit_with_td", true)) {
    base::log("[vd-supervisor] Exit-with-TD is ON (Settings), asking VB to shut down");
    (void)shutdown();
    return;
  }
  base::log("[vd-supervisor] releasing VB (POST /embedded/release, VB decides exit vs revert)");
  (void)embedded_release();
}

void release_blocking() {
  // A bridge that hangs is left where it stands after the limit; its requests end by their own.
  (void)base::wait_blocking_within("bridge-release", kReleaseLimit, [](std::stop_token) { release_vd(); });
}

void spawn_liveness_beacon() {
  static std::once_flag started;
  std::call_once(started, [] { std::thread(beacon_loop).detach(); });
}

}  // namespace td::bridge
