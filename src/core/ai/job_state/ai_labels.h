#pragma once

// What the desktop calls the AI kinds, which of them the tray offers, and the toast the AI-thread
// code shows in the shell.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/slot.h"

namespace td::shell {
class AppShell;
}
namespace td::base {
class Notify;
}

namespace td::ai {

// The name the desktop shows for an AI kind; every kind it does not know (the empty one too)
// is Claude's.
constexpr std::string_view ai_label(std::string_view kind) {
  if (kind == "codex") return "Codex";
  if (kind == "antigravity") return "Antigravity";
  if (kind == "kimi") return "Kimi";
  return "Claude Code";
}

// The agents the harness last found ready for use, and how long ago it looked.
struct ReadyAis {
  std::chrono::steady_clock::duration age{};
  std::vector<std::string> kinds;
};
// Where the ready list comes from. Until the agent harness has listed its agents once there is
// no list, which is also what a build without the harness answers.
struct ReadyAisSource {
  std::function<std::optional<ReadyAis>()> read = [] { return std::optional<ReadyAis>(); };
};
base::Slot<ReadyAisSource>& ready_ais_source();
// Signalled whenever the harness's ready list changes (the tray rebuilds its AI entries).
base::Notify& ready_ais_changed();

// The agents the tray offers, in the tray's order, and whether the list they came from is
// older than a minute. No list (and stale) while the harness has none.
struct TrayAiItems {
  std::optional<std::vector<std::string>> kinds;
  bool stale = true;
  bool operator==(const TrayAiItems&) const = default;
};
TrayAiItems tray_ai_items();

// Shows one "td-toast" in the shell (`type` is the toast kind, "info" for instance). Without an
// application handle nothing is shown; an emit that fails is dropped.
void ai_toast(const std::shared_ptr<shell::AppShell>& app, std::string_view message, std::string_view type,
              std::uint64_t duration_ms);

}  // namespace td::ai
