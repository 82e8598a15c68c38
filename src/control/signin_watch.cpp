#include "control/signin_watch.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/dirs.h"
#include "base/log.h"
#include "base/tasks.h"

namespace td::control {
namespace {

struct TimingStore {
  std::mutex mutex;
  std::optional<SigninWatchTiming> timing;
};

TimingStore& timing_store() {
  static TimingStore store;
  return store;
}

// Any error reading the file's metadata counts as "not there yet".
bool session_file_exists() {
  std::error_code error;
  return std::filesystem::exists(base::dirs_path_pub("tessaren-session.txt"), error) && !error;
}

}  // namespace

void set_signin_watch_timing(std::optional<SigninWatchTiming> t) {
  std::lock_guard lock(timing_store().mutex);
  timing_store().timing = t;
}

boost::asio::awaitable<void> signin_token_watch_task(std::optional<std::int64_t> window) {
  SigninWatchTiming t;
  {
    std::lock_guard lock(timing_store().mutex);
    t = timing_store().timing.value_or(SigninWatchTiming{});
  }
  const auto deadline = std::chrono::steady_clock::now() + t.deadline;
  if (window) co_await base::sleep_for(t.window_pause);
  base::log("[approve] Velk auto-approve reconcile loop armed (re-drives every new/reopened consent until the token "
            "lands)");
  for (;;) {
    if (session_file_exists()) {
      base::log("[approve] Velk session token landed, auto-approve reconcile loop done");
      co_return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      base::log("[approve] Velk auto-approve loop hit the 20-min deadline with no token, stopping (user can still sign "
                "in; the cascade auto-resumes on a late sign-in)");
      co_return;
    }
    co_await base::sleep_for(t.interval);
  }
}

}  // namespace td::control
