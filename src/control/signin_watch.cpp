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

boost::asio::awaitable<void> SigninWatch::run(std::optional<std::int64_t> window) {
  const Options& t = options_;
  const auto deadline = clock_.now() + t.deadline;
  if (window) co_await clock_.sleep_for(t.window_pause);
  base::log("[approve] Velk auto-approve reconcile loop armed (re-drives every new/reopened consent until the token "
            "lands)");
  for (;;) {
    if (session_file_exists()) {
      base::log("[approve] Velk session token landed, auto-approve reconcile loop done");
      co_return;
    }
    if (clock_.now() >= deadline) {
      base::log("[approve] Velk auto-approve loop hit the 20-min deadline with no token, stopping (user can still sign "
                "in; the cascade auto-resumes on a late sign-in)");
      co_return;
    }
    co_await clock_.sleep_for(t.interval);
  }
}

}  // namespace td::control
