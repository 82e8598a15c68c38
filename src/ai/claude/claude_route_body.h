#pragma once

// What the /claude routes share: the readers of a request body for the routes that type into a
// compose box (input that does not fit reads as absent, and the route applies its default), and
// the form of a route that answers one operation's result with its hints, with or without a body.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "control/answers.h"
#include "control/route_table.h"
#include "core/ai/refusal.h"

namespace td::ai {

// The pause between typed characters when the body names none.
inline constexpr std::uint64_t kClaudeTypingDelayMs = 50;

// `text` when the body has it (a bad `text` is not replaced by `message`), else `message`; either
// only as a non-empty string.
inline std::optional<std::string> claude_text_or_message(const nlohmann::json& body) {
  if (base::json_member(body, "text")) return base::json_nonempty_text(body, "text");
  return base::json_nonempty_text(body, "message");
}

// `context_index`, or `contextIndex` only when `context_index` is absent: a whole number.
inline std::optional<std::int64_t> claude_context_index(const nlohmann::json& body) {
  const nlohmann::json* value = base::json_member(body, "context_index");
  if (!value) value = base::json_member(body, "contextIndex");
  if (!value) return std::nullopt;
  return base::json_signed_value(*value);
}

// The hints a route's answer carries: what it did and the routes to go on with.
struct ClaudeRouteHints {
  std::string_view note;
  std::initializer_list<std::string_view> related;
};

// A route that takes no body and answers the operation's result with `hints`.
template <boost::asio::awaitable<nlohmann::json> (*Operation)(), const ClaudeRouteHints& hints>
boost::asio::awaitable<control::DispatchResult> claude_hinted_route(control::RouteCall&) {
  co_return control::ok_json(control::with_hints(co_await Operation(), hints.note, hints.related));
}

// The same route for an operation that refuses as a value: the refusal is the answer the hints go on.
template <boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> (*Operation)(), const ClaudeRouteHints& hints>
boost::asio::awaitable<control::DispatchResult> claude_hinted_refusal_route(control::RouteCall&) {
  co_return control::ok_json(control::with_hints(answer_of(co_await Operation()), hints.note, hints.related));
}

// The same route for an operation of an owner, to be bound to that owner (control::bind_route).
template <class Owner, boost::asio::awaitable<nlohmann::json> (*Operation)(Owner&), const ClaudeRouteHints& hints>
boost::asio::awaitable<control::DispatchResult> claude_hinted_owner_route(Owner& owner, control::RouteCall&) {
  co_return control::ok_json(control::with_hints(co_await Operation(owner), hints.note, hints.related));
}

// The same for an owner's operation that refuses as a value.
template <class Owner, boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> (*Operation)(Owner&),
          const ClaudeRouteHints& hints>
boost::asio::awaitable<control::DispatchResult> claude_hinted_owner_refusal_route(Owner& owner, control::RouteCall&) {
  co_return control::ok_json(control::with_hints(answer_of(co_await Operation(owner)), hints.note, hints.related));
}

// A route that hands its JSON body to the operation. A refusal of the body goes back as it is:
// hints on it would point a caller who sent the wrong body on to the next routes.
template <boost::asio::awaitable<std::expected<nlohmann::json, nlohmann::json>> (*Operation)(const nlohmann::json&),
          const ClaudeRouteHints& hints>
boost::asio::awaitable<control::DispatchResult> claude_hinted_body_route(control::RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  auto answer = co_await Operation(*body);
  if (!answer) co_return control::ok_json(answer.error());
  co_return control::ok_json(control::with_hints(std::move(*answer), hints.note, hints.related));
}

// The same route for an operation of an owner, to be bound to that owner (control::bind_route).
template <class Owner,
          boost::asio::awaitable<std::expected<nlohmann::json, nlohmann::json>> (*Operation)(Owner&, const nlohmann::json&),
          const ClaudeRouteHints& hints>
boost::asio::awaitable<control::DispatchResult> claude_hinted_owner_body_route(Owner& owner, control::RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  auto answer = co_await Operation(owner, *body);
  if (!answer) co_return control::ok_json(answer.error());
  co_return control::ok_json(control::with_hints(std::move(*answer), hints.note, hints.related));
}

}  // namespace td::ai
