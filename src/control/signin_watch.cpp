#include "control/signin_watch.h"

#include <filesystem>
#include <system_error>

#include "base/dirs.h"
#include "base/log.h"
#include "base/tasks.h"

namespace td::control {
namespace {

// Any error reading the file's metadata counts as "not there yet".
bool session_file_exists() {
  std::error_code error;
  return std::filesystem::exists(base::dirs_path_pub("tessaren-session.txt"), error) && !error;
}

}  // namespace

TD_SLOT(control, signin_watch_timing, SigninWatchTiming);

boost::asio::awaitable<void> signin_token_watch_task(std::optional<std::int64_t> window) {
  const SigninWatchTiming t = *signin_watch_timing().get();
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
