#pragma once

// The reconnect-dialog and stale-toast watcher, started beside the census sweep. After the
// editor's connection to the workspace wobbles it can show two things that outlive the cause:
// "Codex could not start" notifications once every Codex tab has started after all (cleared
// here), and the reconnect dialog over a code-server that serves again (a pane reload is asked
// for when the dialog is seen on two checks in a row, at most once per 300 s). It wakes at each
// connect and disconnect of the tab stream, else every 10 minutes.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/ai/thread_cache.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

// The two page scripts, each a self-invoking function answering a text: "reconnect-dialog" while
// the editor shows a dialog about reconnecting, else ""; the number of stale Codex notifications
// it cleared, else "".
std::string reconnect_dialog_script();
std::string stale_codex_toasts_script();

// Whether the tree holds Codex rows and every one of them reports its web view started.
bool all_codex_rows_started(const nlohmann::json& tree);

// The watcher, its waits and the clock they are measured on. The program makes one; a test makes
// its own on a clock it moves. What it reads of the page goes over the frame bus, and the
// editor's health through health::workspace_health().
class ReconnectWatch {
 public:
  struct Options {
    std::chrono::milliseconds activation_poll = std::chrono::seconds(3);
    std::chrono::milliseconds first_delay = std::chrono::seconds(90);
    std::chrono::milliseconds change_wait = std::chrono::seconds(600);  // at most, for a stream change
    std::chrono::milliseconds settle_connected = std::chrono::seconds(12);
    std::chrono::milliseconds settle_disconnected = std::chrono::seconds(8);
    std::chrono::milliseconds dialog_limit = std::chrono::seconds(20);  // the dialog probe
  };
  struct Boundaries {
    base::Clock& clock;
    // The thread cache whose last census says whether every Codex tab started: entry hands the
    // program's one, a test its own.
    ThreadCacheStores& cache;
    // The next connect or disconnect of the tab stream, waited for at most the limit
    // (ai_tabs_mirror_state_change in the program).
    std::function<boost::asio::awaitable<bool>(base::Duration limit)> stream_change;
    // Reloads the editor pane; empty when nobody can, as in this build: the request is then only
    // logged.
    std::function<void(const std::string& reason)> reload_pane = {};
    // The editor's frames the dialog is looked for and the stale notifications are cleared in.
    webview::FrameBus frames{};
  };
  explicit ReconnectWatch(Boundaries boundaries);
  ReconnectWatch(Boundaries boundaries, Options options);
  ReconnectWatch(const ReconnectWatch&) = delete;
  ReconnectWatch& operator=(const ReconnectWatch&) = delete;

  // Waits for activation and the first delay, then one check per stream change (or 10 minutes),
  // for ever.
  boost::asio::awaitable<void> run();
  // The watcher as a task of its own; returns at once.
  void spawn();

 private:
  struct State;
  boost::asio::awaitable<void> check_dialog(State& state);

  Boundaries boundaries_;
  Options options_;
};

}  // namespace td::ai
