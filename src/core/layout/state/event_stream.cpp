/*
 * Turns layout changes into records on the shared event channel and writes them out to each
 * connected page. An announcement schedules the save and then sends the record; each connection
 * runs its own loop with its own subscription, choosing between a heartbeat, a waiting record and
 * sleep. A failed or overlong write ends that loop, and the subscription goes with it, which
 * lowers the client count.
 */
#include "core/layout/state/event_stream.h"

#include <chrono>
#include <random>

#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "base/tasks.h"
#include "core/layout/state/layout_files.h"
#include "core/layout/state/live_state.h"
#include "net/event_stream.h"

namespace td::layout {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kConnected = R"({"connectionId":"td-local","type":"connected"})";
constexpr std::string_view kHeartbeat = R"({"type":"heartbeat"})";

// Whether the record reached the client within the limit.
asio::awaitable<bool> send_within(net::EventStream& stream, std::string_view data, std::chrono::milliseconds limit) {
  // An empty result and a failed send both count as not reached, so callers have one case to
  // handle.
  auto sent = co_await base::within(limit, stream.send(data));
  co_return sent && *sent;
}

// When both a record and the heartbeat are due, either goes first, so neither starves the other.
bool heartbeat_first() {
  // One generator per thread, so concurrent streams need no lock around it.
  thread_local std::minstd_rand coin{std::random_device{}()};
  return (coin() & 1) != 0;
}

}  // namespace

void broadcast_event(const nlohmann::json& value) {
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw.
  workspace_state().events.send(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void announce_workspace_updated(std::uint64_t rev, const std::optional<std::string>& source,
                                std::chrono::milliseconds save_delay) {
  // Taking a new generation makes any save still pending from an earlier change give up.
  schedule_layout_save(next_layout_save_generation(), save_delay);
  nlohmann::json record = {{"rev", rev}, {"type", "workspace_updated"}};
  if (source) record["source"] = *source;
  broadcast_event(record);
}

void broadcast_workspace_updated_from(const std::optional<std::string>& source, std::chrono::milliseconds save_delay) {
  announce_workspace_updated(advance_workspace_rev(), source, save_delay);
}

void broadcast_workspace_updated(std::chrono::milliseconds save_delay) {
  broadcast_workspace_updated_from(std::nullopt, save_delay);
}

std::size_t event_clients() { return workspace_state().events.subscriber_count(); }

asio::awaitable<void> serve_event_stream(net::Upgraded connection, net::Headers headers, base::Clock& clock,
                                         EventStreamOptions options) {
  const EventStreamOptions& timing = options;
  // Subscribed before anything is sent: a change announced once the page has "connected" reaches it.
  auto subscription = workspace_state().events.subscribe(co_await asio::this_coro::executor);
  auto started = co_await net::EventStream::start(std::move(connection), headers);
  if (!started) co_return;
  net::EventStream& stream = *started;
  if (!co_await send_within(stream, kConnected, timing.write_limit)) co_return;  // gone before it began

  // At least 1 ms, since the period is a divisor below and a zero would be undefined.
  const auto period = std::max(timing.heartbeat, std::chrono::milliseconds(1));
  // Due immediately, which gives the first heartbeat without waiting a period.
  auto next_beat = clock.now();
  for (;;) {
    const auto now = clock.now();
    const bool beat_due = now >= next_beat;
    const bool record_ready = subscription->ready();
    if (beat_due && (!record_ready || heartbeat_first())) {
      if (!co_await send_within(stream, kHeartbeat, timing.write_limit)) {
        base::log("[workspace] SSE client disconnected (heartbeat)");
        break;
      }
      // Ticks missed while a send waited are skipped, not made up in a burst.
      const auto late = clock.now() - next_beat;
      // With a 15 s period and a send that ends 32 s late, 32 / 15 is 2, so the beat moves on 45 s
      // and lands 13 s ahead. It always ends up in the future and on the original rhythm.
      next_beat += period * (late / period + 1);
      continue;
    }
    if (!record_ready) {
      // No beat is due here, so next_beat still lies ahead and bounds the sleep.
      co_await subscription->wait_until(next_beat);
      continue;
    }
    auto item = subscription->take();
    if (!item) continue;
    // The lag is only logged, not sent to the page; the next pass goes on with the oldest record
    // still kept.
    if (const auto* lagged = std::get_if<EventChannel::Lagged>(&*item)) {
      base::log("[workspace] SSE client lagged, missed {} events", lagged->missed);
      continue;
    }
    const auto& record = std::get<EventChannel::Record>(*item);
    if (!co_await send_within(stream, *record, timing.write_limit)) {
      base::log("[workspace] SSE client disconnected");
      break;
    }
  }
  stream.close();
}

}  // namespace td::layout
