#include "ai/consent_window.h"

#include <mutex>
#include <optional>

namespace td::ai {
namespace {

struct ConsentWindow {
  std::mutex mutex;
  std::optional<std::int64_t> hwnd;
};
ConsentWindow& consent_window() {
  static ConsentWindow window;
  return window;
}

}  // namespace

void set_last_consent_hwnd(std::int64_t hwnd) {
  if (hwnd == 0) return;
  std::lock_guard lock(consent_window().mutex);
  consent_window().hwnd = hwnd;
}

bool consent_window_remembered() {
  std::lock_guard lock(consent_window().mutex);
  return consent_window().hwnd.has_value();
}

void forget_consent_window() {
  std::lock_guard lock(consent_window().mutex);
  consent_window().hwnd.reset();
}

}  // namespace td::ai
