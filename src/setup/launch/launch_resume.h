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

#include "setup/cascade/cascade.h"
#include "shell/app_shell.h"

namespace td::setup {

struct ResumeTiming {
  std::chrono::milliseconds launch_delay{5000};
  std::chrono::milliseconds launch_panel_shown{1500};
  std::chrono::milliseconds reboot_delay{4000};
  std::chrono::milliseconds reboot_panel_shown{1500};
};

// The pauses the launch tasks start with.
ResumeTiming launch_resume_pauses();

// Each runs once and ends.
// The launch-time resume runs `cascade` when set-up is to go on; else it asks the image checks of
// `parts` whether the installed image is current and, when not, has its migration audit run.
boost::asio::awaitable<void> launch_time_resume(shell::AppHandle app, ResumeTiming timing, CascadeRun cascade,
                                                WorkspaceParts parts);
boost::asio::awaitable<void> post_reboot_resume(shell::AppHandle app, ResumeTiming timing);

}  // namespace td::setup
