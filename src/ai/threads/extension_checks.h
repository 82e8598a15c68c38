#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ai/pages/extension_client.h"
#include "core/workspace/exec/editor_exec.h"

// Checks of an agent's own editor extension before a new tab of it is opened. An update of the
// extension installs it into a new folder and deletes the old one, while the running editor goes
// on executing it from the deleted folder until the editor reloads: a tab opened then fails. So
// the folder is probed first and, when it is gone, the editor is reloaded and given time to come
// back. (Whether Antigravity is installed is the picker's `ai_antigravity_installed`.)

namespace td::ai {

class NewThreads;

// The extension id of an agent kind: "anthropic.claude-code", "openai.chatgpt",
// "moonshot-ai.kimi-code"; none for every other kind (Antigravity's is not one of these).
std::optional<std::string_view> ai_extension_id(std::string_view kind);

// The workspace command that tells whether the folder exists, or none for a folder that is empty,
// not absolute, or holds a single quote, a line feed or a carriage return (which could leave the
// quotes it sits in).
std::optional<std::string> gate_extension_folder_probe(std::string_view folder);

struct FolderVerdict {
  bool present = false;
  std::string folder;
  bool operator==(const FolderVerdict&) const = default;
};

// The verdict the probe's output gives: gone when it says so (looked for first), present when it
// says so, none otherwise.
std::optional<FolderVerdict> folder_verdict(std::string_view output, const std::string& folder);

// The heal's waits; its pauses, the give-up and the "back after" figure go by the owner's clock.
struct HealOptions {
  std::chrono::milliseconds first_wait{5000};  // after asking for the reload
  std::chrono::milliseconds probe_gap{2000};
  std::chrono::milliseconds give_up{90'000};  // past 89 whole seconds: open the tab anyway
  std::uint64_t reload_min_secs = 45;
};

// Whether the folder the editor runs the extension from still exists, as the editor extension's
// /extensions names it and a command in the workspace finds it: none when that could not be told
// (no answer from the editor extension, no folder in it, a folder the gate refuses, a command that
// failed or printed neither marker). The extension is the one `extension` reaches, which must
// outlive the call; the command runs on `route` alone (never through the root helper).
boost::asio::awaitable<std::optional<FolderVerdict>> ai_extension_folder_present(const ExtensionClient& extension,
                                                                                 workspace::EditorRoute route,
                                                                                 std::string extension_id);

// For an agent kind whose extension runs from a deleted folder: asks the application's pages for
// one editor reload (within the process-wide rate limit) and waits, bounded, until the extension
// runs from a folder that exists. Never fails and never decides anything: the caller opens its tab
// afterwards in every case.
boost::asio::awaitable<void> ai_heal_deleted_extension(NewThreads& threads, std::string kind);

}  // namespace td::ai
