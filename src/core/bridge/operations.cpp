// The named requests the rest of the program makes of the bridge app: fixed uses of the transport,
// the fall-back from a refused path to its verb, and the automated browser behind bridge_list.

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "core/bridge/bridge.h"
#include "core/bridge/wire.h"

namespace td::bridge {

using nlohmann::json;

namespace {

// Opening a browser window gets 20 seconds, against the 5 seconds of the plain path requests.
constexpr std::chrono::milliseconds kBrowserTimeout{20'000};

// The refusal arrives as a reply that succeeded in transport and carries an "errorCode", so
// callers must check the reply for an error first and then ask this.
bool refused_for_identity(const json& reply) {
  if (!reply.is_object()) return false;
  const auto code = reply.find("errorCode");
  return code != reply.end() && code->is_string() && code->get<std::string>() == "caller_identity_required";
}

}  // namespace

Reply embedded_status() { return send_command("embedded_status", json::object()); }

Reply embedded_enter(const std::string& relay_url, const std::string& relay_name, const std::string& session_token) {
  // The token leaves only in this body; it is never logged.
  auto reply = post_path_body("/embedded/enter", json{{"auto_approve", false},
                                                      {"relay_name", relay_name},
                                                      {"relay_url", relay_url},
                                                      {"session_token", session_token}});
  // Transport errors and all other answers go back as they are; only the identity refusal leads to
  // the second attempt.
  if (!reply || !refused_for_identity(*reply)) return reply;
  base::log(
      "[vd-client] /embedded/enter refused for identity (vb route bug); dispatching the embedded_enter verb with TD's "
      "caller block");
  return send_command("embedded_enter", json::object());
}

Reply embedded_release() {
  auto reply = post_path("/embedded/release");
  // The transport's error must pass through unchanged: the release at quit compares it with
  // kNotReachable to decide whether to search again.
  if (!reply || !refused_for_identity(*reply)) return reply;
  return send_command("embedded_release", json::object());
}

Reply shutdown() { return send_command("shutdown", json::object()); }

// Only a user's own request carries an intent and a panel state; otherwise the verb goes out with
// empty arguments.
Reply window_show_intent(bool user_requested) {
  return send_command("window_show",
                      user_requested ? json{{"intent", "user_requested"}, {"panel", "hidden"}} : json::object());
}

Reply permission_state() { return get_path("/permission/state"); }

Reply permission_resolve(const std::optional<std::string>& id, const std::string& decision) {
  json body{{"decision", decision}};
  // Without an id the member is left out altogether, not sent as null.
  if (id) body["id"] = *id;
  return post_path_body("/permission/resolve", std::move(body));
}

Reply request_install_approval(const std::string& reason, std::int64_t minutes) {
  return send_command("request_install_approval", json{{"maxMinutes", minutes}, {"reason", reason}});
}

Reply end_install_approval() { return send_command("end_install_approval", json::object()); }

// For callers that need only the status or nothing: an unreachable bridge and an unreadable answer
// both give nullopt, and the error text is dropped.
std::optional<json> update_status() {
  auto reply = get_path("/update/status");
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

Reply apply_update() { return post_path("/update/apply"); }

// Asks the bridge app for its list and takes the first entry named "puppeteer" that is running and
// has a usable port. An entry that fails a test is skipped and the search goes on, so a stopped
// one doesn't hide a running one after it. A reply of an unexpected shape ends in the same error
// as an empty list.
std::expected<std::uint16_t, std::string> vrix_bridge_port() {
  const auto reply = send_command("bridge_list", json::object());
  if (!reply) return std::unexpected(reply.error());
  if (reply->is_object()) {
    const auto bridges = reply->find("bridges");
    if (bridges != reply->end() && bridges->is_array()) {
      for (const json& entry : *bridges) {
        if (!entry.is_object()) continue;
        const auto name = entry.find("name");
        const auto state = entry.find("status");
        const auto port = entry.find("port");
        // Comparing JSON values with text needs no type check: a number or null is simply unequal.
        if (name == entry.end() || *name != "puppeteer" || state == entry.end() || *state != "running") continue;
        if (port == entry.end() || !port->is_number_integer()) continue;
        // An unsigned value may not fit the signed type, so it is capped at 65536 first.
        // 18446744073709551615 becomes 65536, which the range check below refuses, as it does 0
        // and -1.
        const std::int64_t value = port->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(port->get<std::uint64_t>(), 65536))
                                                              : port->get<std::int64_t>();
        if (value <= 0 || value > 65535) continue;
        return static_cast<std::uint16_t>(value);
      }
    }
  }
  return std::unexpected(std::string("puppeteer bridge not running (no port in bridge_list)"));
}

// Talks to the automated browser's own port, not to the direct API, so the port is looked up first
// on each call. The request still comes from loopback_request and is held to the same listener
// checks.
Reply vrix_open(const std::string& url, const std::string& session_id, const std::string& profile) {
  const auto port = vrix_bridge_port();
  if (!port) return std::unexpected(port.error());
  net::HttpRequest request = loopback_request("POST", *port, "/command", kBrowserTimeout);
  request.headers.add("Content-Type", "application/json");
  request.body =
      json{{"args", {{"profile", profile}, {"sessionId", session_id}, {"url", url}}}, {"command", "browser_open_window"}}
          .dump();
  auto reply = exchange_json(request);
  if (!reply) return reply;
  if (reply->is_object()) {
    const auto output = reply->find("output");
    if (output != reply->end() && output->is_string()) {
      // "output" may itself be JSON in a string and is unwrapped: an output of "{\"id\":7}"
      // returns {"id":7}, while plain text such as "done" returns {"raw_output":"done"}. A reply
      // without a text "output" is returned whole.
      const std::string text = output->get<std::string>();
      json inner = json::parse(text, nullptr, false);
      if (inner.is_discarded()) return json{{"raw_output", text}};
      return inner;
    }
  }
  return reply;
}

}  // namespace td::bridge
