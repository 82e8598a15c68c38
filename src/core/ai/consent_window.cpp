#include "core/ai/consent_window.h"

#include <mutex>
#include <optional>

#include "base/guarded.h"

namespace td::ai {
namespace {

base::Guarded<std::optional<std::int64_t>>& consent_window() {
  static base::Guarded<std::optional<std::int64_t>> window;
  return window;
}

}  // namespace

void set_last_consent_hwnd(std::int64_t hwnd) {
  if (hwnd == 0) return;
  std::lock_guard lock(consent_window().mutex);
  consent_window().value = hwnd;
}

bool consent_window_remembered() {
  std::lock_guard lock(consent_window().mutex);
  return consent_window().value.has_value();
}

void forget_consent_window() {
  std::lock_guard lock(consent_window().mutex);
  consent_window().value.reset();
}

}  // namespace td::ai
