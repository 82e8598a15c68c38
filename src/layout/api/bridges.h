#pragma once

// Browser bridges: a request the editor page must carry out (a screenshot, a recording, a message
// into a panel's web view) turned into a request with an answer. The route registers a one-time
// reply slot under a fresh key, broadcasts a record carrying that key as "bridgeKey" and waits;
// the page answers with a PUT whose body carries the key as "key", and the rest of that body
// becomes the waiting route's answer. The key alone picks the waiter, whatever PUT sub-route
// carries it.
//
// A slot lives from register_bridge until its answer, or until its waiter gives up (time-out or
// a request that went away): either way it is removed, so a late or second answer for its key is
// 404 "Unknown bridge key: <key>". Nothing survives a restart.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "layout/api/api_answers.h"

namespace td::layout {


inline constexpr std::string_view kBridgeTimedOut = "Frontend did not reply in time";
inline constexpr std::string_view kBridgeClosed = "Frontend bridge channel closed before reply";

struct BridgeReply;
// The waiting half of one reply slot. When it goes away (its request ended, answered or not) the
// slot goes with it.
class BridgeReceiver {
 public:
  BridgeReceiver(std::string key, std::shared_ptr<BridgeReply> reply);
  BridgeReceiver(BridgeReceiver&& other) noexcept = default;
  BridgeReceiver& operator=(BridgeReceiver&&) = delete;
  ~BridgeReceiver();
  const std::shared_ptr<BridgeReply>& reply() const { return reply_; }

 private:
  std::string key_;
  std::shared_ptr<BridgeReply> reply_;
};

// Whether at least one editor page holds the event stream open.
bool has_browser_session();
// 409 {"_hint", "error": "<action> refused: no browser session is connected"}, content-type alone.
ApiAnswer no_browser_session_409(std::string_view action);

// A fresh key (random version-4 UUID, lower case) and the receiver of its reply slot.
std::pair<std::string, BridgeReceiver> register_bridge();
// The page's answer, or kBridgeTimedOut / kBridgeClosed; waits at most `seconds` (0 counts as
// 1), each as long as `timing` has a second, and removes the slot when the wait ends without an
// answer.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> await_bridge(std::string key,
                                                                               BridgeReceiver receiver,
                                                                               std::uint64_t seconds,
                                                                               const BridgeTiming& timing);
// The page's PUT: 400 "Missing JSON body", 400 "Missing 'key' field", 404 "Unknown bridge key:
// <key>", or the answer handed to its waiter and 200 {"ok": true}.
ApiAnswer complete_bridge_response(const std::optional<nlohmann::json>& body);
// Removes the slot, if any; its waiter sees the channel closed.
void drop_bridge(const std::string& key);
// Slots registered now (tests: a refused request leaves none behind).
std::size_t pending_bridges();

}  // namespace td::layout
