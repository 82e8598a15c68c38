/*
 * Puts a queue between a WebSocket and its user, so that a wait can be given up without cancelling
 * a read on the socket. connect opens the socket on a strand and starts read_all, which pushes
 * each message into State::events and an ended event at the end. next takes from that queue or
 * leaves a waiter for push to wake. The socket belongs to the strand, while the queue, ended and
 * waiter are guarded by the mutex, since next runs on the caller's executor.
 */
#include "net/timed_websocket.h"

#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_answer.h"
#include "base/tasks.h"
#include "net/websocket.h"

namespace td::net {

namespace asio = boost::asio;
using Strand = asio::strand<asio::thread_pool::executor_type>;

struct TimedWebSocket::State {
  explicit State(Strand s) : strand(std::move(s)) {}
  Strand strand;
  std::optional<WebSocket> ws;  // touched only on the strand
  std::mutex mutex;
  std::deque<Event> events;
  // Stays true once set, so a next after the ended event was taken reports ended again instead of
  // waiting out its limit.
  bool ended = false;
  // Has room for one answer, so only one next may wait at a time; a second would displace the
  // first.
  std::optional<base::Answer<void>> waiter;

  void push(Event event) {
    std::optional<base::Answer<void>> wake;
    {
      std::lock_guard lock(mutex);
      if (event.kind == Kind::ended) ended = true;
      events.push_back(std::move(event));
      wake.swap(waiter);
    }
    // Called with the mutex released, because the woken next locks it to take the event. The swap
    // has emptied waiter, so no later push answers the same wait again.
    if (wake) (*wake)();
  }
};

namespace {

// Owns a share of the State, so the socket outlives the TimedWebSocket until the abort posted by
// its destructor makes the read fail.
asio::awaitable<void> read_all(std::shared_ptr<TimedWebSocket::State> state) {
  for (;;) {
    if (!state->ws) break;
    auto message = co_await state->ws->read();
    if (!message) break;
    state->push({message->binary ? TimedWebSocket::Kind::binary : TimedWebSocket::Kind::text, std::move(message->data)});
  }
  // Both breaks lead here, so a waiting next is woken at once. The error text of the failed read
  // is not passed on.
  state->push({TimedWebSocket::Kind::ended, {}});
}

using ConnectionCheck = std::function<std::optional<std::string>(const ConnectionEnds& ends)>;

asio::awaitable<std::expected<void, std::string>> connect_on(std::shared_ptr<TimedWebSocket::State> state,
                                                            std::string url, ConnectionCheck check) {
  WebSocketOptions options;
  options.check_connection = std::move(check);
  // The callback runs inside a read on the strand; the state outlives the reader.
  std::weak_ptr<TimedWebSocket::State> weak = state;
  // Held weakly because State owns the socket and the socket owns this callback: a shared pointer
  // would close a circle and State would never be freed.
  options.on_control = [weak] {
    if (auto s = weak.lock()) s->push({TimedWebSocket::Kind::control, {}});
  };
  auto ws = co_await WebSocket::connect(std::move(url), std::move(options));
  if (!ws) co_return std::unexpected(ws.error());
  state->ws.emplace(std::move(*ws));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> close_on(std::shared_ptr<TimedWebSocket::State> state) {
  if (!state->ws) co_return;
  (void)co_await base::within(std::chrono::seconds(2), state->ws->close());
  // Follows whether the close handshake finished or ran out of time, and also ends a read that
  // read_all still has pending.
  if (state->ws) state->ws->abort();
}

asio::awaitable<std::expected<void, std::string>> send_on(std::shared_ptr<TimedWebSocket::State> state,
                                                         std::string text) {
  if (!state->ws) co_return std::unexpected(std::string("websocket write: not connected"));
  co_return co_await state->ws->write(text);
}

}  // namespace

namespace {

// Stops a connect on its strand unless the connection was taken: the caller gave up (its time
// limit, or a race it lost) and the task on the strand must not go on alone.
struct ConnectStop {
  std::shared_ptr<TimedWebSocket::State> state;
  std::shared_ptr<asio::cancellation_signal> signal;
  bool taken = false;
  ~ConnectStop() {
    if (taken) return;
    // Emitted on the strand because the connect runs there and a signal must not fire alongside
    // it. The captured pointer keeps the signal alive until then.
    asio::post(state->strand, [signal = signal] { signal->emit(asio::cancellation_type::all); });
  }
};

}  // namespace

asio::awaitable<std::expected<TimedWebSocket, std::string>> TimedWebSocket::connect(std::string url,
                                                                                    std::chrono::milliseconds limit,
                                                                                    ConnectionCheck check_connection) {
  using Connected = std::expected<void, std::string>;
  auto state = std::make_shared<State>(asio::make_strand(base::runtime().get_executor()));
  // The connect runs as a task of its own on the strand and is awaited through an answer, and only
  // a cancellation emitted on that strand stops it. Awaiting the task directly let the caller's
  // cancellation reach into it from another executor, which now and then crashed a caller that
  // raced the connect against a timer.
  ConnectStop stop{state, std::make_shared<asio::cancellation_signal>()};
  auto connecting = base::await_answer<Connected>(
      [state, signal = stop.signal, url = std::move(url),
       check = std::move(check_connection)](base::Answer<Connected> answer) mutable {
        asio::co_spawn(state->strand, connect_on(state, std::move(url), std::move(check)),
                       asio::bind_cancellation_slot(signal->slot(), [answer, signal](std::exception_ptr error,
                                                                                     Connected result) {
                         // The error has to be tested first: with an exception the result is just
                         // default-constructed, which for this type reads as success.
                         if (error) {
                           answer(std::unexpected(std::string("websocket connect stopped")));
                         } else {
                           answer(std::move(result));
                         }
                       }));
      });
  // Two layers come back: the outer one is empty when the limit ran out, the inner one carries the
  // connect's own error. Both returns leave taken false, so stop cancels the task.
  auto connected = co_await base::within(limit, std::move(connecting));
  if (!connected) co_return std::unexpected(std::string("websocket connect timed out"));
  if (!*connected) co_return std::unexpected(connected->error());
  stop.taken = true;
  asio::co_spawn(state->strand, read_all(state), asio::detached);
  co_return TimedWebSocket(std::move(state));
}

TimedWebSocket::~TimedWebSocket() {
  if (!state_) return;
  // Posted, as the socket may be touched only on the strand; the captured state keeps it alive
  // until the abort has run.
  asio::post(state_->strand, [state = state_] {
    if (state->ws) state->ws->abort();
  });
}

// send_on owns the text, as WebSocket::write takes only a view of it. The strand does not queue
// whole writes, so one send has to finish before the next starts.
asio::awaitable<std::expected<void, std::string>> TimedWebSocket::send(std::string text) {
  co_return co_await asio::co_spawn(state_->strand, send_on(state_, std::move(text)), asio::use_awaitable);
}

asio::awaitable<TimedWebSocket::Event> TimedWebSocket::next(std::chrono::milliseconds limit) {
  auto take = [this]() -> std::optional<Event> {
    std::lock_guard lock(state_->mutex);
    if (!state_->events.empty()) {
      Event event = std::move(state_->events.front());
      state_->events.pop_front();
      return event;
    }
    if (state_->ended) return Event{Kind::ended, {}};
    return std::nullopt;
  };
  if (auto event = take()) co_return std::move(*event);
  auto wait = base::await_answer<void>([state = state_](base::Answer<void> answer) {
    std::lock_guard lock(state->mutex);
    // Looks again under the lock: a push since the first take found no waiter to wake, and this
    // wait would otherwise run its full limit with an event in the queue.
    if (!state->events.empty() || state->ended) {
      answer();
      return;
    }
    state->waiter.emplace(std::move(answer));
  });
  try {
    (void)co_await base::within(limit, std::move(wait));
  } catch (const std::exception&) {
    // an unanswered wait counts as nothing arrived
  }
  {
    std::lock_guard lock(state_->mutex);
    // Removes a waiter that was not used, so that a later push does not answer a wait that is
    // over.
    state_->waiter.reset();
  }
  // Looks once more however the wait ended, so an event that came just as the limit ran out is
  // returned instead of timeout.
  if (auto event = take()) co_return std::move(*event);
  co_return Event{Kind::timeout, {}};
}

asio::awaitable<void> TimedWebSocket::close() {
  co_await asio::co_spawn(state_->strand, close_on(state_), asio::use_awaitable);
}

}  // namespace td::net
