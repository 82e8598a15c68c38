#include "layout/api/bridges.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/async_answer.h"
#include "base/guarded.h"
#include "base/tasks.h"
#include "core/layout/state/live_state.h"
#include "core/layout/tree/layout_tree.h"

namespace td::layout {

using nlohmann::json;

// One reply slot: the answer or the closing, whichever comes first, and the waiter once it waits.
struct BridgeReply {
  std::mutex mutex;
  std::optional<json> value;
  bool closed = false;
  std::optional<base::Answer<std::optional<json>>> waiter;

  void deliver(json answer) {
    std::lock_guard lock(mutex);
    if (value || closed) return;
    value = std::move(answer);
    if (waiter) (*waiter)(value);
    waiter.reset();
  }
  void close() {
    std::lock_guard lock(mutex);
    if (value || closed) return;
    closed = true;
    if (waiter) (*waiter)(std::nullopt);
    waiter.reset();
  }
};

namespace {

constexpr std::string_view kNoBrowserHint =
    "No Tessaren browser session is currently connected (SSE count is zero). Ask the user to surface the Tessaren "
    "tab; TD's auto-reconnect fires on visibilitychange/focus. Verify with 'velk-cli tessaren probe' (should show "
    "browser_connected: true), then retry.";

using Bridges = base::Guarded<std::map<std::string, std::shared_ptr<BridgeReply>, std::less<>>>;
Bridges& bridges() {
  // The program has one layout bridge per browser, in one table for the process.
  static Bridges table;
  return table;
}

std::shared_ptr<BridgeReply> take_slot(std::string_view key) {
  Bridges& table = bridges();
  std::lock_guard lock(table.mutex);
  auto it = table.value.find(key);
  if (it == table.value.end()) return nullptr;
  auto reply = std::move(it->second);
  table.value.erase(it);
  return reply;
}

}  // namespace

BridgeReceiver::BridgeReceiver(std::string key, std::shared_ptr<BridgeReply> reply)
    : key_(std::move(key)), reply_(std::move(reply)) {}

BridgeReceiver::~BridgeReceiver() {
  if (!reply_) return;
  {
    Bridges& table = bridges();
    std::lock_guard lock(table.mutex);
    auto it = table.value.find(key_);
    if (it != table.value.end() && it->second == reply_) table.value.erase(it);
  }
  reply_->close();
}

bool has_browser_session() { return workspace_state().events.subscriber_count() > 0; }

ApiAnswer no_browser_session_409(std::string_view action) {
  return {ApiAnswer::Kind::without_cors, 409,
          {{"_hint", kNoBrowserHint}, {"error", fmt::format("{} refused: no browser session is connected", action)}}};
}

std::pair<std::string, BridgeReceiver> register_bridge() {
  std::string key = new_layout_id();
  auto reply = std::make_shared<BridgeReply>();
  std::shared_ptr<BridgeReply> previous;
  {
    Bridges& table = bridges();
    std::lock_guard lock(table.mutex);
    auto& slot = table.value[key];
    previous = std::move(slot);
    slot = reply;
  }
  if (previous) previous->close();
  BridgeReceiver receiver(key, std::move(reply));
  return {std::move(key), std::move(receiver)};
}

void drop_bridge(const std::string& key) {
  if (auto reply = take_slot(key)) reply->close();
}

std::size_t pending_bridges() {
  Bridges& table = bridges();
  std::lock_guard lock(table.mutex);
  return table.value.size();
}

boost::asio::awaitable<std::expected<json, std::string>> await_bridge(std::string key, BridgeReceiver receiver,
                                                                      std::uint64_t seconds,
                                                                      const BridgeTiming& timing) {
  const auto limit = timing.second * std::max<std::uint64_t>(seconds, 1);
  std::shared_ptr<BridgeReply> reply = receiver.reply();
  auto wait = [reply](base::Answer<std::optional<json>> answer) {
    std::lock_guard lock(reply->mutex);
    if (reply->value) {
      answer(reply->value);
    } else if (reply->closed) {
      answer(std::nullopt);
    } else {
      reply->waiter = std::move(answer);
    }
  };
  std::optional<std::optional<json>> outcome;
  try {
    auto answered = base::await_answer<std::optional<json>>(std::move(wait));
    outcome = co_await base::within(limit, std::move(answered));
  } catch (const std::exception&) {
    outcome = std::optional<json>();
  }
  if (!outcome) {
    drop_bridge(key);
    co_return std::unexpected(std::string(kBridgeTimedOut));
  }
  if (!*outcome) {
    drop_bridge(key);
    co_return std::unexpected(std::string(kBridgeClosed));
  }
  co_return std::move(**outcome);
}

ApiAnswer complete_bridge_response(const std::optional<json>& body) {
  if (!body) return bad_request_answer("Missing JSON body");
  const json* key = member_of(*body, "key");
  if (!key || !key->is_string()) return bad_request_answer("Missing 'key' field");
  const std::string name = key->get<std::string>();
  json rest = *body;
  rest.erase("key");
  auto reply = take_slot(name);
  if (!reply) return not_found_answer("Unknown bridge key: " + name);
  reply->deliver(std::move(rest));
  return ok_answer({{"ok", true}});
}

}  // namespace td::layout
