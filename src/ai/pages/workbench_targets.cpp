/*
 * Finds which DevTools target should take key input or run a script for the workbench, and
 * evaluates scripts in the shell page. Each operation fetches the target list anew and keeps
 * nothing between calls. The two workbench lookups prefer a target whose address matches the
 * workbench pattern and fall back to the shell page. The forms ending in _unlocked do the work
 * without taking the gate, and their namesakes run them inside with_cdp_gate, so code that already
 * holds the gate calls the unlocked form.
 */
#include "ai/pages/workbench_targets.h"

#include "ai/pages/devtools.h"
#include "base/port_config.h"

#include <limits>

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// None of these operations bounds its connection; this only keeps a stuck endpoint from
// holding an operation for ever.
constexpr std::chrono::milliseconds kConnectLimit = 10s;

// The context id of "/params/context" when it is a signed 64-bit integer.
std::optional<std::int64_t> context_id(const json& context) {
  // The JSON parser stores every non-negative integer as unsigned, so that case is checked first.
  // A value above the signed maximum, such as 9223372036854775808, gives none, because the cast
  // would turn it negative. A fraction or a text gives none as well.
  auto it = context.find("id");
  if (it == context.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> ai_threads_input_socket(base::PortConfig ports) {
  const auto targets = co_await devtools_target_list(ports);
  if (!targets) co_return std::nullopt;
  if (const auto* workbench = devtools_first_target(*targets, "page", workbench_address_pattern(ports));
      workbench && workbench->socket) {
    co_return workbench->socket;
  }
  const auto* shell = devtools_shell_page(*targets);
  if (!shell || !shell->socket) co_return std::nullopt;
  co_return shell->socket;
}

boost::asio::awaitable<std::optional<WorkbenchContext>> ai_threads_workbench_ctx_unlocked(const base::Clock& clock,
                                                                                          base::PortConfig ports) {
  const auto targets = co_await devtools_target_list(ports);
  if (!targets) co_return std::nullopt;
  // With a target of its own the workbench needs no context id, so this path answers from the list
  // alone and opens no connection.
  if (const auto* workbench = devtools_first_target(*targets, "", workbench_address_pattern(ports));
      workbench && workbench->socket) {
    co_return WorkbenchContext{*workbench->socket, std::nullopt};
  }
  const auto* shell = devtools_shell_page(*targets);
  if (!shell || !shell->socket) co_return std::nullopt;
  auto socket = co_await devtools_connect(*shell->socket, ports, kConnectLimit);
  if (!socket) co_return std::nullopt;
  // Enabling the Runtime domain makes the page announce the contexts that already exist as well as
  // new ones, so an editor frame loaded long ago is still found.
  if (!co_await socket->send(devtools_command(1, "Runtime.enable"))) co_return std::nullopt;
  const std::string origin = workbench_origin_pattern(ports);
  // The 2.5 s start only after the connection is up and the command is sent, so a slow connect
  // does not use them up.
  const auto deadline = clock.now() + 2500ms;
  std::optional<std::int64_t> id;
  while (clock.now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
    // One wait lasts 400 ms at most, and less near the deadline: with 200 ms left it is 201 ms.
    // The cast rounds down, so the added millisecond keeps the wait above zero when less than a
    // whole one remains.
    auto event = co_await socket->next(std::min<std::chrono::milliseconds>(400ms, left + 1ms));
    if (event.kind == net::TimedWebSocket::Kind::ended) {
      // Nothing more can come; the wait would only run out.
      break;
    }
    if (event.kind != net::TimedWebSocket::Kind::text) continue;
    // Exceptions are off here, so malformed text becomes a discarded value and does not throw out
    // of the loop.
    const json message = json::parse(event.data, nullptr, false);
    if (devtools_member(message, {"method"}) != json("Runtime.executionContextCreated")) continue;
    const json context = devtools_member(message, {"params", "context"}).value_or(json());
    if (!context.is_object() || !context.contains("origin") || !context["origin"].is_string()) continue;
    // The frame is recognised by its origin containing the workbench pattern. The first such
    // context ends the wait, and if its id cannot be read the lookup gives none.
    if (context["origin"].get<std::string>().find(origin) == std::string::npos) continue;
    id = context_id(context);
    break;
  }
  // The caller receives the shell page's socket address and not this connection, so it is closed
  // whether or not a context was found.
  co_await socket->close();
  if (!id) co_return std::nullopt;
  co_return WorkbenchContext{*shell->socket, id};
}

boost::asio::awaitable<std::optional<WorkbenchContext>> ai_threads_workbench_ctx(const base::Clock& clock,
                                                                                 base::PortConfig ports,
                                                                                 webview::GateContext gate) {
  // `clock` is captured by reference and must outlive the returned awaitable. `ports` is copied
  // into the inner coroutine's own parameter.
  return webview::with_cdp_gate(gate, [&clock, ports = std::move(ports)](webview::GateContext) {
    return ai_threads_workbench_ctx_unlocked(clock, ports);
  });
}

boost::asio::awaitable<std::optional<std::string>> ai_threads_shell_eval_unlocked(base::PortConfig ports,
                                                                                  std::string script) {
  const auto targets = co_await devtools_target_list(ports);
  if (!targets) co_return std::nullopt;
  const auto* shell = devtools_shell_page(*targets);
  if (!shell || !shell->socket) co_return std::nullopt;
  auto socket = co_await devtools_connect(*shell->socket, ports, kConnectLimit);
  if (!socket) co_return std::nullopt;
  // Asking for the result by value brings the string itself back in the reply; otherwise an object
  // would come back as a handle into the page.
  const json params{{"expression", script}, {"returnByValue", true}};
  if (!co_await socket->send(devtools_command(1, "Runtime.evaluate", params))) co_return std::nullopt;
  const auto reply = co_await devtools_counted_reply(*socket, 1, 10, 900ms);
  if (!reply) co_return std::nullopt;
  // The outer "result" belongs to the protocol reply and the inner one describes the script's
  // value. A script that yields a number, an object or undefined gives none.
  const auto value = devtools_member(*reply, {"result", "result", "value"});
  if (!value || !value->is_string()) co_return std::nullopt;
  co_return value->get<std::string>();
}

boost::asio::awaitable<std::optional<std::string>> ai_threads_shell_eval(base::PortConfig ports, webview::GateContext gate,
                                                                         std::string script) {
  // The captures are moved into the coroutine's parameters, which then own them while it is
  // suspended. The lambda is therefore good for one call only.
  return webview::with_cdp_gate(gate, [ports = std::move(ports), script = std::move(script)](webview::GateContext) mutable {
    return ai_threads_shell_eval_unlocked(std::move(ports), std::move(script));
  });
}

}  // namespace td::ai
