#include "net/fetch_turns.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "base/async_answer.h"
#include "base/tasks.h"

namespace td::net {
namespace {

// A counting semaphore for coroutines whose waiters give up after a while. A turn passes straight
// from the one who lets it go to the first waiter still waiting; the hand-over and a waiter's
// giving up are both decided under the one lock, so no turn is lost between them.
class Turns : public std::enable_shared_from_this<Turns> {
 public:
  struct Waiter {
    explicit Waiter(base::Answer<void> a) : answer(std::move(a)) {}
    base::Answer<void> answer;
    bool granted = false;
    bool gave_up = false;
  };

  boost::asio::awaitable<FetchTurn> take(const CallerFetchLimits& settings) {
    std::shared_ptr<Waiter> waiter;
    auto queue = [&](base::Answer<void> answer) {
      std::lock_guard lock(mutex_);
      std::erase_if(waiters_, [](const std::shared_ptr<Waiter>& w) { return w->gave_up; });
      if (held_ < settings.running && waiters_.empty()) {
        ++held_;
        waiter = std::make_shared<Waiter>(answer);
        waiter->granted = true;
        answer();
        return;
      }
      if (waiters_.size() >= settings.waiting) {
        answer.fail(std::make_exception_ptr(Full{}));
        return;
      }
      waiter = std::make_shared<Waiter>(answer);
      waiters_.push_back(waiter);
    };
    auto wait = [&]() -> boost::asio::awaitable<void> { co_await base::await_answer<void>(queue); };
    std::exception_ptr error;
    try {
      co_await base::within(settings.turn_wait, wait());
    } catch (const Full&) {
      co_return nullptr;
    } catch (...) {
      error = std::current_exception();  // cancelled: the caller went away
    }
    bool granted = false;
    {
      std::lock_guard lock(mutex_);
      if (waiter && !waiter->granted) waiter->gave_up = true;
      granted = waiter && waiter->granted;
    }
    if (error) {
      if (granted) release();
      std::rethrow_exception(error);
    }
    if (!granted) co_return nullptr;
    co_return FetchTurn(this, [keep = shared_from_this()](void*) { keep->release(); });
  }

  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  struct Full {};

  void release() {
    std::lock_guard lock(mutex_);
    while (!waiters_.empty()) {
      auto next = std::move(waiters_.front());
      waiters_.pop_front();
      if (next->gave_up) continue;
      next->granted = true;
      next->answer();
      return;
    }
    --held_;
  }

  std::mutex mutex_;
  std::size_t held_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace

// The turns live as long as the last turn given out: one may be let go by a blocking job still
// running when its owner has gone.
struct CallerFetches::State {
  std::shared_ptr<Turns> turns = std::make_shared<Turns>();
  std::once_flag threads_made;
  boost::asio::thread_pool* threads = nullptr;
};

CallerFetches::CallerFetches(base::Clock& clock, CallerFetchLimits limits)
    : clock_(clock), limits_(std::move(limits)), state_(std::make_unique<State>()) {}

CallerFetches::~CallerFetches() {
  if (state_->threads) {
    state_->threads->join();
    delete state_->threads;
  }
}

boost::asio::awaitable<FetchTurn> CallerFetches::take_turn() {
  const std::shared_ptr<Turns> turns = state_->turns;
  co_return co_await turns->take(limits_);
}

std::size_t CallerFetches::turns_held() const { return state_->turns->held(); }

boost::asio::thread_pool& CallerFetches::threads() {
  std::call_once(state_->threads_made, [this] {
    state_->threads = new boost::asio::thread_pool(std::max<std::size_t>(limits_.running, 4));
  });
  return *state_->threads;
}

}  // namespace td::net
