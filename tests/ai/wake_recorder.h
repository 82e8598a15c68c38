#pragma once

// Records what the program hands the wake-note and wake-event channels, which have no receiver in
// this build: installed once per test process (a channel takes one receiver).

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/workspace/exec/editor_wake.h"

namespace td::test {

class WakeRecorder {
 public:
  static WakeRecorder& installed() {
    static WakeRecorder* recorder = [] {
      auto* r = new WakeRecorder();
      workspace::set_wake_note_sink([r](std::string_view a, std::string_view b) { r->add(r->notes_, a, b); });
      workspace::set_wake_event_sink([r](std::string_view a, std::string_view b) { r->add(r->events_, a, b); });
      return r;
    }();
    return *recorder;
  }
  using Entries = std::vector<std::pair<std::string, std::string>>;
  Entries notes() const {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  Entries events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    notes_.clear();
    events_.clear();
  }

 private:
  void add(Entries& to, std::string_view a, std::string_view b) {
    std::lock_guard lock(mutex_);
    to.emplace_back(a, b);
  }
  mutable std::mutex mutex_;
  Entries notes_;
  Entries events_;
};

}  // namespace td::test
