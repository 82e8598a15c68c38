#pragma once

// The in-page history picker: one page script that opens an agent's own history list in its chat
// panel and clicks the row of the wanted conversation, and the runner that evaluates it in the
// editor's web views. The script takes its inputs as one JSON argument, so a title holding quotes,
// line breaks or anything that looks like a placeholder stays data.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "webview/eval/frame_eval.h"

namespace td::ai {

// The script with its argument {which, needle, focusOnly, ids}: `which` "claude", "kimi" or any
// other kind (the Codex list); `needle` in normal form (the caller's duty); `ids` the web-view ids
// the script may act in (empty: any, subject to `focus_only`).
std::string history_picker_script(std::string_view which, std::string_view needle, bool focus_only,
                                  const std::vector<std::string>& ids);

// The read-only form: every frame with the kind's history button answers {"probe": true, "id"}
// (its web-view id, or empty), and nothing is pressed.
std::string history_probe_script(std::string_view which);

// The panels the probe found, from every frame's answer: the distinct web-view ids, and how many
// panels answered (a panel without an id counts once each).
struct PickerPanels {
  std::vector<std::string> ids;
  std::size_t count = 0;
};
PickerPanels read_probe_answers(const std::vector<std::string>& answers);

// Every frame's answer to a script (the probe's evaluation), over `frames` (which must outlive it).
boost::asio::awaitable<std::vector<std::string>> answers_of_all_frames(const webview::FrameBus& frames,
                                                                       std::string js);

// Whether a frame's answer is the picker's outcome (found or not found): it holds "ok" in quotes.
bool history_picker_accepts(const std::string& answer);

// Runs the script in the editor's frames of `frames` (which must outlive it): nothing when no frame
// gave an outcome, else the first outcome parsed (JSON null when it does not parse).
boost::asio::awaitable<std::optional<nlohmann::json>> run_history_picker(const webview::FrameBus& frames,
                                                                         std::string js);

// The needle of a title: its words joined by single blanks, lower-cased, cut to 40 characters.
std::string history_needle(std::string_view title);

}  // namespace td::ai
