#pragma once

// Which Claude Code conversations are open in the editor and what is known of each, merged from
// four sources read one after the other: the live chat web views (a compose probe in every
// frame), the workbench tab bar, the editor extension's tab list (to keep Claude tabs only) and,
// on request, the session logs in the workspace. Also the quick list of the frames that show a
// Claude compose box.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/pages/extension_client.h"
#include "ai/sessions/claude_session_index.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

// One frame whose compose probe found a Claude chat with a visible compose box.
struct Live {
  std::int64_t context_id = 0;
  std::string title;
  std::string first_user;
  std::string compose;
  std::int64_t msgs = 0;
  bool rc_active = false;
  std::string rc_url;

  bool operator==(const Live&) const = default;
};

// The compose probes: "rich" reads heading, first user message, message count and Remote Control
// from the page; "light" only heading and compose text; the contexts probe only the compose text.
std::string claude_rich_compose_script();
std::string claude_light_compose_script();
std::string claude_contexts_compose_script();

// A probe answer as a Live record: none unless it is JSON with `hasInput` exactly true; members
// of another type read as their defaults.
std::optional<Live> live_from_answer(std::int64_t context_id, std::string_view answer);

inline constexpr std::string_view kConversationsNote =
    "Merged from the tab bar (all tabs incl. active flag), live webview contexts (rich data for LOADED tabs only, "
    "VS Code disposes background ones), and on-disk session logs (GUIDs). loaded:false \u2192 activate the tab to "
    "read compose/msgs/rc.";

// {"_note", "conversations": [row...], "count", "ok": true}; never fails. The live rows and the tab
// bar come from the editor's frames of `frames`, the extension's tab list through `extension`, the
// session logs through `scripts`; all must outlive the call.
boost::asio::awaitable<nlohmann::json> claude_conversations(const webview::FrameBus& frames,
                                                            const ExtensionClient& extension, bool with_session,
                                                            bool fast, const SessionScriptRunner& scripts);

// The frames of `frames` (which must outlive the call) showing a Claude compose box, (context id,
// compose text), ascending; never fails.
boost::asio::awaitable<std::vector<std::pair<std::int64_t, std::string>>> claude_conversation_contexts(
    const webview::FrameBus& frames);

// The merge of the sources as the conversation list answers it.
nlohmann::json merge_claude_conversations(std::vector<Live> live, const nlohmann::json& tab_bar,
                                          const std::optional<nlohmann::json>& extension_tabs,
                                          const std::vector<SessionLog>& sessions, bool with_session);

// Titles as the merge compares them: trimmed, trailing blanks, full stops and "…" dropped,
// lower-cased, white space runs made one blank.
std::string normalized_title(std::string_view text);
// Both normalise to non-empty texts and the one is a prefix of the other.
bool titles_match(std::string_view a, std::string_view b);
// Normalises to "", "claude code" or "untitled".
bool is_placeholder_title(std::string_view text);

}  // namespace td::ai
