#pragma once

// A new agent tab through the agent's key chord: the chord is pressed in the editor workbench and
// the editor's tab list has to show a new tab. When none appears because the agent's one blank tab
// ("new") is already open, that tab is reused when it is empty, or, when it holds a conversation,
// that conversation is moved into a tab of its own and the chord is pressed again. The census row
// that tells whether the blank tab holds a conversation is Codex's, whatever kind asked. Never for
// Claude: its chord can reach the browser's own shortcuts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/sessions/codex_keybinding.h"
#include "core/ai/refusal.h"

namespace td::ai {

class NewThreads;

struct KeyChord {
  std::int64_t windows_key = 0;
  std::string key;  // also the key's code
  std::int64_t modifiers = 0;  // 1 Alt, 2 Control, 4 Meta, 8 Shift
  bool operator==(const KeyChord&) const = default;
};
// ctrl+alt+shift+f7 for Codex, ctrl+alt+shift+f8 for any other kind.
KeyChord new_tab_chord(const std::string& kind);

// The conversation held by the blank "new" tab in a census: the first thread over its groups and
// their threads, in order, whose `res` is "new" and whose `type` is "codex"; none when there is no
// such row or its `sid` is not a non-empty text.
std::optional<std::string> blank_tab_sid(const nlohmann::json& census);

struct KeybindingOptions {
  std::chrono::milliseconds poll{250};            // before each of the 20 tab reads after a chord
  std::chrono::milliseconds between_chords{2000};  // before the second chord
  std::chrono::milliseconds reopen{800};          // after moving the occupied blank tab aside
  CodexKeybindingTiming seed{};                   // Codex's chord written into the editor's keybindings
};

// The resume of a past conversation (ai_threads_resume_impl, ai/history/resume.h): the resume's
// answer (`ok` false where it failed), or why it could not run. The history owner is made on the
// new-thread owner, so it sits above it: entry/ hands the new-thread owner its history's resume at
// construction, and the chord promotes a blank tab through it.
using ResumeConversation =
    std::function<boost::asio::awaitable<std::expected<nlohmann::json, Refusal>>(std::string kind, std::string sid)>;

// The new tab's answer (an object with `ok` true), or why none was opened. The chord is pressed
// over the page-debugging endpoint, the tab list read in the workbench, and the blank tab's owner
// told by the cached census (at most an hour old); a blank tab that should show a conversation is
// closed in the workbench and promoted by the owner's resume.
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> ai_threads_new_tab_via_keybinding(NewThreads& threads,
                                                                                                std::string kind);

}  // namespace td::ai
