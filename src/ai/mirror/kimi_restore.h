#pragma once

// The Kimi tab restore: after each connection of the tab stream, Kimi tabs that came back empty
// reopen their conversation.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "ai/pages/extension_client.h"
#include "base/clock.h"
#include "core/ai/terminal_launch.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

// The restore, the clock its pauses and its retry deadline are measured on, and the census it
// reads the Kimi tabs from. The program makes one; a test makes its own on a clock it moves and a
// census that scripts its answer.
class KimiRestore {
 public:
  struct Boundaries {
    base::Clock& clock;
    webview::FrameBus frames;   // the editor's frames each Kimi tab is clicked to the front in
    ExtensionClient extension;  // the extension that reveals that tab before any click
    CensusRun census;  // entry hands the program's census, a test its own
    // Where the tabs it brings to the front are noted for the tab keeper: entry hands the program's
    // one, a test may hand its own.
    std::shared_ptr<TabActions> tab_actions = std::make_shared<TabActions>();
  };
  explicit KimiRestore(Boundaries boundaries)
      : clock_(boundaries.clock),
        frames_(std::move(boundaries.frames)),
        extension_(std::move(boundaries.extension)),
        census_(std::move(boundaries.census)),
        tab_actions_(std::move(boundaries.tab_actions)) {}
  KimiRestore(const KimiRestore&) = delete;
  KimiRestore& operator=(const KimiRestore&) = delete;

  // Runs to its end as a background task of one connection, with the extension's port; a run
  // started later makes an earlier one stop at its next step.
  boost::asio::awaitable<void> after_connect(std::uint16_t port);

 private:
  base::Clock& clock_;
  const webview::FrameBus frames_;
  const ExtensionClient extension_;
  CensusRun census_;
  const std::shared_ptr<TabActions> tab_actions_;
  std::atomic<std::uint64_t> current_run_{0};
};

// The first editor frame's answer to the script that starts with one of the prefixes; nothing
// when none did: the road the restore's scripts take to the Kimi web views.
boost::asio::awaitable<std::optional<std::string>> kimi_find_in_editor_frames(const webview::FrameBus& frames,
                                                                             std::string script,
                                                                             std::vector<std::string> prefixes);

// The string entries of the answer's `titles`.
std::vector<std::string> kimi_restore_titles(const nlohmann::json& answer);
// The tids of the census's Kimi chat threads (terminal ones left out), in census order.
std::vector<std::string> kimi_thread_ids(const nlohmann::json& census);

}  // namespace td::ai
