#pragma once

// A new agent tab through the agent's key chord: the chord is pressed in the editor workbench and
// the editor's tab list has to show a new tab. When none appears because the agent's one blank tab
// ("new") is already open, that tab is reused when it is empty, or, when it holds a conversation,
// that conversation is moved into a tab of its own and the chord is pressed again. Never for
// Claude: its chord can reach the browser's own shortcuts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"

namespace td::ai {

struct KeyChord {
  std::int64_t windows_key = 0;
  std::string key;  // also the key's code
  std::int64_t modifiers = 0;  // 1 Alt, 2 Control, 4 Meta, 8 Shift
  bool operator==(const KeyChord&) const = default;
};
// ctrl+alt+shift+f7 for Codex, ctrl+alt+shift+f8 for any other kind.
KeyChord new_tab_chord(const std::string& kind);

// The conversation id held by the blank "new" tab of the kind in a census (over its groups and
// their threads, in order): none when there is no such row or its `sid` is not a non-empty text.
std::optional<std::string> blank_tab_sid(const nlohmann::json& census, const std::string& kind);

// What the chord route reaches; the defaults are the workbench, the editor and the census cache.
struct KeybindingSteps {
  std::function<boost::asio::awaitable<bool>()> ensure_codex_keybinding;
  std::function<boost::asio::awaitable<bool>(KeyChord chord)> press;
  std::function<boost::asio::awaitable<std::vector<std::string>>()> tab_resources;
  std::function<std::optional<nlohmann::json>()> cached_census;  // at most an hour old
  std::function<boost::asio::awaitable<nlohmann::json>(std::string resource)> close_tab;
  // Reopens a conversation of a kind in its own tab; an answer with `ok`.
  std::function<boost::asio::awaitable<nlohmann::json>(std::string kind, std::string sid)> resume;
};
KeybindingSteps editor_keybinding_steps();

struct KeybindingTiming {
  std::chrono::milliseconds poll{250};            // before each of the 20 tab reads after a chord
  std::chrono::milliseconds between_chords{2000};  // before the second chord
  std::chrono::milliseconds reopen{800};          // after moving the occupied blank tab aside
};
base::Slot<KeybindingTiming>& keybinding_timing();

// Reopening a conversation by its id, wired at start by the conversation-resume feature; until then
// it answers {"ok": false, "error": "not available in this build"}.
using ResumeConversation = std::function<boost::asio::awaitable<nlohmann::json>(std::string kind, std::string sid)>;
base::Slot<ResumeConversation>& resume_conversation();

// Never fails: every outcome is an object with `ok` (and `error` when false).
boost::asio::awaitable<nlohmann::json> ai_threads_new_tab_via_keybinding(std::string kind);
boost::asio::awaitable<nlohmann::json> ai_threads_new_tab_via_keybinding(std::string kind, KeybindingSteps steps);

}  // namespace td::ai
