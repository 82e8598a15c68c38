#pragma once

// Two watches over the editor shown in the main window. The extension-host watch restarts the
// editor's extension host when the editor extension's API stops answering while the editor still
// does. The reconnect-dialog watch reloads only the editor pane when the editor shows its final
// "Cannot reconnect" dialog over a server that serves again.
//
// A third task reloads the editor pane after every restart of code-server that this program made,
// once code-server answers again: a page that connected to the old server gets "Cannot reconnect"
// from the new one, whatever the extension's own health says.
//
// Each watch is one task; a pass is one look, taking the time from its caller so that tests run
// passes back to back. They look at the editor's pages over the frame bus they are handed, find the
// editor extension's port as the extension client does, leave the editor alone while the user has
// stopped the workspace or the set-up cascade owns the editor, and read whether the editor pane
// will load from the workspace health record.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "shell/app_shell.h"
#include "webview/eval/frame_eval.h"
#include "webview/supervision/memory_pressure.h"
#include "workspace/runtime/workspace_health.h"

namespace td::webview {

struct EditorWatchOptions {
  std::chrono::milliseconds ext_host_first_wait{90'000};
  std::chrono::milliseconds ext_host_period{15'000};
  std::chrono::milliseconds reconnect_period{15'000};
  std::chrono::milliseconds restart_poll{1'000};
  // How long a restarted code-server may take to answer before the pane is reloaded anyway.
  std::chrono::milliseconds restart_answer_limit{90'000};
  // The editor's page request loads the editor server into a fresh code-server, which on a busy
  // machine takes seconds: the reload waits for that page, not only for /healthz.
  std::chrono::milliseconds restart_page_limit{15'000};
  // After the reload the page is watched this long, every restart_follow_poll: a page that met a
  // server still starting gives up its first connection ("Cannot reconnect") and is reloaded once more.
  std::chrono::milliseconds restart_follow{90'000};
  std::chrono::milliseconds restart_follow_poll{5'000};
  // A pane where no editor page has answered this long after the reload is reloaded once more: on
  // a busy machine the frame can come out of the reload holding the old page, which has let go of
  // its connection and no longer answers, and no new one.
  std::chrono::milliseconds restart_no_page{20'000};
};

// The page script that presses the editor's "Restart Extension Host" button.
std::string restart_extension_host_script();
// The reconnect watch's look for the editor's dialog: "reconnect-final", "reconnect-trying" or
// empty text, so that a frame without a dialog leaves the lookup to the other editor frames.
std::string reconnect_dialog_probe();

class ExtHostWatch {
 public:
  // `memory` outlives the watch: while it is under pressure a slow host is waited for. The restart
  // button is pressed in the editor's frames over `frames`.
  ExtHostWatch(shell::AppHandle app, const MemoryPressure& memory, FrameBus frames)
      : app_(std::move(app)), memory_(memory), frames_(std::move(frames)) {}
  boost::asio::awaitable<void> pass(std::chrono::steady_clock::time_point now);
  unsigned misses() const { return misses_; }

 private:
  shell::AppHandle app_;
  const MemoryPressure& memory_;
  const FrameBus frames_;
  unsigned misses_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_action_;
};

class ReconnectWatch {
 public:
  // Whether the editor pane will load is read from `health`'s record (the program's own unless a
  // test hands another); the dialog is looked for over `frames`.
  ReconnectWatch(shell::AppHandle app, workspace::WorkspaceHealthSource health, FrameBus frames)
      : app_(std::move(app)), health_(std::move(health)), frames_(std::move(frames)) {}
  // `now`: whole seconds since the Unix epoch.
  boost::asio::awaitable<void> pass(std::uint64_t now);
  unsigned seen() const { return seen_; }
  unsigned attempts() const { return attempts_; }
  std::uint64_t quiet_until() const { return quiet_until_; }

 private:
  shell::AppHandle app_;
  const workspace::WorkspaceHealthSource health_;
  const FrameBus frames_;
  unsigned seen_ = 0;
  unsigned attempts_ = 0;
  std::uint64_t quiet_until_ = 0;
};

// What the editor page itself says about its connection to code-server: "reconnect-final" (its
// "Cannot reconnect" dialog), "reconnect-trying" (a reconnect notice still trying), "connected" (the
// workbench without either), or empty when no editor page answered (none loaded yet). Asked over
// `frames`, which outlives the call.
boost::asio::awaitable<std::string> editor_page_connection(const FrameBus& frames);

class RestartReload {
 public:
  // The watch's waits and its reading of the time go through `clock`, which outlives it; the
  // editor's pages are looked at over `frames`.
  RestartReload(shell::AppHandle app, base::Clock& clock, FrameBus frames, EditorWatchOptions options = {})
      : app_(std::move(app)), clock_(clock), frames_(std::move(frames)), options_(options) {}
  // One look: after a restart not yet answered for, waits (up to the timing's limit) until
  // code-server answers and serves the editor's page, and then reloads the editor pane once,
  // however many restarts came meanwhile; still silent at the limit, it leaves the restart for the
  // next look. In the follow window after that reload, a page showing "Cannot reconnect" over an
  // answering code-server is reloaded once more, and so is a pane where no editor page has
  // answered since the reload.
  boost::asio::awaitable<void> pass();
  std::uint64_t handled() const { return handled_; }
  bool following() const { return follow_until_.has_value(); }

 private:
  boost::asio::awaitable<bool> answers() const;
  boost::asio::awaitable<void> follow();
  void reload_once_more(std::string_view why);

  shell::AppHandle app_;
  base::Clock& clock_;
  const FrameBus frames_;
  const EditorWatchOptions options_;
  std::uint64_t handled_ = 0;
  bool waiting_logged_ = false;
  std::string reason_;
  std::optional<std::chrono::steady_clock::time_point> follow_until_;
  std::optional<std::chrono::steady_clock::time_point> last_follow_look_;
  std::chrono::steady_clock::time_point reloaded_at_;
  bool page_seen_ = false;  // an editor page answered since the reload
};

// Start each watch's task over `frames`; both return at once. The reconnect watch's start also
// starts the reload after restarts; the reconnect watch reads `health`.
void start_ext_host_watch_task(const shell::AppHandle& app, base::Clock& clock, const MemoryPressure& memory,
                               FrameBus frames, EditorWatchOptions options = {});
void start_reconnect_watch_task(const shell::AppHandle& app, base::Clock& clock, workspace::WorkspaceHealthSource health,
                                FrameBus frames, EditorWatchOptions options = {});

}  // namespace td::webview
