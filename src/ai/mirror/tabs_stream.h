#pragma once

// The editor extension's tab stream: one task for the life of the process keeps GET /tabs/events
// open and feeds each census to the change log, tab keep, webview follow, the mirror store and the
// census intake.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ai/mirror/mirror_tabs.h"
#include "ai/mirror/tab_keep.h"
#include "base/clock.h"
#include "core/workspace/exec/editor_exec.h"

namespace td::ai {

class KimiRestore;
class PageJobs;
class WebviewFollow;
class DomIntake;

// The stream task, its waits and the clock they are measured on, the jobs each connection starts
// beside it, and what the task remembers from one connection to the next (whether it connected
// before, the host's start identifier, the last Codex warm-up, the logged missing stream, the tab
// change log and the tab keep). The program makes one; a test makes its own.
class TabsStream {
 public:
  // The back-off counts seconds (3, 6, 12, 24, 30, 30, ...) and sleeps that many `backoff_unit`s.
  struct Options {
    base::Duration editor_poll = std::chrono::seconds(5);
    base::Duration head_limit = std::chrono::seconds(6);
    base::Duration client_pause = std::chrono::seconds(10);
    base::Duration parked = std::chrono::seconds(60);
    base::Duration backoff_unit = std::chrono::seconds(1);
    base::Duration read_wait = std::chrono::seconds(5);
    unsigned silent_periods = 12;
    std::uint64_t health_limit_ms = 1500;
    std::size_t buffer_limit = 8u << 20;
  };
  struct Boundaries {
    base::Clock& clock;
    PageJobs& page_jobs;      // the editor page's storage request, Explorer guard and Codex warm-up
    KimiRestore& kimi_restore;
    WebviewFollow& follow;    // told of every census's tab list
    DomIntake& intake;        // takes each census's snapshot while AI Threads is active
    RecoverySwitches& switches;  // read by the keep and the Codex decision; the decision may start the parked heal
    // The tab actions the keep stands down for: entry hands the program's one, which every owner
    // that opens or focuses a tab notes in; a test hands its own. Never empty.
    std::shared_ptr<const TabActions> tab_actions;
    // The editor's frames the keep reads the user's input in: entry hands the program's bus.
    webview::FrameBus frames;
    // The extension the start check and the keep's reveal ask: entry hands the program's client.
    ExtensionClient extension{};
    // Whose exec check tells when the extension is up to be streamed from: entry hands the
    // program's editor route.
    workspace::EditorRoute editor_route{};
    // Told of every pause between attempts: "backoff", "parked", "client" or "ended", with the
    // back-off's seconds (0 for the fixed pauses); may be empty.
    std::function<void(std::string_view why, unsigned secs)> on_pause = {};
  };
  explicit TabsStream(Boundaries boundaries);
  TabsStream(Boundaries boundaries, Options options);
  TabsStream(const TabsStream&) = delete;
  TabsStream& operator=(const TabsStream&) = delete;

  // The task, until `stop` turns true (looked at between waits); spawn runs it for the life of
  // the process.
  boost::asio::awaitable<void> run(std::shared_ptr<const std::atomic<bool>> stop);
  // Starts the task; returns at once. Called once, after the control API started.
  void spawn();

  struct Memory {
    Memory(RecoverySwitches& on, std::shared_ptr<const TabActions> actions, webview::FrameBus frames,
           ExtensionClient extension)
        : switches(on), keep(on, std::move(actions), std::move(frames), std::move(extension)) {}
    RecoverySwitches& switches;
    std::atomic<bool> ever{false};
    std::atomic<std::uint64_t> last_warm{0};
    std::atomic<bool> missing_stream_logged{false};
    std::mutex host_mutex;
    std::string host_started;
    TabChangeLog changes;
    TabKeep keep;
  };

 private:
  Boundaries boundaries_;
  Options options_;
  Memory memory_;
};

// One event's text as the stream delivered it (without its closing empty line); tab keep measures
// and paces its window on `clock`; a census goes to the change log and the keep of `memory`.
void handle_tabs_event(base::Clock& clock, std::string_view text, TabsStream::Memory& memory, WebviewFollow& follow,
                       DomIntake& intake);

// The next back-off after a failed attempt: doubled, at most 30.
unsigned next_tabs_backoff(unsigned secs);

}  // namespace td::ai
