#pragma once

// Pointing the user at the editor's "Claude Code: Open" button: a glow and a callout bubble put
// into the workbench page, removed after a given time or earlier on request.

#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/ai/refusal.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

std::string_view open_highlight_script();
std::string_view open_highlight_clear_script();

inline constexpr std::uint64_t kDefaultHighlightSecs = 8;

// The highlights of the program's editor and the one clean-up pending for them. entry/ makes one
// for the program; a test makes its own.
class ClaudeOpenHighlight {
 public:
  struct Boundaries {
    base::Clock& clock;  // the clean-up's wait
    webview::FrameBus frames{};  // the editor's frames the button is looked for in
  };
  explicit ClaudeOpenHighlight(Boundaries boundaries);

  // {"ok":true,"found":true,"cleanup_after_secs","contextIndex"} and a task that clears the
  // highlight after `duration_secs` unless a later highlight or a clear came first;
  // refused (its answer {"ok":false,"found":false,"error"}) when no frame has the button.
  boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> show(std::uint64_t duration_secs);
  // Whether some frame removed a highlight. The pending clean-up ends with it.
  boost::asio::awaitable<bool> clear();

  // What a highlight's clean-up task shares with it (it may outlive this owner).
  struct Pending;

 private:
  Boundaries boundaries_;
  std::shared_ptr<Pending> pending_;
};

// Puts the handlers behind the catalogued highlight routes, answering with `highlight` (which
// outlives the routes).
void install_claude_highlight_routes(ClaudeOpenHighlight& highlight);

}  // namespace td::ai
