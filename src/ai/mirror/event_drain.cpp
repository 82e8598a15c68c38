#include "ai/mirror/event_drain.h"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ai/activation.h"
#include "ai/mirror/dom_intake.h"
#include "ai/mirror/scripts.h"
#include "ai/pages/chat_contexts.h"
#include "ai/pages/devtools.h"
#include "ai/pages/target_watcher.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "webview/eval/cdp_gate.h"
#include "webview/eval/context_eval.h"

namespace td::ai {

namespace {

using nlohmann::json;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The editor's pages and chat web views; the shell page, tool windows and other targets never
// get the binding.
bool binding_target(const DevtoolsTarget& target, const base::PortConfig& ports) {
  if (target.type != "page" && target.type != "webview" && target.type != "iframe") return false;
  if (!target.socket) return false;
  return contains(target.url, fmt::format("localhost:{}", ports.code_server)) || contains(target.url, "vscode-webview");
}

// A binding call of `__tdAiPush`: its payload, the event's JSON text.
std::optional<std::string> pushed_payload(const json& message) {
  if (!message.is_object() || message.value("method", json()) != json("Runtime.bindingCalled")) return std::nullopt;
  const auto name = devtools_member(message, {"params", "name"});
  const auto payload = devtools_member(message, {"params", "payload"});
  if (!name || *name != json("__tdAiPush") || !payload || !payload->is_string()) return std::nullopt;
  return payload->get<std::string>();
}

}  // namespace


std::string_view event_queue_script() { return event_queue_script_source(); }

boost::asio::awaitable<std::size_t> ai_threads_drain_poll(const webview::FrameBus& frames, DomIntake& intake) {
  const auto answers =
      co_await webview::cdp_eval_collect_all(frames, webview::GateContext{}, std::string(event_queue_script()));
  const std::uint16_t code_server = frames.current_ports().code_server;
  std::size_t handed = 0;
  for (const auto& answer : answers) {
    // By the parsed origin: a page elsewhere whose address merely names the editor's port could
    // otherwise feed the thread tree events of its own making.
    // And only while the editor's port is this process's (the editor's front holds it).
    if (answer.value.empty() || !is_held_editor_origin(answer.origin, code_server)) continue;
    json events = json::parse(answer.value, nullptr, false);
    if (!events.is_array()) continue;
    for (auto& event : events) {
      intake.ingest(std::move(event));
      ++handed;
    }
  }
  co_return handed;
}

EventDrain::EventDrain(Boundaries boundaries) : EventDrain(boundaries, Options{}) {}

EventDrain::EventDrain(Boundaries boundaries, Options options)
    : clock_(boundaries.clock), intake_(boundaries.intake), frames_(std::move(boundaries.frames)), options_(options) {}

std::size_t EventDrain::binding_live() const { return binding_live_.load(); }

boost::asio::awaitable<void> EventDrain::drain() {
  co_await ai_threads_wait_activated(clock_, options_.activation_poll);
  co_await clock_.sleep_for(options_.drain_first_delay);
  for (;;) {
    while (binding_live() != 0) {
      co_await cdp_targets_notify().wait_for(options_.drain_idle_check);
    }
    co_await ai_threads_drain_poll(frames_, intake_);
    co_await clock_.sleep_for(options_.drain_poll);
  }
}

namespace {

// A connection outlives the pass that started it, so it carries its limit rather than its owner
// (the intake, like every owner of the program, lives as long as the process).
boost::asio::awaitable<void> binding_connection(std::string socket_url, std::chrono::milliseconds connect_limit,
                                                DomIntake& intake) {
  const base::PortConfig ports = base::get_runtime_ports();
  auto socket = co_await devtools_connect(std::move(socket_url), ports, connect_limit);
  if (!socket) co_return;
  std::string enable = devtools_command(1, "Runtime.enable");
  std::string add_binding = devtools_command(2, "Runtime.addBinding", json{{"name", "__tdAiPush"}});
  if (!co_await socket->send(std::move(enable))) co_return;
  if (!co_await socket->send(std::move(add_binding))) co_return;
  for (;;) {
    auto frame = co_await socket->next(std::chrono::hours(1));
    if (frame.kind == net::TimedWebSocket::Kind::ended) co_return;
    if (frame.kind != net::TimedWebSocket::Kind::text) continue;
    const auto payload = pushed_payload(json::parse(frame.data, nullptr, false));
    if (!payload) continue;
    json event = json::parse(*payload, nullptr, false);
    if (event.is_discarded()) continue;
    intake.ingest(std::move(event));
  }
}

}  // namespace

boost::asio::awaitable<void> EventDrain::binding_conn(std::string socket_url) {
  co_await binding_connection(std::move(socket_url), options_.connect_limit, intake_);
}

boost::asio::awaitable<std::size_t> EventDrain::binding_pass(BindingConnections& connections) {
  const base::PortConfig ports = base::get_runtime_ports();
  if (const auto targets = co_await devtools_target_list(ports)) {
    for (const auto& target : *targets) {
      if (!binding_target(target, ports)) continue;
      const std::string& url = *target.socket;
      if (const auto it = connections.find(url); it != connections.end() && it->second->load()) continue;
      auto running = std::make_shared<std::atomic<bool>>(true);
      connections[url] = running;
      // No captures: the coroutine outlives this lambda, so all it uses comes in as arguments.
      auto connection = [](std::string socket_url, std::chrono::milliseconds limit, DomIntake& intake,
                           std::shared_ptr<std::atomic<bool>> flag) -> boost::asio::awaitable<void> {
        try {
          co_await binding_connection(std::move(socket_url), limit, intake);
        } catch (...) {
          flag->store(false);
          throw;
        }
        flag->store(false);
      };
      base::spawn_task("ai-threads-binding-conn", connection(url, options_.connect_limit, intake_, running));
    }
  }
  std::erase_if(connections, [](const auto& entry) { return !entry.second->load(); });
  binding_live_.store(connections.size());
  co_return connections.size();
}

boost::asio::awaitable<void> EventDrain::listen() {
  co_await ai_threads_wait_activated(clock_, options_.activation_poll);
  co_await clock_.sleep_for(options_.listener_first_delay);
  ensure_cdp_target_watcher(clock_);
  BindingConnections connections;
  for (;;) {
    co_await binding_pass(connections);
    ensure_cdp_target_watcher(clock_);
    co_await cdp_targets_notify().wait_for(options_.listener_pass_wait);
    co_await clock_.sleep_for(options_.listener_settle);
  }
}

void EventDrain::spawn_drain() { base::spawn_task("ai-threads-event-drain", drain()); }

void EventDrain::spawn_listener() { base::spawn_task("ai-threads-binding-listener", listen()); }

}  // namespace td::ai
