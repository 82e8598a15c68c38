#pragma once

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/log.h"

// The page-access gate: one permit shared by every operation that drives the application's
// pages. It never makes anyone wait: a gated call takes the permit when it is free and otherwise
// runs alongside the holder. Nested gated calls of the same task run straight through; the task's
// "held" flag travels as a GateContext passed down the call chain, because coroutines change
// threads and no thread-local would follow them.

namespace td::webview {

struct GateContext {
  bool held = false;  // a gated operation of this task is running
};

// The gate's policy: no gated call waits for the permit.
constexpr bool cdp_gate_never_waits() { return true; }

inline constexpr std::chrono::milliseconds kGateRunLimit{20'000};

// The permit, taken without waiting and given back when the guard goes (also when the
// operation holding it is abandoned).
class GatePermit {
 public:
  GatePermit() = default;
  static GatePermit try_take();
  GatePermit(GatePermit&& other) noexcept : taken_(std::exchange(other.taken_, false)) {}
  GatePermit& operator=(GatePermit&&) = delete;
  ~GatePermit();
  bool taken() const { return taken_; }

 private:
  bool taken_ = false;
};

// True while nobody holds the permit.
bool cdp_gate_permit_free();

namespace detail {

template <class T>
boost::asio::awaitable<T> run_gated(boost::asio::awaitable<T> work, [[maybe_unused]] GatePermit permit) {
  co_return co_await std::move(work);
}

template <class T>
boost::asio::awaitable<T> run_bounded(base::Clock& clock, boost::asio::awaitable<T> work,
                                      [[maybe_unused]] GatePermit permit, std::string label,
                                      std::chrono::milliseconds limit, bool reentrant) {
  auto outcome = co_await base::within(clock, limit, std::move(work));
  if (outcome) co_return std::move(*outcome);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  if (reentrant) {
    base::log("[cdp-gate] {} exceeded {}s while re-entrant, abandoning", label, seconds);
  } else {
    base::log("[cdp-gate] {} exceeded {}s, abandoning", label, seconds);
  }
  co_return T{};
}

}  // namespace detail

// Runs op(GateContext) -> awaitable<T> under the gate and answers its result unchanged. The
// permit is tried when the call is made and returned when the operation ends or is dropped.
template <class Op>
auto with_cdp_gate(GateContext context, Op&& op) -> decltype(op(GateContext{})) {
  if (context.held) return op(context);
  GatePermit permit = GatePermit::try_take();
  return detail::run_gated(op(GateContext{true}), std::move(permit));
}

// As with_cdp_gate with a run limit counted on `clock` (which outlives the call); an overrun
// abandons the operation, logs and answers the empty value of T.
template <class T, class Op>
boost::asio::awaitable<T> with_cdp_gate_bounded(base::Clock& clock, GateContext context, std::string label, Op&& op,
                                                std::chrono::milliseconds limit = kGateRunLimit) {
  const bool reentrant = context.held;
  GatePermit permit = reentrant ? GatePermit() : GatePermit::try_take();
  return detail::run_bounded<T>(clock, op(GateContext{true}), std::move(permit), std::move(label), limit, reentrant);
}

}  // namespace td::webview
