#include "ai/claude/claude_tab_actions.h"

#include <algorithm>
#include <expected>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/claude/claude_conversations.h"
#include "ai/claude/claude_tabs.h"
#include "ai/claude/scripts.h"
#include "ai/pages/workbench_eval.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"
#include "webview/eval/context_eval.h"
#include "webview/eval/vscode_contexts.h"
#include "core/workspace/exec/vscode_commands.h"

namespace td::ai {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kConfirmPolls = 12;
constexpr auto kConfirmWait = 150ms;
constexpr auto kReaperSettle = 900ms;
constexpr int kSweepPasses = 8;
constexpr std::uint64_t kLastPosition = 8;

const json* array_member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

std::vector<std::string> texts_of(const json& object, const char* name) {
  std::vector<std::string> out;
  if (const json* items = array_member(object, name)) {
    for (const json& item : *items)
      if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

json member_or_null(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? json(nullptr) : *it;
}

// The position the first tab whose label contains `label` holds; -1 when none does.
std::int64_t position_of_label(const json& listing, const std::string& label) {
  const json* tabs = array_member(listing, "tabs");
  if (!tabs) return -1;
  for (const json& tab : *tabs) {
    if (!tab.is_object()) continue;
    const auto text = tab.find("label");
    if (text == tab.end() || !text->is_string()) continue;
    if (text->get_ref<const std::string&>().find(label) == std::string::npos) continue;
    const auto index = tab.find("index");
    return index == tab.end() ? -1 : base::json_signed_value(*index).value_or(-1);
  }
  return -1;
}

bool shows_active(const json& listing, std::int64_t position) {
  const json* tabs = array_member(listing, "tabs");
  if (!tabs) return false;
  for (const json& tab : *tabs) {
    if (!tab.is_object()) continue;
    const auto index = tab.find("index");
    const auto active = tab.find("active");
    if (index == tab.end() || active == tab.end()) continue;
    if (base::json_signed_value(*index) == position && *active == json(true)) return true;
  }
  return false;
}

// Where a position of the whole tab strip lies when the workbench has several groups: the group
// and the position within it. None with one group, an unreadable strip or a position past its end.
struct GroupPlace {
  std::uint64_t group = 0;
  std::uint64_t within = 0;
};
std::optional<GroupPlace> place_in_groups(const std::optional<std::string>& answer, std::uint64_t position) {
  if (!answer) return std::nullopt;
  const json value = json::parse(*answer, nullptr, false);
  const json* counts = array_member(value, "counts");
  if (!counts || counts->size() < 2) return std::nullopt;
  std::uint64_t start = 0;
  for (std::uint64_t g = 0; g < counts->size(); ++g) {
    const auto count = base::json_signed_value((*counts)[g]);
    if (!count || *count < 0) return std::nullopt;
    if (position < start + std::uint64_t(*count)) return GroupPlace{g, position - start};
    start += std::uint64_t(*count);
  }
  return std::nullopt;
}

Refusal range_failure(std::int64_t position) {
  return Refusal{RefusalCode::tab_out_of_range, std::string(kTabRangeError), nullptr, {{"index", position}}};
}

// A page script in every editor frame; the text of an answer containing "ok":true, if any.
boost::asio::awaitable<std::optional<std::string>> first_ok(const webview::FrameBus& frames, std::string script) {
  webview::AcceptTest accept = [](const std::string& answer) {
    return answer.find("\"ok\":true") != std::string::npos;
  };
  auto found = co_await webview::find_in_vscode_contexts(frames, {}, std::move(script), std::move(accept));
  co_return found ? std::optional<std::string>(found->text) : std::nullopt;
}

// A VS Code command through the editor extension; its answer text, or the error.
boost::asio::awaitable<std::expected<std::string, std::string>> editor_command(const ExtensionClient& extension,
                                                                              std::string command) {
  auto run = [send = extension.command, command = std::move(command)] { return send(command, std::nullopt, false); };
  co_return co_await base::post_blocking("claude tab command", std::move(run));
}

}  // namespace

std::string_view editor_groups_script() { return editor_groups_script_source(); }
std::string_view tab_group_counts_script() { return tab_group_counts_script_source(); }
std::string_view untitled_close_script() { return untitled_close_script_source(); }
std::string_view tab_labels_script() { return tab_labels_script_source(); }
std::string_view active_webview_script() { return active_webview_script_source(); }
std::string_view frame_webview_id_script() { return frame_webview_id_script_source(); }


boost::asio::awaitable<std::vector<ConversationFrame>> claude_conversation_frames(const webview::FrameBus& bus) {
  std::vector<ConversationFrame> frames;
  std::vector<std::int64_t> ids;
  for (const auto& [context, compose] : co_await claude_conversation_contexts(bus)) {
    frames.push_back({context, ""});
    ids.push_back(context);
  }
  if (ids.empty()) co_return frames;
  for (const auto& answer :
       co_await webview::cdp_eval_in_contexts(bus, std::string(frame_webview_id_script()), std::move(ids))) {
    for (ConversationFrame& frame : frames)
      if (frame.context == answer.ctx) frame.webview_id = answer.value;
  }
  co_return frames;
}

boost::asio::awaitable<std::string> claude_active_webview(const webview::FrameBus& frames) {
  const auto answer = co_await ai_threads_workbench_eval(frames, {}, std::string(active_webview_script()));
  if (!answer) co_return std::string();
  const json value = json::parse(*answer, nullptr, false);
  if (!value.is_object() || value.value("ok", json()) != json(true)) co_return std::string();
  const auto wv = value.find("wv");
  co_return wv != value.end() && wv->is_string() ? wv->get<std::string>() : std::string();
}

std::vector<EditorGroupRow> editor_group_rows(const std::optional<std::string>& answer) {
  std::vector<EditorGroupRow> rows;
  if (!answer) return rows;
  const json value = json::parse(*answer, nullptr, false);
  const json* groups = array_member(value, "groups");
  if (!groups) return rows;
  for (const json& group : *groups) {
    EditorGroupRow row;
    const json i = member_or_null(group, "i");
    if (const auto index = base::json_signed_value(i); index && *index >= 0) row.index = std::uint64_t(*index);
    row.empty = member_or_null(group, "empty") == json(true);
    row.active = member_or_null(group, "active") == json(true);
    rows.push_back(row);
  }
  return rows;
}

std::optional<std::string_view> focus_group_command(std::uint64_t position) {
  static constexpr std::string_view kCommands[] = {
      "workbench.action.focusFirstEditorGroup",   "workbench.action.focusSecondEditorGroup",
      "workbench.action.focusThirdEditorGroup",   "workbench.action.focusFourthEditorGroup",
      "workbench.action.focusFifthEditorGroup",   "workbench.action.focusSixthEditorGroup",
      "workbench.action.focusSeventhEditorGroup", "workbench.action.focusEighthEditorGroup",
  };
  if (position >= std::size(kCommands)) return std::nullopt;
  return kCommands[position];
}

std::optional<std::int64_t> context_showing(const std::vector<ConversationFrame>& frames,
                                            const std::string& webview_id) {
  if (webview_id.empty()) return std::nullopt;
  std::optional<std::int64_t> found;
  for (const ConversationFrame& frame : frames) {
    if (frame.webview_id != webview_id) continue;
    if (found) return std::nullopt;  // two frames claim the tab: naming either would be a guess
    found = frame.context;
  }
  return found;
}

boost::asio::awaitable<std::expected<json, Refusal>> claude_activate_tab(const webview::FrameBus& bus,
                                                                        const ExtensionClient& extension,
                                                                        std::optional<std::int64_t> index,
                                                                        std::optional<std::string> label,
                                                                        base::Clock& clock) {
  std::int64_t position = -1;
  if (index) {
    position = *index;
  } else if (label) {
    const auto listing = co_await claude_list_tabs(bus);
    if (listing) position = position_of_label(*listing, *label);
  }
  if (std::uint64_t(position) > kLastPosition) co_return std::unexpected(range_failure(position));

  // With several groups the index commands count within the focused group only, so the tab's
  // group is focused first and the position told within it.
  std::uint64_t open_at = std::uint64_t(position);
  const auto place = place_in_groups(co_await first_ok(bus, std::string(tab_group_counts_script())), open_at);
  if (place) {
    const auto focus = focus_group_command(place->group);
    if (!focus) co_return std::unexpected(range_failure(position));
    (void)co_await editor_command(extension, std::string(*focus));
    open_at = place->within;
  }
  const std::string command = fmt::format("workbench.action.openEditorAtIndex{}", open_at + 1);
  const auto opened = co_await editor_command(extension, command);
  if (!opened) {
    co_return std::unexpected(Refusal{RefusalCode::tab_command_failed, opened.error(), nullptr, {{"command", command}}});
  }
  (void)co_await editor_command(extension, "workbench.action.focusActiveEditorGroup");

  bool confirmed = false;
  for (int poll = 0; poll < kConfirmPolls && !confirmed; ++poll) {
    co_await clock.sleep_for(kConfirmWait);
    const auto listing = co_await claude_list_tabs(bus);
    confirmed = listing && shows_active(*listing, position);
  }

  // A tab's position in the strip says nothing of which frame shows it: the frame is the one whose
  // address names the web view in front of the focused group.
  const std::vector<ConversationFrame> frames = co_await claude_conversation_frames(bus);
  const auto context = context_showing(frames, co_await claude_active_webview(bus));
  co_return json{{"ok", true},
                 {"index", position},
                 {"active_confirmed", confirmed},
                 {"active_context", context ? json(*context) : json(nullptr)},
                 {"conversation_count", frames.size()},
                 {"command", command},
                 {"_note", kActivateNote}};
}

boost::asio::awaitable<std::vector<EditorGroupRow>> claude_editor_groups(const webview::FrameBus& frames) {
  co_return editor_group_rows(co_await first_ok(frames, std::string(editor_groups_script())));
}

boost::asio::awaitable<json> claude_list_tabs_pub(const webview::FrameBus& frames) {
  co_return answer_of(co_await claude_list_tabs(frames));
}

boost::asio::awaitable<std::expected<json, Refusal>> claude_close_untitled_tabs(const webview::FrameBus& frames,
                                                                               const ExtensionClient& extension,
                                                                               base::Clock& clock) {
  const auto answer = co_await first_ok(frames, std::string(untitled_close_script()));
  if (!answer) {
    co_return std::unexpected(Refusal{RefusalCode::no_tab_bar, std::string(kNoTabBar), nullptr, {{"closed", json::array()}}});
  }
  const json clicked_answer = json::parse(*answer, nullptr, false);
  const std::vector<std::string> clicked = texts_of(clicked_answer, "clicked");
  const json skipped = member_or_null(clicked_answer, "skipped");
  if (clicked.empty()) co_return json{{"ok", true}, {"closed", json::array()}, {"skipped", skipped}};

  co_await clock.sleep_for(kReaperSettle);
  const auto labels_answer = co_await first_ok(frames, std::string(tab_labels_script()));
  const std::vector<std::string> current =
      labels_answer ? texts_of(json::parse(*labels_answer, nullptr, false), "labels") : std::vector<std::string>{};
  // A clicked label still in the strip may be another tab of the same name (the user's own file
  // called "Welcome" beside the getting-started page): a label counts as closed as often as its
  // tabs became fewer since the click script's own "before" reading.
  const json* before = array_member(clicked_answer, "before");
  std::map<std::string, std::int64_t> gone;
  if (before) {
    for (const std::string& label : texts_of(clicked_answer, "before")) ++gone[label];
    for (const std::string& label : current) --gone[label];
  }
  json closed = json::array();
  json survivors = json::array();
  for (const std::string& label : clicked) {
    bool still_there = std::ranges::find(current, label) != current.end();
    if (before && still_there && gone[label] > 0) {
      --gone[label];
      still_there = false;
    }
    (still_there ? survivors : closed).push_back(label);
  }
  if (!survivors.empty()) {
    std::vector<std::string> quoted;
    for (const auto& label : survivors) quoted.push_back(json(label).dump());
    base::log("[scratch-reaper] clicked close on [{}] but they SURVIVED, reporting honestly, not sweeping harder",
              fmt::join(quoted, ", "));
  }
  co_return json{{"ok", true}, {"closed", closed}, {"click_survivors", survivors}, {"skipped", skipped}};
}

boost::asio::awaitable<json> claude_close_empty_groups(const webview::FrameBus& frames,
                                                     const ExtensionClient& extension) {
  std::int64_t closed = 0;
  for (int pass = 0; pass < kSweepPasses; ++pass) {
    const auto layout = editor_group_rows(co_await first_ok(frames, std::string(editor_groups_script())));
    if (layout.size() < 2) break;
    const auto empty = std::ranges::find_if(layout, &EditorGroupRow::empty);
    if (empty == layout.end()) break;
    const auto focus = focus_group_command(empty->index);
    if (!focus) break;
    (void)co_await editor_command(extension, std::string(*focus));
    const auto focused = editor_group_rows(co_await first_ok(frames, std::string(editor_groups_script())));
    if (std::ranges::none_of(focused, [](const EditorGroupRow& row) { return row.active && row.empty; })) break;
    if (co_await editor_command(extension, "workbench.action.closeGroup")) ++closed;
  }
  const auto remaining = editor_group_rows(co_await first_ok(frames, std::string(editor_groups_script()))).size();
  if (co_await editor_command(extension, "workbench.action.unlockEditorGroup")) {
    base::log("[editor] active editor group unlocked after the empty-group sweep ({} group(s) left)", remaining);
  }
  co_return json{{"ok", true}, {"closed_empty_groups", closed}, {"remaining_groups", remaining}};
}

}  // namespace td::ai
