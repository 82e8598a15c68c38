#pragma once

// Forgetting what a component remembers (the tests' clean slate): each guarded value goes back to
// its empty state (a cleared list, an unset optional) under its own mutex, one at a time, so a
// reset never holds two of the component's locks at once.

#include <mutex>

#include "base/guarded.h"

namespace td::workspace {

template <typename... Values>
void forget_guarded(base::Guarded<Values>&... held) {
  auto forget = [](auto& one) {
    std::lock_guard lock(one.mutex);
    one.value = {};
  };
  (forget(held), ...);
}

}  // namespace td::workspace
