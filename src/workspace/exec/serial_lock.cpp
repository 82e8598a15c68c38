#include "workspace/exec/serial_lock.h"

namespace td::workspace {

void SerialLock::advance_locked() {
  ++serving_;
  while (abandoned_.erase(serving_) > 0) ++serving_;
}

SerialLock::Guard SerialLock::lock() {
  std::unique_lock lk(mutex_);
  uint64_t ticket = next_ticket_++;
  turn_.wait(lk, [&] { return !busy_ && serving_ == ticket; });
  busy_ = true;
  return Guard(this);
}

std::optional<SerialLock::Guard> SerialLock::lock(std::stop_token stop) {
  std::unique_lock lk(mutex_);
  uint64_t ticket = next_ticket_++;
  if (!turn_.wait(lk, stop, [&] { return !busy_ && serving_ == ticket; })) {
    // Given up: our turn is skipped, or passed on at once if it has just come.
    if (serving_ == ticket && !busy_) {
      advance_locked();
      turn_.notify_all();
    } else {
      abandoned_.insert(ticket);
    }
    return std::nullopt;
  }
  busy_ = true;
  return Guard(this);
}

std::optional<SerialLock::Guard> SerialLock::try_lock() {
  std::lock_guard lk(mutex_);
  if (busy_ || serving_ != next_ticket_) return std::nullopt;
  ++next_ticket_;
  busy_ = true;
  return Guard(this);
}

bool SerialLock::held() {
  std::lock_guard lk(mutex_);
  return busy_;
}

std::size_t SerialLock::waiting() {
  std::lock_guard lk(mutex_);
  // Tickets not yet served, less the one being served while it holds the permit and the ones
  // given up.
  const uint64_t unserved = next_ticket_ - serving_ - (busy_ ? 1 : 0);
  return static_cast<std::size_t>(unserved - abandoned_.size());
}

void SerialLock::unlock() {
  {
    std::lock_guard lk(mutex_);
    busy_ = false;
    advance_locked();
  }
  turn_.notify_all();
}

}  // namespace td::workspace
