#pragma once

// The set-up commands of the pages this module answers (the state and step-list commands and the
// rollbacks); every other set-up command answers "not available in this build" until its issue
// lands.

#include <string>
#include <string_view>

#include "setup/setup.h"

namespace td::setup {

// "complete", "never-run" or "incomplete:<phase>" with one of the five phase words, or the
// rejection text.
std::expected<void, std::string> check_setup_state_text(std::string_view state);

Answer answer_setup_command(const CommandReach& reach, std::string_view name, const nlohmann::json& args,
                            const shell::AppHandle& app);

}  // namespace td::setup
