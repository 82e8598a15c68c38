#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

// Replies a route waits for by request id while the page that answers posts them on another
// connection: the UI command bus and the dock wire meet their page here.

namespace td::control {

class ReplyWaiters {
  struct Reply;

 public:
  // One opened waiter, for its wait.
  struct Ticket {
    std::string id;
    std::shared_ptr<Reply> reply;
  };
  // A waiter under the id; one already there is dropped (its wait ends without a reply).
  Ticket open(const std::string& id);
  // The reply goes to the waiter of the id, which is removed; false when none is there (never
  // issued, or its wait already ended).
  bool deliver(const std::string& id, nlohmann::json reply);
  // Waits up to the limit for the reply of an opened waiter, which is removed whatever happens.
  // None: no reply in time, or the waiter was dropped.
  boost::asio::awaitable<std::optional<nlohmann::json>> wait(Ticket ticket, std::chrono::milliseconds limit);
  bool waiting(const std::string& id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Reply>> by_id_;
};

}  // namespace td::control
