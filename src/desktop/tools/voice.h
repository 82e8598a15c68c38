#pragma once

// The chat panel's voice input: the same listening and on-computer transcription as dictation,
// but the words go back to the page that asked, as the app events "voice://result" {text} and
// "voice://state" {state "listening" | "stopped" | "error", error}. This engine turns a whole
// recording into text at its end, so it sends no "voice://hypothesis".

#include <chrono>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/tools/dictate.h"
#include "shell/app_shell.h"

namespace td::desktop::parts {

// Starts listening; answers at once. Listening already: nothing changes.
std::expected<nlohmann::json, std::string> voice_start_listening(const Dictation& dictation, const shell::AppHandle& app);
// Ends the listening and waits, at most `limit`, until its words were sent (so that they reach
// the page before this answer does). Nothing listening: answers at once.
std::expected<nlohmann::json, std::string> voice_stop_listening(std::chrono::milliseconds limit = std::chrono::seconds(90));

// The voice commands, then the annotate and clipboard commands, by name.
std::expected<nlohmann::json, std::string> answer_tools_command(const Dictation& dictation, std::string_view name,
                                                                const nlohmann::json& args, const shell::AppHandle& app);

}  // namespace td::desktop::parts
