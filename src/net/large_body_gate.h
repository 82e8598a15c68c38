#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>

// How many large request bodies one server takes in at once. A JSON body costs many times its
// size once parsed, so a burst of large ones could exhaust memory; the rest wait their turn.

namespace td::net {

class LargeBodyGate {
 public:
  // Held while one large body is read and its request handled; the turn passes on when it goes.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }
    explicit operator bool() const { return gate_ != nullptr; }
    void release();

   private:
    friend class LargeBodyGate;
    explicit Permit(LargeBodyGate* gate) : gate_(gate) {}
    LargeBodyGate* gate_ = nullptr;
  };

  LargeBodyGate() = default;
  LargeBodyGate(const LargeBodyGate&) = delete;
  LargeBodyGate& operator=(const LargeBodyGate&) = delete;

  // One of `capacity` permits, first come first served. The gate must outlive its permits.
  boost::asio::awaitable<Permit> acquire(std::size_t capacity);

  std::size_t in_use() const;

 private:
  void pass_on();

  mutable std::mutex mutex_;
  std::size_t in_use_ = 0;
  std::deque<boost::asio::any_completion_handler<void()>> waiting_;
};

}  // namespace td::net
