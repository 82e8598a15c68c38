#pragma once

// The owner of opening new AI threads: the waits of every open path, the clock they run on, and
// what the first-run passes remember between two opens. entry/ makes one for the program; a test
// makes its own with a clock it moves and short waits, so that nothing of one test stays for the
// next.

#include <atomic>
#include <cstdint>
#include <functional>

#include "ai/census/census.h"
#include "ai/sessions/codex_keybinding.h"
#include "ai/census/census_refresh.h"
#include "ai/inject/delivery.h"
#include "ai/mirror/mirror_signals.h"
#include "ai/tabs/tab_close.h"
#include "ai/threads/antigravity.h"
#include "ai/threads/claude_thread.h"
#include "ai/threads/codex_kimi_thread.h"
#include "ai/threads/extension_checks.h"
#include "ai/threads/first_run_passes.h"
#include "ai/threads/new_claude_tab.h"
#include "ai/threads/new_tab_keybinding.h"
#include "ai/threads/new_tab_probes.h"
#include "ai/threads/new_thread_command.h"
#include "ai/threads/new_thread_fallback.h"
#include "ai/threads/new_thread_routes.h"
#include "ai/threads/settle_tasks.h"
#include "base/clock.h"
#include "core/ai/app_events.h"
#include "core/ai/job_state/sid_delivery.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/editor_wake.h"

namespace td::ai {

class NewThreads {
 public:
  struct Options {
    SettleOptions settle{};
    NewTabWatchOptions watch{};
    HealOptions heal{};
    KeybindingOptions keybinding{};
    FallbackOptions fallback{};
    NewClaudeOptions new_claude{};
    FirstRunOptions first_run{};
    NewTuiOptions tui{};
    AntigravityOptions antigravity{};
    ClaudeLegacyOptions claude_legacy{};
    ClaudeThreadOptions claude_thread{};
    ClaudeHeadlessOptions claude_headless{};
    ClaudeTabFirstOptions claude_tabfirst{};
    CodexKimiThreadOptions codex_kimi{};
    // The closes of a blank tab the chord moves aside and of the extra tabs an open left.
    TabCloseTiming close{};
  };
  struct Boundaries {
    base::Clock& clock;
    // Runs a page script in every chat web view; empty: the editor's frames.
    FirstRunCollect first_run_collect{};
    // Antigravity's delivery waits for the editor's frames to change; empty: the page-debugging
    // target watcher.
    FramesChanged frames_changed{};
    // The census the open paths read the editor's tabs from.
    CensusRun census;
    // What the roads type into an existing chat box through (the program's is made in entry/).
    // Its session scripts also seed Codex's new-tab chord.
    Delivery& delivery;
    // Whether Codex's new-tab chord is in place this run: the program hands the flag its census
    // seeds at start, so a new tab does not seed again what the census already did.
    std::atomic<bool>& codex_seeded;
    // The resume of a past conversation, which the chord's promotion of a blank tab goes through:
    // entry hands the resume of the history owner it makes on this one, a test its own.
    const ResumeConversation& resume;
    // The extension's tab list as its event stream last pushed it, and the stream's signals, which
    // the Claude and Codex/Kimi opens count and wait on: entry hands the program's, the ones its
    // tab stream writes, a test those it writes itself.
    TabsMirrorReach mirror;
    // The editor's exec route the headless backend turn and the extension-folder probe run their
    // commands through: entry hands the program's, bound to its extension settings.
    workspace::EditorRoute editor_route{};
    // The census a new tab's settle leaves in the thread cache.
    CensusRefreshSource refresh;
    // Holds the editor's web views awake for the seconds given and waits for the extension while
    // the main window is off screen (blocking): entry hands the program's, bound to its extension
    // settings.
    std::function<void(std::uint64_t hold_secs)> wake_editor = workspace::wake_editor_for_work;
    // The application's pages, asked to reload the editor when an agent's extension runs from a
    // deleted folder: entry hands the control API's application, a test its own.
    AppEvents pages{.emit = emit_app_event};
    // The probes of the extension's tab list the proofs of a new tab read; empty: the live ones,
    // through the delivery's editor extension client.
    NewTabProbes probes{};
  };
  // What the Codex onboarding pass remembers: whether it was seen through, and whether a pass runs.
  struct FirstRunState {
    std::atomic<bool> codex_done{false};
    std::atomic<bool> codex_busy{false};
  };

  // With the defaults the program runs with.
  explicit NewThreads(Boundaries boundaries);
  NewThreads(Boundaries boundaries, Options options);
  NewThreads(const NewThreads&) = delete;
  NewThreads& operator=(const NewThreads&) = delete;

  base::Clock& clock() const { return boundaries_.clock; }
  const Options& options() const { return options_; }
  const FirstRunCollect& first_run_collect() const { return boundaries_.first_run_collect; }
  const FramesChanged& frames_changed() const { return boundaries_.frames_changed; }
  const CensusRun& census() const { return boundaries_.census; }
  const workspace::EditorRoute& editor_route() const { return boundaries_.editor_route; }
  const CensusRefreshSource& refresh() const { return boundaries_.refresh; }
  const std::function<void(std::uint64_t)>& wake_editor() const { return boundaries_.wake_editor; }
  const AppEvents& pages() const { return boundaries_.pages; }
  Delivery& delivery() const { return boundaries_.delivery; }
  std::atomic<bool>& codex_seeded() const { return boundaries_.codex_seeded; }
  const ResumeConversation& resume() const { return boundaries_.resume; }
  const TabsMirrorReach& mirror() const { return boundaries_.mirror; }
  const NewTabProbes& probes() const { return boundaries_.probes; }
  FirstRunState& first_run_state() { return first_run_; }
  // The empty AI panels a Codex or Kimi run of this owner has already typed into: the program has
  // one owner, so one set for the one editor.
  GuardedSet& used_panels() { return used_panels_; }
  // The tabs this owner's running deliveries have claimed: a claim holds against every road that
  // opens a thread in the one editor.
  GuardedSet& claims() { return claims_; }

 private:
  Boundaries boundaries_;
  const Options options_;
  FirstRunState first_run_;
  GuardedSet used_panels_;
  GuardedSet claims_;
};

inline NewThreads::NewThreads(Boundaries boundaries) : NewThreads(std::move(boundaries), Options{}) {}
inline NewThreads::NewThreads(Boundaries boundaries, Options options)
    : boundaries_(std::move(boundaries)), options_(std::move(options)) {
  if (!boundaries_.probes.nonce_tab_open) boundaries_.probes = extension_new_tab_probes(boundaries_.delivery.extension());
}

}  // namespace td::ai
