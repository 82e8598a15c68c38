/*
 * Tells the user about the state of Codex's backend, once for as long as the state stays the same.
 * gate_notify turns a gate into its key, compares that with told_ and toasts only when the gate is
 * blocked. gate_told_clear forgets the key, so the same gate can be told again.
 */
#include <mutex>

#include <fmt/format.h>

#include "ai/codex/codex_runtime.h"
#include "base/log.h"
#include "base/utf8.h"

namespace td::ai {

void CodexRuntime::toast(std::string_view kind, std::string_view message, std::string_view detail,
                 std::uint64_t duration_ms) {
  const nlohmann::json payload = {
      {"detail", detail}, {"duration", duration_ms}, {"groupId", "codex"}, {"message", message}, {"type", kind}};
  (void)boundaries_.emit("td-toast", payload);
  base::log("[codex-runtime] toast [{}] {} | {}", kind, message, detail);
}

std::string CodexRuntime::gate_told() const {
  std::lock_guard lock(told_mutex_);
  return told_;
}

void CodexRuntime::gate_told_clear() {
  std::lock_guard lock(told_mutex_);
  told_.clear();
}

void CodexRuntime::gate_notify(const CodexGate& gate) {
  std::string key = codex_gate_key(gate);
  {
    // The key is stored for every kind, so blocked, then ready, then the same blocked state shows
    // the toast twice. Comparing and storing under one lock lets just one of two simultaneous
    // callers go on, and the lock is released before toast runs.
    std::lock_guard lock(told_mutex_);
    if (told_ == key) return;
    told_ = std::move(key);
  }
  if (gate.kind != CodexGate::Kind::blocked) return;
  std::string names;
  for (const auto& pair : gate.busy) {
    if (!names.empty()) names += ", ";
    names += pair.title.empty() ? std::string(base::utf8_prefix(pair.id, 8)) : pair.title;
  }
  toast("warning", fmt::format("Codex updated to {}: switching over now", short_ver(gate.newer)),
              fmt::format("\"{}\" had a turn running on the previous Codex backend ({}) that no view could show. "
                          "Tessaren interrupts that turn, switches Codex to the new version and reopens your tabs; "
                          "the thread resumes where it left off (say \"continue\" if it stopped mid-step).",
                          names, short_ver(gate.running)),
              15000);
}

}  // namespace td::ai
