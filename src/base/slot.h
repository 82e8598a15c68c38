#pragma once

#include <atomic>
#include <concepts>
#include <memory>
#include <utility>

// A value chosen late and read from any thread: how one part reaches an implementation that is
// picked at start (entry/services.cpp installs the real ones) and how a test puts a fake in its
// place. A reader gets a shared_ptr, so what it read stays alive and unchanged for as long as it
// holds it, even while the slot is given something else.

namespace td::base {

template <class T>
class Slot {
 public:
  // The fallback answers until something is installed, and again after reset().
  Slot()
    requires std::default_initializable<T>
      : Slot(std::make_shared<const T>()) {}
  explicit Slot(std::shared_ptr<const T> fallback) : fallback_(std::move(fallback)), current_(fallback_) {}

  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  std::shared_ptr<const T> get() const { return current_.load(std::memory_order_acquire); }

  // A null pointer puts the fallback back.
  void install(std::shared_ptr<const T> value) {
    current_.store(value ? std::move(value) : fallback_, std::memory_order_release);
  }
  void install(T value) { install(std::make_shared<const T>(std::move(value))); }

  void reset() { current_.store(fallback_, std::memory_order_release); }

 private:
  const std::shared_ptr<const T> fallback_;
  std::atomic<std::shared_ptr<const T>> current_;
};

// Installs a value for one scope and puts back what was there before, also when a test fails
// half-way. Given a change instead of a value, it installs a copy of what the slot holds with
// that change made (a fake for one member of a table, the rest as they were).
template <class T>
class ScopedInstall {
 public:
  ScopedInstall(Slot<T>& slot, T value) : slot_(slot), before_(slot.get()) { slot_.install(std::move(value)); }
  template <std::invocable<T&> Change>
  ScopedInstall(Slot<T>& slot, Change change) : slot_(slot), before_(slot.get()) {
    T value = *before_;
    change(value);
    slot_.install(std::move(value));
  }
  ~ScopedInstall() { slot_.install(before_); }

  ScopedInstall(const ScopedInstall&) = delete;
  ScopedInstall& operator=(const ScopedInstall&) = delete;

 private:
  Slot<T>& slot_;
  std::shared_ptr<const T> before_;
};

}  // namespace td::base
