#pragma once

// The editor-page jobs each connection of the tab stream starts, and the Codex warm-up request.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/pages/extension_client.h"
#include "base/clock.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

// The jobs and the clock their pauses and their watch's ends are measured on. The program makes
// one; a test makes its own on a clock it moves.
class PageJobs {
 public:
  struct Boundaries {
    base::Clock& clock;
    // The editor's frames the jobs' scripts run in: entry hands the program's bus, a test one
    // that scripts the workbench page.
    webview::FrameBus frames;
    // The extension the Explorer guard's command and the Codex warm-up go to: entry hands the
    // program's client, a test its own.
    ExtensionClient extension{};
  };
  explicit PageJobs(Boundaries boundaries)
      : clock_(boundaries.clock), frames_(std::move(boundaries.frames)), extension_(std::move(boundaries.extension)) {}
  PageJobs(const PageJobs&) = delete;
  PageJobs& operator=(const PageJobs&) = delete;

  // Asks the editor page to keep its browser storage from being evicted.
  boost::asio::awaitable<void> request_persistent_storage();
  // Closes the Explorer side bar the editor reopens by itself after a (re)load.
  boost::asio::awaitable<void> explorer_guard();
  // Asks the extension to warm the background Codex tabs after its host restarted.
  boost::asio::awaitable<void> codex_warm_up_request();

 private:
  base::Clock& clock_;
  const webview::FrameBus frames_;
  const ExtensionClient extension_;
};

// The script's value in the editor's workbench page among the frames of `frames` (which must
// outlive the call), or the evaluation's error: the road the jobs' scripts take to the page.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> workbench_page_eval(const webview::FrameBus& frames,
                                                                                      std::string script,
                                                                                      bool await_promise);

}  // namespace td::ai
