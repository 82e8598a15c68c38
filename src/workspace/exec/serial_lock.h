#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>

namespace td::workspace {

// A lock with one permit whose waiters are served in arrival order. The guard may be released on
// another thread than the one that took it (a task that hops threads), and a waiter can give up
// through a stop token without disturbing the order of the others.
class SerialLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    bool owns() const { return lock_ != nullptr; }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->unlock();
    }

   private:
    friend class SerialLock;
    explicit Guard(SerialLock* lock) : lock_(lock) {}
    SerialLock* lock_ = nullptr;
  };

  Guard lock();
  // None when the stop token fired before the permit came.
  std::optional<Guard> lock(std::stop_token stop);
  std::optional<Guard> try_lock();
  // True while some guard holds the permit.
  bool held();
  // How many callers wait for the permit (a waiter that gave up no longer counts).
  std::size_t waiting();

 private:
  void unlock();
  void advance_locked();

  std::mutex mutex_;
  std::condition_variable_any turn_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
  bool busy_ = false;
  std::set<uint64_t> abandoned_;
};

}  // namespace td::workspace
