#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"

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

// A remembered location with the instant it was stored.
struct RememberedComposer {
  ComposerLocation location;
  std::chrono::steady_clock::time_point stored;
};

// The remembered locations by thread, kept by the delivery that types into them (the road that
// found a fresh tab's chat box remembers it in the delivery it then types through). Entries are
// never removed: an old one is only ignored, and a thread has one entry at most.
class ComposerLocations {
 public:
  // Stores the location for the thread, replacing an earlier one and restarting its time on `clock`.
  void remember(const base::Clock& clock, const std::string& tid, ComposerLocation location);
  // The thread's location while it is younger than kLocateMemorySecs on `clock`; nothing otherwise.
  std::optional<ComposerLocation> recall(const base::Clock& clock, const std::string& tid) const;

  // The same at the instant handed in.
  void remember_at(const std::string& tid, ComposerLocation location, std::chrono::steady_clock::time_point now);
  std::optional<ComposerLocation> recall_at(const std::string& tid, std::chrono::steady_clock::time_point now) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, RememberedComposer> stored_;
};

}  // namespace td::ai
