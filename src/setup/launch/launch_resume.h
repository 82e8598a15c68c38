#pragma once

// The two launch tasks that continue set-up without the user: the launch-time resume (a fresh,
// half-built or just-wiped workspace runs the cascade; a complete one only checks its image's
// version) and the post-reboot resume (a "reboot-state.json" left before a computer restart asks
// the page to run set-up from the recorded step).

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/session_check.h"
#include "core/health/health.h"
#include "core/workspace/exec/image_stamp.h"
#include "setup/cascade/cascade.h"
#include "shell/app_shell.h"
#include "workspace/code_server/code_server_updates.h"

namespace td::setup {

struct ResumeTiming {
  std::chrono::milliseconds launch_delay{5000};
  std::chrono::milliseconds launch_panel_shown{1500};
  std::chrono::milliseconds reboot_delay{4000};
  std::chrono::milliseconds reboot_panel_shown{1500};
};

// The pauses the launch tasks start with.
ResumeTiming launch_resume_pauses();

// The installed image's tag as the launch-time resume reads it (none: no answer or no stamp).
using StampRead = std::function<std::optional<std::string>()>;

// Each runs once and ends.
// The launch-time resume asks `session` whether the saved cloud session still holds, runs
// `cascade` when set-up is to go on and starts `updates` after it; a complete set-up reads the
// installed image's tag with `read_stamp` (the machine's own by default), asks the image checks of
// `parts` whether it is current and, when not, has the update wait for the user's consent in
// `consent` and its migration audit run. Both wait their pauses on `clock`.
boost::asio::awaitable<void> launch_time_resume(shell::AppHandle app, ResumeTiming timing, CascadeRun cascade,
                                                cloud::SessionCheck session,
                                                workspace::wsl_updates::UpdatePoller updates, WorkspaceParts parts,
                                                health::MigrationConsent consent, base::Clock& clock,
                                                StampRead read_stamp = workspace::read_installed_version);
boost::asio::awaitable<void> post_reboot_resume(shell::AppHandle app, ResumeTiming timing, base::Clock& clock);

}  // namespace td::setup
