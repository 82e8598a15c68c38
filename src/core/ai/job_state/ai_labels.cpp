#include "core/ai/job_state/ai_labels.h"

#include <algorithm>
#include <array>
#include <exception>

#include <nlohmann/json.hpp>

#include "base/notify.h"
#include "shell/app_shell.h"

namespace td::ai {
namespace {

constexpr std::array<std::string_view, 4> kTrayOrder = {"claude", "codex", "antigravity", "kimi"};
constexpr auto kTrayFresh = std::chrono::seconds(60);

}  // namespace

TD_SLOT(ai, ready_ais_source, ReadyAisSource);

base::Notify& ready_ais_changed() {
  // The tray's refresher waits on it until the process ends: it outlives the statics' destruction
  // at exit, which would otherwise wake that wait into a destroyed list of waiters.
  static auto* notify = new base::Notify;
  return *notify;
}

TrayAiItems tray_ai_items() {
  const auto source = ready_ais_source().get();
  std::optional<ReadyAis> ready = source->read ? source->read() : std::nullopt;
  if (!ready) return {};
  std::vector<std::string> kinds;
  for (std::string_view kind : kTrayOrder) {
    if (std::find(ready->kinds.begin(), ready->kinds.end(), kind) != ready->kinds.end()) kinds.emplace_back(kind);
  }
  return {std::move(kinds), ready->age > kTrayFresh};
}

void ai_toast(const std::shared_ptr<shell::AppShell>& app, std::string_view message, std::string_view type,
              std::uint64_t duration_ms) {
  if (!app) return;
  try {
    app->emit("td-toast", {{"duration", duration_ms}, {"message", message}, {"type", type}});
  } catch (const std::exception&) {
    // A toast that cannot be shown is not worth failing the caller for.
  }
}

}  // namespace td::ai
