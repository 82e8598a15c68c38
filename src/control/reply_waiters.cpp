#include "control/reply_waiters.h"

#include <exception>
#include <utility>

#include "base/async_answer.h"
#include "base/tasks.h"

namespace td::control {

using nlohmann::json;

// One reply channel. The reply may come before the route waits (a fast page): it is kept until
// the wait takes it. A dropped channel settles with no reply.
struct ReplyWaiters::Reply {
  std::mutex mutex;
  std::optional<std::optional<json>> settled;
  std::optional<base::Answer<std::optional<json>>> waiting;

  void settle(std::optional<json> value) {
    std::unique_lock lock(mutex);
    if (waiting) {
      auto answer = std::move(*waiting);
      waiting.reset();
      lock.unlock();
      answer(std::move(value));
      return;
    }
    if (!settled) settled = std::move(value);
  }

  boost::asio::awaitable<std::optional<json>> next(std::shared_ptr<Reply> self) {
    auto start = [self](base::Answer<std::optional<json>> answer) {
      std::unique_lock lock(self->mutex);
      if (self->settled) {
        auto value = std::move(*self->settled);
        self->settled.reset();
        lock.unlock();
        answer(std::move(value));
        return;
      }
      self->waiting = std::move(answer);
    };
    co_return co_await base::await_answer<std::optional<json>>(start);
  }
};

ReplyWaiters::Ticket ReplyWaiters::open(const std::string& id) {
  auto reply = std::make_shared<Reply>();
  std::shared_ptr<Reply> older;
  {
    std::lock_guard lock(mutex_);
    older = std::exchange(by_id_[id], reply);
  }
  if (older) older->settle(std::nullopt);
  return Ticket{id, std::move(reply)};
}

bool ReplyWaiters::deliver(const std::string& id, json value) {
  std::shared_ptr<Reply> reply;
  {
    std::lock_guard lock(mutex_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    reply = std::move(it->second);
    by_id_.erase(it);
  }
  reply->settle(std::move(value));
  return true;
}

bool ReplyWaiters::waiting(const std::string& id) {
  std::lock_guard lock(mutex_);
  return by_id_.contains(id);
}

boost::asio::awaitable<std::optional<json>> ReplyWaiters::wait(Ticket ticket, std::chrono::milliseconds limit) {
  const std::string id = std::move(ticket.id);
  std::shared_ptr<Reply> reply = std::move(ticket.reply);
  std::optional<json> answer;
  if (reply) {
    try {
      auto got = co_await base::within(limit, reply->next(reply));
      if (got) answer = std::move(*got);
    } catch (const std::exception&) {
      answer.reset();
    }
  }
  {
    std::lock_guard lock(mutex_);
    // A later waiter under the same id stays.
    if (auto it = by_id_.find(id); it != by_id_.end() && it->second == reply) by_id_.erase(it);
  }
  co_return answer;
}

}  // namespace td::control
