#pragma once

// Tells the user about a large application of theirs that vanished while memory was low (the
// kernel, systemd-oomd or earlyoom may end one without a word), after asking the journal whether
// it was killed.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "shell/app_shell.h"

namespace td::webview {

// Process id text → (command name, resident MiB): the user's own processes of 300 MiB or more.
using LargeProcesses = std::map<std::string, std::pair<std::string, std::uint64_t>>;

// "KiCad" for the KiCad tools, otherwise the command name.
std::string display_name(std::string_view command);

// Whether a journal text reports a kill of the process (a line naming its id or its command name
// beside one of the kill words).
bool journal_confirms_kill(std::string_view journal, std::string_view pid, std::string_view command);

// The notice text.
std::string closed_app_message(std::string_view command, std::uint64_t mib, bool confirmed);

// One step of the periodic pass: a notice for every process of `previous` that is gone from
// `current` and from <proc_root> while memory was recently low.
void notice_closed_apps(const LargeProcesses& previous, const LargeProcesses& current, bool recently_low,
                        const std::filesystem::path& proc_root, const shell::AppHandle& app);

}  // namespace td::webview
