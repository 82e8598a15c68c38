#include <mutex>

#include <fmt/format.h>

#include "core/ai/app_events.h"
#include "ai/codex/codex_runtime.h"
#include "base/log.h"
#include "base/utf8.h"

namespace td::ai {

namespace {

std::mutex told_mutex;
std::string told;

}  // namespace

void codex_toast(std::string_view kind, std::string_view message, std::string_view detail,
                 std::uint64_t duration_ms) {
  const nlohmann::json payload = {
      {"detail", detail}, {"duration", duration_ms}, {"groupId", "codex"}, {"message", message}, {"type", kind}};
  (void)emit_app_event("td-toast", payload);
  base::log("[codex-runtime] toast [{}] {} | {}", kind, message, detail);
}

std::string codex_gate_told() {
  std::lock_guard lock(told_mutex);
  return told;
}

void codex_gate_told_clear() {
  std::lock_guard lock(told_mutex);
  told.clear();
}

void codex_gate_notify(const CodexGate& gate) {
  std::string key = codex_gate_key(gate);
  {
    std::lock_guard lock(told_mutex);
    if (told == key) return;
    told = std::move(key);
  }
  if (gate.kind != CodexGate::Kind::blocked) return;
  std::string names;
  for (const auto& pair : gate.busy) {
    if (!names.empty()) names += ", ";
    names += pair.title.empty() ? std::string(base::utf8_prefix(pair.id, 8)) : pair.title;
  }
  codex_toast("warning", fmt::format("Codex updated to {}: switching over now", short_ver(gate.newer)),
              fmt::format("\"{}\" had a turn running on the previous Codex backend ({}) that no view could show. "
                          "Tessaren interrupts that turn, switches Codex to the new version and reopens your tabs; "
                          "the thread resumes where it left off (say \"continue\" if it stopped mid-step).",
                          names, short_ver(gate.running)),
              15000);
}

}  // namespace td::ai
