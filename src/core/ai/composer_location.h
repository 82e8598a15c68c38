#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/guarded.h"

// Where a thread's chat box is, and a short memory of it: a caller that has just found a fresh
// tab's chat box lets the typing that follows within seconds skip reading the editor's census.

namespace td::ai {

struct ComposerLocation {
  std::string type;        // the agent kind as the census names it: "claude", "codex", "kimi", "antigravity"
  std::string webview_id;  // the addresses of the chat web view's pages contain it
  std::string composer;    // selector of the chat box in the web view's inner page
  std::string submit;      // selector of the send button; empty: send with Enter

  bool operator==(const ComposerLocation&) const = default;
};

// A remembered location counts while fewer than this many whole seconds have passed.
inline constexpr std::chrono::seconds kLocateMemorySecs{20};

// Stores the location for the thread, replacing an earlier one and restarting its time on `clock`.
void ai_threads_locate_remember(const base::Clock& clock, const std::string& tid, ComposerLocation location);
// The thread's location while it is younger than kLocateMemorySecs on `clock`; nothing otherwise.
std::optional<ComposerLocation> ai_threads_locate_recall(const base::Clock& clock, const std::string& tid);

// The same with the clock handed in (tests).
void ai_threads_locate_remember_at(const std::string& tid, ComposerLocation location,
                                   std::chrono::steady_clock::time_point now);
std::optional<ComposerLocation> ai_threads_locate_recall_at(const std::string& tid,
                                                            std::chrono::steady_clock::time_point now);

// A remembered location with the instant it was stored.
struct RememberedComposer {
  ComposerLocation location;
  std::chrono::steady_clock::time_point stored;
};
// Where the process keeps the remembered locations by thread, which the functions above read and
// change.
base::Guarded<std::map<std::string, RememberedComposer>>& process_composer_locations();

}  // namespace td::ai
