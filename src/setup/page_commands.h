#pragma once

// The set-up page's commands that run work or answer its cards: run one step (or resume the
// cascade from where it stopped), the reboot dialog, the host consent and networking answers,
// the restart answers, the halt screen's restart and rebuild buttons, and the step snooze.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "setup/setup.h"

namespace td::setup {

// What the Windows-only repair buttons answer on this host.
inline constexpr std::string_view kNoWindowsSetting = "not available on Linux: there is no Windows setting to change";

// A command whose answer waits for set-up's steps: awaited on the run time.
using AwaitedCommand =
    std::function<boost::asio::awaitable<Answer>(CommandReach reach, nlohmann::json args, shell::AppHandle app)>;

// The commands above by name; "not available in this build" for any other name. The awaited
// ones (run_setup_step) answer only through awaited_page_command.
Answer answer_page_command(const CommandReach& reach, std::string_view name, const nlohmann::json& args,
                           const shell::AppHandle& app);
// The awaited command of that name; none for the others.
const AwaitedCommand* awaited_page_command(std::string_view name);

}  // namespace td::setup
