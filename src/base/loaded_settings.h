#pragma once

// Settings a component reads from its file once, on first use, unless a test has put its own in
// their place; putting none back reads the file again on the next use. Safe from any thread.

#include <mutex>
#include <optional>
#include <utility>

namespace td::base {

template <typename T>
class LoadedSettings {
 public:
  explicit LoadedSettings(T (*load)()) : load_(load) {}

  T get() {
    std::lock_guard lock(mutex_);
    if (forced_) return *forced_;
    if (!loaded_) loaded_ = load_();
    return *loaded_;
  }

  void replace(std::optional<T> settings) {
    std::lock_guard lock(mutex_);
    forced_ = std::move(settings);
    loaded_.reset();
  }

 private:
  T (*load_)();
  std::mutex mutex_;
  std::optional<T> forced_;
  std::optional<T> loaded_;
};

}  // namespace td::base
