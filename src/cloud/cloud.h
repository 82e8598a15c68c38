#pragma once

// What the rest of the program calls of the cloud sign-in, its auth proxy and permissions: the
// pages' commands for them and the notices to the user.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "cloud/auth_proxy.h"
#include "cloud/sign_in_intents.h"
#include "core/ai/claude_auth_live.h"
#include "core/telemetry/telemetry.h"
#include "shell/app_shell.h"

namespace td::cloud {

// What the cloud's commands reach, each living for the process: the sender the sign-in's screens
// and a new signed-in identity are reported on, the cloud sign-in its starts and polls are of, the
// live Claude sign-in its commands show, raise and dismiss, and the auth proxy's offline log.
struct CommandReach {
  telemetry::Sender& sender;
  SignInState& sign_in;
  ai::ClaudeAuthLive& claude;
  OfflineLog& offline_log;
};

// Answers one of the pages' invoke commands this subsystem owns (by name, with the command's
// arguments as read by the command table) with what `reach` holds: its JSON answer or its
// rejection text.
std::expected<nlohmann::json, std::string> answer_command(std::string_view name, const nlohmann::json& args,
                                                          const shell::AppHandle& app, const CommandReach& reach);

// Tells the user that the application keeps running in the desktop's tray (count: the notices
// shown so far, this one included, 1 to 5). Started as a task; nothing waits for it.
void explain_close_to_tray(const shell::AppHandle& app, unsigned count);

}  // namespace td::cloud
