#include "control/ui_command_bus.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/async_answer.h"
#include "base/log.h"
#include "base/tasks.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/route_keys.h"
#include "shell/app_shell.h"

namespace td::control {
namespace {

using nlohmann::json;

constexpr std::uint64_t kDefaultInvokeMs = 10000;

struct Registry {
  std::mutex mutex;
  json actions = json::array();
  std::string boot_id;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The page's one answer to one invocation. The answer may come before the invocation waits (the
// page is fast): it is kept until the wait takes it.
struct Reply {
  std::mutex mutex;
  std::optional<json> early;
  std::optional<base::Answer<json>> waiting;

  void deliver(json value) {
    std::unique_lock lock(mutex);
    if (waiting) {
      auto answer = std::move(*waiting);
      waiting.reset();
      lock.unlock();
      answer(std::move(value));
      return;
    }
    if (!early) early = std::move(value);
  }
};

struct Waiters {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Reply>> by_request;
};

Waiters& waiters() {
  static Waiters w;
  return w;
}

std::string next_ui_id() {
  static std::atomic<std::uint64_t> counter{1};
  return "ui-" + std::to_string(counter.fetch_add(1));
}

boost::asio::awaitable<json> reply_of(std::shared_ptr<Reply> reply) {
  auto start = [reply](base::Answer<json> answer) {
    std::unique_lock lock(reply->mutex);
    if (reply->early) {
      json value = std::move(*reply->early);
      reply->early.reset();
      lock.unlock();
      answer(std::move(value));
      return;
    }
    reply->waiting = std::move(answer);
  };
  co_return co_await base::await_answer<json>(start);
}

const json* member(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

boost::asio::awaitable<DispatchResult> post_sync(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const json* actions = member(*body, "actions");
  const json* boot = member(*body, "bootId");
  json stored = actions ? *actions : json::array();
  const std::size_t count = stored.is_array() ? stored.size() : 0;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.actions = std::move(stored);
    // The permission prompts mirrored for a page are given again to a fresh page by the
    // permissions subsystem, which reads this id; it is kept here until that subsystem exists.
    if (boot && boot->is_string() && !boot->get<std::string>().empty() && boot->get<std::string>() != r.boot_id) {
      r.boot_id = boot->get<std::string>();
    }
  }
  co_return ok_json({{"count", count}, {"ok", true}});
}

boost::asio::awaitable<DispatchResult> get_actions(RouteCall&) {
  json actions = ui_action_registry();
  const std::size_t count = actions.is_array() ? actions.size() : 0;
  json hints = {
      {"if_missing",
       "If the action you want is NOT in this list, that UI element simply isn't wired to the bus yet, that absence "
       "IS the signal. Register it with registerUiAction(...) in its Svelte component's onMount (2 lines), per the "
       "tessaren-ui-actions skill, and it will appear here."},
      {"note", "Empty until the TD MAIN window ('td') frontend has mounted + synced. Reflects what's currently mounted."},
      {"related", json::array({"/ui/invoke"})},
      {"schema", "Each action = {id (stable, dotted noun.verb), label, description, group(menu|dialog|panel|window|nav)}."},
      {"workflow",
       "To operate TD's own UI, ALWAYS do this first: (1) GET /ui/actions to discover the ids + descriptions, (2) POST "
       "/ui/invoke {id}. Never screen-click or guess CDP targets for TD UI."}};
  co_return ok_json({{"_hints", std::move(hints)}, {"actions", std::move(actions)}, {"count", count}, {"ok", true}});
}

boost::asio::awaitable<DispatchResult> post_invoke(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const json* id_member = member(*body, "id");
  if (!id_member || !id_member->is_string() || id_member->get<std::string>().empty()) {
    co_return ok_json({{"error", "missing 'id': GET /ui/actions to list ids"}, {"ok", false}});
  }
  const std::string id = id_member->get<std::string>();
  const json* args_member = member(*body, "args");
  const json args = args_member ? *args_member : json();
  const json* timeout_member = member(*body, "timeout_ms");
  const std::uint64_t timeout_ms =
      timeout_member && timeout_member->is_number_unsigned() ? timeout_member->get<std::uint64_t>() : kDefaultInvokeMs;
  const std::string caller(call.request.header("x-velk-caller-thread").value_or("?"));
  base::log("[ui] invoke '{}' (caller: {})", id, caller);

  const std::string request_id = next_ui_id();
  auto reply = std::make_shared<Reply>();
  {
    auto& w = waiters();
    std::lock_guard lock(w.mutex);
    w.by_request[request_id] = reply;
  }
  // A failed emission is not reported: the wait below then runs into its time-out.
  if (call.app) call.app->emit("tessaren-ui-command", {{"args", args}, {"id", id}, {"request_id", request_id}});
  std::optional<json> answer;
  try {
    answer = co_await base::within(std::chrono::milliseconds(timeout_ms), reply_of(reply));
  } catch (const std::exception&) {
    answer.reset();
  }
  {
    auto& w = waiters();
    std::lock_guard lock(w.mutex);
    w.by_request.erase(request_id);
  }
  if (!answer) {
    co_return ok_json(with_hints(
        {{"id", id}, {"ok", false}, {"pending", true}},
        "No result within timeout, the TD window may not be mounted, or the id isn't registered. GET /ui/actions to confirm.",
        {"/ui/actions"}));
  }
  const json* error = member(*answer, "error");
  const json* ok = member(*answer, "ok");
  const json* value = member(*answer, "value");
  co_return ok_json(with_hints(
      {{"error", error ? *error : json()},
       {"id", id},
       {"ok", !(ok && ok->is_boolean() && !ok->get<bool>())},
       {"value", value ? *value : json()}},
      "The frontend ran the action and reported back. ok=false+error → it threw or the id isn't registered.",
      {"/ui/actions"}));
}

boost::asio::awaitable<DispatchResult> post_result(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const json* request_id = member(*body, "request_id");
  std::shared_ptr<Reply> reply;
  if (request_id && request_id->is_string()) {
    auto& w = waiters();
    std::lock_guard lock(w.mutex);
    if (auto it = w.by_request.find(request_id->get<std::string>()); it != w.by_request.end()) {
      reply = std::move(it->second);
      w.by_request.erase(it);
    }
  }
  if (reply) reply->deliver(std::move(*body));
  co_return ok_json({{"ok", true}});
}

}  // namespace

json ui_action_registry() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.actions;
}

std::string ui_frontend_boot_id() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.boot_id;
}

void install_ui_command_bus_routes() {
  install_route_handlers({{keys::kPostUiSync, &post_sync},
                          {keys::kGetUiActions, &get_actions},
                          {keys::kPostUiInvoke, &post_invoke},
                          {keys::kPostUiResult, &post_result}});
}

}  // namespace td::control
