// Letting the bridge app go when the application quits, and the liveness beacon the app's
// embedded monitor probes to learn that the application still runs.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stop_token>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/log.h"
#include "base/reuse_bind.h"
#include "base/setup_flags.h"
#include "base/tasks.h"
#include "core/bridge/bridge.h"

namespace td::bridge {

namespace {

constexpr std::chrono::seconds kReleaseLimit{3};
// A search proves each port within half a second, which a bridge on a busy computer can miss
// once; a release that found no bridge leaves it running (or embedded), so it searches again
// while its time allows.
constexpr int kReleaseSearches = 3;
constexpr std::string_view kBeaconAddress = "127.0.0.1:9001";

// The system's words of a bind error ("bind 127.0.0.1:9001: Address already in use").
std::string_view system_words(std::string_view error) {
  const auto colon = error.rfind(": ");
  return colon == std::string_view::npos ? error : error.substr(colon + 2);
}

// A task on the run time: it waits for connections without holding a thread, and takes each one
// (close-on-exec, so no child inherits it) only to close it again.
boost::asio::awaitable<void> beacon(base::Clock& clock) {
  namespace asio = boost::asio;
  auto listener = base::reuse_bind_tcp_sync(kBeaconAddress);
  if (!listener) {
    base::log("[vd-supervisor] liveness beacon bind :9001 failed: {} (VB embedded monitor may flap)",
              system_words(listener.error()));
    co_return;
  }
  base::log("[vd-supervisor] TD liveness beacon listening on 127.0.0.1:9001 (VB embedded probe)");
  asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor, asio::ip::tcp::v4(), listener->release());
  acceptor.non_blocking(true);
  for (;;) {
    auto [waited] = co_await acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    bool breath = static_cast<bool>(waited);
    while (!breath) {
      const int connection = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (connection >= 0) {
        ::close(connection);
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      breath = true;
    }
    // Out of descriptors and the like: a short breath instead of a busy loop.
    if (breath) co_await clock.sleep_for(std::chrono::milliseconds(50));
  }
}

Reply released_by(Reply (*send)()) {
  Reply reply = send();
  for (int search = 1; search < kReleaseSearches && !reply && reply.error() == kNotReachable; ++search) reply = send();
  return reply;
}

}  // namespace

void release_vd() {
  if (base::setup_flag_or("vd_exit_with_td", true)) {
    base::log("[vd-supervisor] Exit-with-TD is ON (Settings), asking VB to shut down");
    (void)released_by(shutdown);
    return;
  }
  base::log("[vd-supervisor] releasing VB (POST /embedded/release, VB decides exit vs revert)");
  (void)released_by(embedded_release);
}

void release_blocking() {
  // A bridge that hangs is left where it stands after the limit; its requests end by their own.
  (void)base::wait_blocking_within("bridge-release", kReleaseLimit, [](std::stop_token) { release_vd(); });
}

void spawn_liveness_beacon(base::Clock& clock) {
  // The process sends one liveness beacon, however many callers ask for it.
  static std::once_flag started;
  std::call_once(started, [&clock] { base::spawn_task("liveness beacon", beacon(clock)); });
}

}  // namespace td::bridge
