#pragma once

// Puts a new value where the program keeps a store of its own, for a test that must start from
// what a new process has (a test program runs many tests in one process).

#include <mutex>
#include <utility>

#include "base/guarded.h"

namespace td::test {

// A new, empty value in the place, under its lock.
template <class T>
void put_fresh(base::Guarded<T>& place) {
  T fresh{};
  std::lock_guard lock(place.mutex);
  place.value = std::move(fresh);
}

// New, empty values in each of the places.
template <class... T>
  requires(sizeof...(T) > 1)
void put_fresh(base::Guarded<T>&... places) {
  (put_fresh(places), ...);
}

}  // namespace td::test
