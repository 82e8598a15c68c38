#include "core/ai/consent_window.h"

namespace td::ai {

void ConsentWindow::remember(std::int64_t hwnd) {
  if (hwnd == 0) return;
  std::lock_guard lock(mutex_);
  hwnd_ = hwnd;
}

bool ConsentWindow::remembered() const {
  std::lock_guard lock(mutex_);
  return hwnd_.has_value();
}

void ConsentWindow::forget() {
  std::lock_guard lock(mutex_);
  hwnd_.reset();
}

}  // namespace td::ai
