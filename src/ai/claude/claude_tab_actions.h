#pragma once

// The Claude tab housekeeping of the editor workbench, all in the background: switching to a tab
// by position or label (and naming the conversation frame it shows), reading the editor-group
// layout, closing the clean scratch tabs and closing the groups that hold no editor.

#include <chrono>
#include <cstdint>
#include <functional>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "ai/pages/extension_client.h"
#include "core/ai/refusal.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

struct EditorGroupRow {
  std::uint64_t index = 0;
  bool empty = false;
  bool active = false;
  bool operator==(const EditorGroupRow&) const = default;
};

// One frame that shows a Claude compose box: its context id and the web-view id its address names.
struct ConversationFrame {
  std::int64_t context = 0;
  std::string webview_id;
  bool operator==(const ConversationFrame&) const = default;
};

// The page scripts (workbench only; a frame without .monaco-workbench answers {"ok":false}).
std::string_view editor_groups_script();
std::string_view tab_group_counts_script();
std::string_view untitled_close_script();
std::string_view tab_labels_script();
std::string_view active_webview_script();
std::string_view frame_webview_id_script();

// The layout answer as rows; empty for no answer, an answer that is not JSON or lacks "groups".
std::vector<EditorGroupRow> editor_group_rows(const std::optional<std::string>& answer);

// The focus command of a group position 0 to 7; none beyond.
std::optional<std::string_view> focus_group_command(std::uint64_t position);

// The context of the one conversation frame showing the web view `webview_id`; none when the id
// is empty or not exactly one frame shows it.
std::optional<std::int64_t> context_showing(const std::vector<ConversationFrame>& frames,
                                            const std::string& webview_id);

// The frames with a Claude compose box, ascending by context, each with the web view its address
// names ("" when it did not say).
boost::asio::awaitable<std::vector<ConversationFrame>> claude_conversation_frames(const webview::FrameBus& frames);
// The id of the web view in front of the focused group; "" when none or unreadable.
boost::asio::awaitable<std::string> claude_active_webview(const webview::FrameBus& frames);


inline constexpr std::string_view kTabRangeError = "tab index out of range (0-8) or label not found";
inline constexpr std::string_view kActivateNote =
    "Type into THIS tab with POST /claude/inject {text, context_index: <active_context>}: deterministic, "
    "visibility-independent.";

// Every one of these reads and clicks in the editor's frames of `frames` and sends its VS Code
// commands through `extension`; both must outlive the call. The pauses of the activation's
// confirmation and of the scratch reaper's settling run on
// `clock`.
// The activation's answer, or why no tab was opened (its position out of range, the command failed).
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> claude_activate_tab(const webview::FrameBus& frames,
                                                                                   const ExtensionClient& extension,
                                                                                   std::optional<std::int64_t> index,
                                                                                   std::optional<std::string> label,
                                                                                   base::Clock& clock);
boost::asio::awaitable<std::vector<EditorGroupRow>> claude_editor_groups(const webview::FrameBus& frames);
// The tab bar as GET /claude/tabs and the launch layout hand it out: a refusal as its answer.
boost::asio::awaitable<nlohmann::json> claude_list_tabs_pub(const webview::FrameBus& frames);
// The sweep's answer, or the refusal (with an empty "closed") when no frame has a tab bar.
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> claude_close_untitled_tabs(const webview::FrameBus& frames,
                                                                                          const ExtensionClient& extension,
                                                                                          base::Clock& clock);
boost::asio::awaitable<nlohmann::json> claude_close_empty_groups(const webview::FrameBus& frames,
                                                                 const ExtensionClient& extension);

class ClaudePanel;
// Puts the handlers behind the catalogued /claude/tabs routes; they read and click over the
// frames of `panel`, which outlives them, on its clock.
void install_claude_tab_routes(const ClaudePanel& panel);

}  // namespace td::ai
