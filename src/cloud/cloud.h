#pragma once

// What the rest of the program calls of the cloud sign-in, its auth proxy and permissions: the
// pages' commands for them and the notices to the user.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "cloud/sign_in_intents.h"
#include "core/ai/claude_auth_live.h"
#include "core/telemetry/telemetry.h"
#include "shell/app_shell.h"

namespace td::cloud {

// Answers one of the pages' invoke commands this subsystem owns (by name, with the command's
// arguments as read by the command table): its JSON answer or its rejection text. The sign-in's
// screens and a new signed-in identity are reported on `sender`; the starts and polls are
// `sign_in`'s, the live Claude sign-in's commands `claude`'s.
std::expected<nlohmann::json, std::string> answer_command(std::string_view name, const nlohmann::json& args,
                                                          const shell::AppHandle& app, telemetry::Sender& sender,
                                                          SignInState& sign_in, ai::ClaudeAuthLive& claude);

// Tells the user that the application keeps running in the desktop's tray (count: the notices
// shown so far, this one included, 1 to 5). Started as a task; nothing waits for it.
void explain_close_to_tray(const shell::AppHandle& app, unsigned count);

}  // namespace td::cloud
