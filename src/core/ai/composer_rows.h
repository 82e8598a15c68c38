#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The census's composer probe answers one object per chat frame that shows an input box; these are
// the typed rows the census pairs with editor tabs and web-view ids.

namespace td::ai {

struct ComposerRow {
  std::string title;          // the frame's document title
  bool visible = false;       // the frame and its composer are on screen
  bool remote_control = false;
  std::string webview_id;
  std::string composer_sel;   // finds the input box inside the frame
  std::string submit_sel;     // finds the send button inside the frame
  bool busy_ui = false;       // the agent shows that it is working
  std::string conv_id;        // the conversation id the frame shows (Codex)
  bool has_text = false;      // the input box holds text

  bool operator==(const ComposerRow&) const = default;
};

// One row per answer whose `composer` is the JSON value true, in the answers' order; every other
// answer is skipped. A member of the wrong JSON type reads as the empty text or false.
std::vector<ComposerRow> composer_rows(const std::vector<nlohmann::json>& answers);

}  // namespace td::ai
