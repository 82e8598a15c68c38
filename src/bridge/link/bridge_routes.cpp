// The /vb routes: thin adapters over the bridge client that check their arguments, add fixed
// reasons and hints, and answer 200 JSON whatever the bridge app said.

#include <cmath>
#include <cstdint>

#include "base/tasks.h"
#include "core/bridge/bridge.h"
#include "bridge/link/bridge_link.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/request_readers.h"
#include "control/route_table.h"
#include "workspace/services/workspace_relay.h"

namespace td::bridge {

using nlohmann::json;
using control::DispatchResult;
using control::RouteCall;

namespace {

constexpr std::int64_t kDefaultApprovalSecs = 3600;
constexpr std::int64_t kVerbDefaultMs = 15'000;
constexpr std::int64_t kVerbLeastMs = 500;
constexpr std::int64_t kVerbMostMs = 600'000;

template <json (*Check)()>
boost::asio::awaitable<DispatchResult> sub_check(RouteCall&) {
  auto job = [] { return Check(); };
  co_return control::ok_json(co_await base::post_blocking("vb-check", std::move(job)));
}

boost::asio::awaitable<DispatchResult> get_health(RouteCall&) {
  auto job = [] { return health(); };
  co_return control::ok_json(co_await base::post_blocking("vb-health", std::move(job)));
}

// The body as JSON; unreadable or not JSON counts as empty.
boost::asio::awaitable<json> body_of(RouteCall& call) {
  auto body = co_await call.json_body();
  co_return body && body->is_object() ? std::move(*body) : json::object();
}

// A JSON integer from 0 up, as a signed count; none for anything else.
std::optional<std::int64_t> whole_number(const json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
  return std::nullopt;
}

std::string text_member(const json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json failure(const std::string& error) { return json{{"ok", false}, {"error", error}}; }

boost::asio::awaitable<DispatchResult> get_permissions(RouteCall&) {
  auto job = [] { return permission_state(); };
  const Reply reply = co_await base::post_blocking("vb-permissions", std::move(job));
  if (!reply) co_return control::ok_json({{"ok", false}, {"error", reply.error()}, {"mode", "unknown"}});
  const json shell = reply->is_object() && reply->contains("shell") ? (*reply)["shell"] : json();
  const auto member = [&shell](const char* key) {
    return shell.is_object() && shell.contains(key) ? shell[key] : json();
  };
  const json auto_approved = member("autoApproved");
  const json expires = member("expiresInSec");
  const bool on = auto_approved.is_boolean() && auto_approved.get<bool>();
  const bool timed = expires.is_number_integer();
  json pending = reply->is_object() && reply->contains("pending") ? (*reply)["pending"] : json::array();
  co_return control::ok_json({
      {"ok", true},
      {"mode", !on ? "ask" : timed ? "timed" : "auto"},
      {"auto_approved", on},
      {"expires_in_sec", expires.is_number() ? expires : json(nullptr)},
      {"pending", std::move(pending)},
      {"raw", *reply},
      {"_hints",
       {{"note",
         "GRANTS ARE HUMAN-ONLY: POST /vd/permissions/request pops vb's own dialog for the human to click. POST "
         "/vd/permissions/revoke is de-escalation and applies immediately."},
        {"related", {"/vb/permissions/request", "/vb/permissions/revoke"}}}},
  });
}

boost::asio::awaitable<DispatchResult> post_permissions_request(RouteCall& call) {
  const json body = co_await body_of(call);
  const json args = approval_request_args(body);
  auto job = [args] { return send_command("request_shell_approval", args); };
  const Reply reply = co_await base::post_blocking("vb-permissions-request", std::move(job));
  if (!reply) co_return control::ok_json(failure(reply.error()));
  co_return control::ok_json(
      {{"ok", true},
       {"requested", true},
       {"vb", *reply},
       {"_hints", {{"note", "vb is now showing its approval dialog. The human clicks there, Tessaren cannot grant this."}}}});
}

boost::asio::awaitable<DispatchResult> post_permissions_revoke(RouteCall&) {
  auto job = [] {
    return send_command("shell_auto_approve",
                        {{"duration_secs", 0},
                         {"reason", "The user turned off auto-approve in Tessaren's Settings > Velk Bridge."}});
  };
  const Reply reply = co_await base::post_blocking("vb-permissions-revoke", std::move(job));
  if (!reply) co_return control::ok_json(failure(reply.error()));
  co_return control::ok_json({{"ok", true}, {"revoked", true}, {"vb", *reply}});
}

boost::asio::awaitable<DispatchResult> get_settings(RouteCall&) {
  auto job = [] { return send_command("settings_get", json::object()); };
  const Reply reply = co_await base::post_blocking("vb-settings", std::move(job));
  if (!reply) co_return control::ok_json({{"ok", false}, {"error", reply.error()}, {"self_describing", false}});
  co_return control::ok_json(
      {{"ok", true},
       {"self_describing", reply->is_object() && reply->contains("schema")},
       {"data", *reply},
       {"_hints",
        {{"note",
          "Render `sections` then `schema` by `order`; write with POST /vb/settings {settings:{key:value}} sending only "
          "what changed. servers / shell_auto_approve_permanent / blocked_peers are deliberately absent and must not be "
          "added by another route."},
         {"related", {"/vb/permissions", "/vb/health"}}}}});
}

boost::asio::awaitable<DispatchResult> post_settings(RouteCall& call) {
  const json body = co_await body_of(call);
  const auto settings = body.find("settings");
  if (settings == body.end() || !settings->is_object() || settings->empty()) {
    co_return control::ok_json(failure("body must be {settings:{key:value}} with at least one key"));
  }
  const json args{{"settings", *settings}};
  auto job = [args] { return send_command("settings_set", args); };
  const Reply reply = co_await base::post_blocking("vb-settings-set", std::move(job));
  if (!reply) co_return control::ok_json(failure(reply.error()));
  co_return control::ok_json({{"ok", true}, {"data", *reply}});
}

boost::asio::awaitable<DispatchResult> post_show(RouteCall&) {
  auto job = [] { return window_show_intent(true); };
  const Reply reply = co_await base::post_blocking("vb-show", std::move(job));
  if (!reply) co_return control::ok_json(failure(reply.error()));
  co_return control::ok_json({{"ok", true}, {"vd", *reply}});
}

boost::asio::awaitable<DispatchResult> post_toast_ack(RouteCall& call) {
  const json body = co_await body_of(call);
  const std::string id = text_member(body, "id");
  if (id.empty()) co_return control::ok_json(failure("missing 'id'"));
  const std::string ack = text_member(body, "ack");
  json args{{"id", id}, {"ack", ack.empty() ? std::string("dismissed") : ack}};
  if (const auto action = body.find("action"); action != body.end() && action->is_string()) args["action"] = *action;
  auto job = [args] { return send_command("toast_ack", args); };
  const Reply reply = co_await base::post_blocking("vb-toast-ack", std::move(job));
  if (!reply) co_return control::ok_json(failure(reply.error()));
  co_return control::ok_json({{"ok", true}, {"vb", *reply}});
}

boost::asio::awaitable<DispatchResult> post_verb(RouteCall& call) {
  const json body = co_await body_of(call);
  const std::string command = text_member(body, "command");
  if (command.empty()) {
    co_return control::ok_json(
        {{"ok", false},
         {"error", "missing 'command'"},
         {"_hints", {{"example", {{"command", "caption"}, {"args", {{"text", "Hello"}, {"timeoutSec", 5}, {"reason", "demo"}}}}}}}});
  }
  const json args = body.contains("args") ? body["args"] : json::object();
  const std::chrono::milliseconds timeout = verb_timeout(body);
  auto job = [command, args, timeout] { return send_verb_timeout(command, args, timeout); };
  const Reply reply = co_await base::post_blocking("vb-verb", std::move(job));
  if (!reply) {
    co_return control::ok_json({{"ok", false},
                                {"command", command},
                                {"error", reply.error()},
                                {"_hints",
                                 {{"note", "vb did not answer: not running, or the verb is unknown. GET /vb/health first."},
                                  {"related", {"/vb/health"}}}}});
  }
  co_return control::ok_json(
      {{"ok", true},
       {"command", command},
       {"reply", *reply},
       {"_hints",
        {{"note",
          "reply is vb's own answer verbatim (its _hint explains a refusal). GET http://127.0.0.1:24680/verbs lists every "
          "verb on this desktop."},
         {"related", {"/vb/health", "/workspaces/demo"}}}}});
}

}  // namespace

std::chrono::milliseconds verb_timeout(const json& body) {
  const auto asked = body.is_object() ? whole_number(body, "timeoutMs") : std::nullopt;
  return std::chrono::milliseconds(asked ? std::clamp(*asked, kVerbLeastMs, kVerbMostMs) : kVerbDefaultMs);
}

json approval_request_args(const json& body) {
  const auto permanent = body.is_object() ? body.find("permanent") : body.end();
  if (permanent != body.end() && permanent->is_boolean() && permanent->get<bool>()) {
    return {{"permanent", true}, {"reason", "The user asked for Auto mode in Tessaren's Settings > Velk Bridge."}};
  }
  const std::int64_t secs =
      control::readers::whole_number(control::readers::member(body, "duration_secs")).value_or(kDefaultApprovalSecs);
  const long long hours = std::llround(static_cast<double>(secs) / 3600.0);
  return {{"duration_secs", secs},
          {"reason", "The user asked for a " + std::to_string(hours) + "-hour approval in Tessaren's Settings > Velk Bridge."}};
}

void install_bridge_routes() {
  namespace keys = control::keys;
  control::install_route_handlers({
      {keys::kGetVbHealth, &get_health},
      {keys::kGetVbProcess, &sub_check<check_process>},
      {keys::kGetVbDirectApi, &sub_check<check_direct_api>},
      {keys::kGetVbDiscoveryFile, &sub_check<check_discovery_file>},
      {keys::kGetVbEmbedded, &sub_check<check_embedded>},
      {keys::kGetVbLivenessBeacon, &sub_check<check_liveness_beacon>},
      {keys::kGetVbRelay, &sub_check<workspace::check_relay>},
      {keys::kGetVbWorkspaceDirect, &sub_check<check_workspace_direct>},
      {keys::kGetVbPermissions, &get_permissions},
      {keys::kPostVbPermissionsRequest, &post_permissions_request},
      {keys::kPostVbPermissionsRevoke, &post_permissions_revoke},
      {keys::kGetVbSettings, &get_settings},
      {keys::kPostVbSettings, &post_settings},
      {keys::kPostVbShow, &post_show},
      {keys::kPostVbToastAck, &post_toast_ack},
      {keys::kPostVbVerb, &post_verb},
  });
}

}  // namespace td::bridge
