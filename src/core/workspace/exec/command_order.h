#pragma once

// The order of the root-helper commands against the workspace machine: one runs at a time, in the
// order they asked. Waiting for a turn holds no thread when a coroutine waits: it takes its turn
// first and only then hands the command to the blocking pool (in_command_order), so commands
// queued behind a slow one leave the blocking pool to everyone else. Blocking code that runs
// several commands in one job (a boot, an import) waits for each turn on the thread it holds
// anyway (wait_command_turn).

#include <concepts>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async_mutex.h"
#include "base/tasks.h"

namespace td::workspace {

base::AsyncMutex& command_order();

// Holding one is having the turn; dropping it hands the turn to the next command. The runners'
// own parts that run a helper command take it as proof that the caller has the turn.
using CommandTurn = base::AsyncMutex::Guard;

// For blocking code: the turn, waited for on this thread; none when `stop` was asked first (a
// caller that stopped waiting for the job), which gives the place in the queue up.
std::optional<CommandTurn> wait_command_turn(std::stop_token stop = {});

// From a coroutine: waits for the turn without holding a thread, then runs fn(turn) on the
// blocking pool. The job owns the turn: a caller that stops waiting (a time limit) leaves the queue
// when still queued, and otherwise the command ends under its turn before the next one starts.
template <class Fn>
  requires std::invocable<Fn&, const CommandTurn&>
boost::asio::awaitable<std::invoke_result_t<Fn&, const CommandTurn&>> in_command_order(std::string name, Fn fn) {
  auto turn = std::make_shared<CommandTurn>(co_await command_order().lock());
  auto job = [turn = std::move(turn), fn = std::move(fn)]() mutable {
    // The turn passes on as the command returns, before its answer reaches the caller.
    const std::shared_ptr<CommandTurn> held = std::move(turn);
    return fn(*held);
  };
  co_return co_await base::post_blocking(std::move(name), std::move(job));
}

}  // namespace td::workspace
