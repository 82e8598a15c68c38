#include "control/ui_command_bus.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/permission_mirror.h"
#include "base/log.h"
#include "base/tasks.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/reply_waiters.h"
#include "control/request_readers.h"
#include "control/route_keys.h"
#include "shell/app_shell.h"

namespace td::control {
namespace {

using nlohmann::json;

constexpr std::uint64_t kDefaultInvokeMs = 10000;

// The action list and the page's boot id, each under a lock of its own.
struct Registry {
  std::mutex mutex;
  json actions;  // null until the page first publishes
  std::mutex boot_mutex;
  std::string boot_id;
};

Registry& registry() {
  // The program has one UI bus, so one registry of its pages.
  static Registry r;
  return r;
}

ReplyWaiters& waiters() {
  // The program has one UI bus, so one table of replies waited for.
  static ReplyWaiters w;
  return w;
}

std::string next_ui_id() {
  // UI command ids must be unique across the whole process.
  static std::atomic<std::uint64_t> counter{1};
  return "ui-" + std::to_string(counter.fetch_add(1));
}

const json* member(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

constexpr const char* kToastNote =
    "Toast emitted to the TD UI (toastStore). type: info|success|warning|error; duration ms (0 = persistent until "
    "dismissed); groupId+detail to coalesce related toasts.";

std::string text_or(const json* value, std::string fallback) {
  return value && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

}  // namespace

std::optional<json> toast_payload(const json& body) {
  auto message = readers::trimmed(body.is_object() && body.contains("message") && body["message"].is_string()
                                      ? std::optional<std::string_view>(body["message"].get_ref<const std::string&>())
                                      : std::nullopt);
  if (!message || message->empty()) return std::nullopt;
  std::string type = text_or(member(body, "type"), "info");
  if (type != "success" && type != "warning" && type != "error") type = "info";
  const json* duration = member(body, "duration");
  const json* group = member(body, "groupId");
  const json* detail = member(body, "detail");
  const json* origin = member(body, "originIdentity");
  return json{{"detail", detail && detail->is_string() ? *detail : json()},
              {"duration", duration && duration->is_number_unsigned() ? duration->get<std::uint64_t>() : 5000},
              {"groupId", group && group->is_string() ? *group : json()},
              {"message", *message},
              {"originIdentity", origin ? *origin : json()},
              {"type", type},
              {"vbId", text_or(member(body, "id"), "")}};
}

namespace {

boost::asio::awaitable<DispatchResult> post_toast(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  auto payload = toast_payload(*body);
  if (!payload) co_return json_status(400, {{"error", "missing 'message'"}, {"ok", false}});
  if (call.app) call.app->emit("td-toast", *payload);
  base::log("[control] /ui/toast [{}] {}", (*payload)["type"].get<std::string>(), (*payload)["message"].get<std::string>());
  co_return ok_json({{"_hints", {{"note", kToastNote}}}, {"ok", true}, {"shown", true}});
}

boost::asio::awaitable<DispatchResult> post_toast_ack(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const std::string id = text_or(member(*body, "id"), "");
  if (id.empty()) co_return ok_json({{"error", "missing 'id'"}, {"ok", false}});
  if (call.app) {
    call.app->emit("td-toast-ack", {{"ack", text_or(member(*body, "ack"), "clicked")},
                                    {"ackedOn", text_or(member(*body, "ackedOn"), "")},
                                    {"action", text_or(member(*body, "action"), "")},
                                    {"id", id},
                                    {"origin", text_or(member(*body, "origin"), "")}});
  }
  auto raw = [&](const char* key) {
    const json* value = member(*body, key);
    return value ? value->dump(-1, ' ', false, json::error_handler_t::replace) : std::string("null");
  };
  base::log("[control] /ui/toast-ack {} {} on {}", raw("id"), raw("ack"), raw("ackedOn"));
  co_return ok_json({{"acked", true}, {"ok", true}});
}

boost::asio::awaitable<DispatchResult> post_sync(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const json* actions = member(*body, "actions");
  json stored = actions ? *actions : json::array();
  const std::size_t count = stored.is_array() ? stored.size() : 0;
  bool fresh_page = false;
  {
    auto& r = registry();
    {
      std::lock_guard lock(r.mutex);
      r.actions = std::move(stored);
    }
    std::lock_guard lock(r.boot_mutex);
    fresh_page = readers::take_new_boot_id(r.boot_id, member(*body, "bootId"));
  }
  // A page loaded after a permission prompt was raised has never seen it.
  if (fresh_page) {
    const auto requests = base::permission_mirror_requests();
    if (call.app) {
      for (const json& request : requests) call.app->emit("permission-request", request);
    }
    base::log("[permission] re-emitted {} pending mirror(s) to fresh frontend (bootId changed)", requests.size());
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
  const std::string caller = readers::header_text(call.request.header("x-velk-caller-thread")).value_or("?");
  base::log("[ui] invoke '{}' (caller: {})", id, caller);

  const std::string request_id = next_ui_id();
  auto ticket = waiters().open(request_id);
  // A failed emission is not reported: the wait below then runs into its time-out.
  if (call.app) call.app->emit("tessaren-ui-command", {{"args", args}, {"id", id}, {"request_id", request_id}});
  std::optional<json> answer = co_await waiters().wait(std::move(ticket), std::chrono::milliseconds(timeout_ms));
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
  if (request_id && request_id->is_string()) waiters().deliver(request_id->get<std::string>(), std::move(*body));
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
  std::lock_guard lock(r.boot_mutex);
  return r.boot_id;
}

void install_ui_command_bus_routes() {
  install_route_handlers({{keys::kPostUiSync, &post_sync},
                          {keys::kGetUiActions, &get_actions},
                          {keys::kPostUiInvoke, &post_invoke},
                          {keys::kPostUiResult, &post_result},
                          {keys::kPostUiToast, &post_toast},
                          {keys::kPostUiToastAck, &post_toast_ack}});
}

}  // namespace td::control
