#include "cloud/session_routes.h"

#include <openssl/rand.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/debug_form.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cloud/auth_proxy.h"
#include "cloud/cloud_service.h"
#include "cloud/json_text.h"
#include "cloud/session_files.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/route_keys.h"
#include "net/http_client.h"
#include "net/origins.h"
#include "net/request_guard.h"
#include "shell/app_shell.h"

// The session token is the user's key to the cloud service: it goes only to this program's own
// callers (programs, which send no Origin, and the shell's pages) and to the cloud API itself.

namespace td::cloud {

namespace {

using control::DispatchResult;
using control::RouteCall;
using nlohmann::json;

constexpr std::string_view kAvatarUserAgent = "Mozilla/5.0 TessarenDesktop";
// One attempt of the avatar upload (per form field name).
constexpr std::chrono::milliseconds kAvatarAttempt{45'000};
// The proxy and the avatar reset.
constexpr std::chrono::milliseconds kRequestLimit{60'000};

// The front door lets the editor's and the proxied workspace pages through; a page there could
// read the session out of these two routes, so only a program or the shell's own page may.
std::optional<net::Response> refuse_foreign_origin(const RouteCall& call, std::string_view reason) {
  const auto origin = call.request.header("origin");
  if (!origin || net::is_shell_page_origin(*origin)) return std::nullopt;
  return net::forbidden_control(reason);
}

boost::asio::awaitable<json> await_json_body(RouteCall& call) {
  auto read = co_await call.json_body();
  co_return read && read->is_object() ? std::move(*read) : json::object();
}

void emit_user_refresh(const control::SharedApp& app, std::string_view reason) {
  if (app) app->emit("td-user-refresh", {{"reason", reason}});
}

net::HttpRequest cloud_request(const std::string& url, std::string method, std::string_view user_agent,
                               std::chrono::milliseconds limit) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = url;
  request.user_agent = std::string(user_agent);
  request.protocols = cloud_settings().allow_loopback_http ? "http,https" : "https";
  request.timeout = limit;
  return request;
}

boost::asio::awaitable<DispatchResult> get_cloud_bus(RouteCall&) {
  auto url = bus_url();
  if (!url) co_return control::ok_json({{"ok", false}, {"error", url.error()}});
  co_return control::ok_json({{"ok", true}, {"bus_url", *url}});
}

boost::asio::awaitable<DispatchResult> get_cloud_workcell(RouteCall&) {
  auto url = workcell_url();
  if (!url) co_return control::ok_json({{"ok", false}, {"error", url.error()}});
  co_return control::ok_json({{"ok", true}, {"workcell_url", *url}});
}

boost::asio::awaitable<DispatchResult> get_auth_token(RouteCall& call) {
  if (auto refused = refuse_foreign_origin(call, "auth-token refused: cross-origin request")) co_return *refused;
  auto read = [] { return read_session_token(); };
  const std::optional<std::string> token = co_await base::post_blocking("auth-token", read);
  if (token) co_return control::ok_text(*token);
  co_return control::ok_json(
      {{"_hints",
        {{"note",
          "Raw session token for the Velk Ferrin API. Token is stored in tessaren-session.txt. Used by /auth/proxy to "
          "authenticate requests."},
         {"related", {"/auth/proxy", "/claude/auth-check", "/health"}}}},
       {"error", "no session token"}});
}

json proxy(const json& body, std::chrono::milliseconds limit) {
  std::string path = json_text(body, "path", "/user");
  if (!path.starts_with("/")) path.insert(path.begin(), '/');
  const std::string method = cloud_wire_method(json_text(body, "method", "GET"));
  const auto base = api_base();
  if (!base) return {{"error", "Proxy request failed: " + base.error()}, {"ok", false}};

  net::HttpRequest request = cloud_request(*base + path, method, kUserAgent, limit);
  if (const auto token = read_session_token()) request.headers.add("Cookie", "session_token=" + *token);
  if (const auto it = body.find("body"); it != body.end()) {
    request.headers.add("Content-Type", "application/json");
    request.body = it->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  const auto answer = net::exchange(request);
  if (!answer) return {{"error", "Proxy request failed: " + answer.error().text()}, {"ok", false}};

  for (const auto& field : answer->headers) {
    if (!base::iequals(field.name, "set-cookie")) continue;
    const auto token = session_cookie_token(field.value);
    if (token && write_token(session_file_path(), *token)) {
      base::log("[auth] Session token saved to {}", base::debug_form(session_file_path()));
    }
  }
  json data = json::parse(answer->body, nullptr, false);
  if (data.is_discarded()) data = nullptr;
  return {{"_hints",
           {{"note",
             "Proxies requests to the Velk Ferrin API and attaches the saved session token automatically. Supports GET, "
             "POST, PUT, PATCH and DELETE through the `method` field."},
            {"related", {"/claude-auth", "/auth/proxy", "/open-url"}}}},
          {"data", data},
          {"ok", answer->status >= 200 && answer->status <= 299},
          {"status", answer->status}};
}

boost::asio::awaitable<DispatchResult> auth_proxy_route(RouteCall& call) {
  if (auto refused = refuse_foreign_origin(call, "auth proxy refused: cross-origin request")) co_return *refused;
  const json body = co_await await_json_body(call);
  const auto limit = kRequestLimit;
  auto run = [body, limit] { return proxy(body, limit); };
  co_return control::ok_json(co_await base::post_blocking("auth-proxy", run));
}

std::string multipart_boundary() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "td-avatar-boundary";
  return "td-avatar-" + base::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// The file name inside the form part's header: no quote or line break can end the header early.
std::string form_file_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '"' || c == '\\' || c == '\r' || c == '\n') continue;
    out.push_back(c);
  }
  return out;
}

struct Attempt {
  long status = 0;
  std::string text;
};

json upload_avatar(const std::string& filename, const std::string& bytes, const std::string& token,
                   std::chrono::milliseconds limit, const control::SharedApp& app) {
  const auto base = api_base();
  Attempt last{0, base ? std::string() : base.error()};
  if (base) {
    for (const std::string field : {"avatar", "file"}) {
      const std::string boundary = multipart_boundary();
      net::HttpRequest request = cloud_request(*base + "/user/avatar", "POST", kAvatarUserAgent, limit);
      request.headers.add("Cookie", "session_token=" + token);
      request.headers.add("Content-Type", "multipart/form-data; boundary=" + boundary);
      request.body = fmt::format(
          "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\nContent-Type: "
          "application/octet-stream\r\n\r\n{}\r\n--{}--\r\n",
          boundary, field, form_file_name(filename), bytes, boundary);
      const auto answer = net::exchange(request);
      if (!answer) {
        last = {0, answer.error().text()};
        continue;
      }
      if (answer->status >= 200 && answer->status <= 299) {
        base::log("[avatar] uploaded via field '{}' ({} bytes) → {}", field, bytes.size(), answer->status);
        emit_user_refresh(app, "avatar-upload");
        return {{"field", field}, {"ok", true}, {"status", answer->status}};
      }
      last = {answer->status, std::string(base::utf8_prefix(base::utf8_lossy(answer->body), 200))};
    }
  }
  base::log("[avatar] upload FAILED: status={} body={}", last.status, last.text);
  return {{"error", last.text}, {"ok", false}, {"status", last.status}};
}

boost::asio::awaitable<DispatchResult> post_user_avatar(RouteCall& call) {
  const json body = co_await await_json_body(call);
  const std::string filename = json_text(body, "filename", "avatar.png");
  const auto data = body.find("data");
  std::optional<std::string> bytes;
  if (data != body.end() && data->is_string()) {
    if (auto decoded = base::base64_decode(data->get<std::string>()); decoded && !decoded->empty()) bytes = *decoded;
  }
  if (!bytes) co_return control::ok_json({{"error", "body needs {filename, data:<base64 image>}"}, {"ok", false}});
  auto read = [] { return read_session_token(); };
  const std::optional<std::string> token = co_await base::post_blocking("avatar-token", read);
  if (!token) co_return control::ok_json({{"error", "not signed in to Velk (no session token)"}, {"ok", false}});
  const auto limit = kAvatarAttempt;
  auto run = [filename, bytes = std::move(*bytes), token = *token, limit, app = call.app] {
    return upload_avatar(filename, bytes, token, limit, app);
  };
  co_return control::ok_json(co_await base::post_blocking("avatar-upload", run));
}

boost::asio::awaitable<DispatchResult> delete_user_avatar(RouteCall& call) {
  const auto limit = kRequestLimit;
  auto run = [limit] {
    const auto base = api_base();
    if (!base) return false;
    net::HttpRequest request = cloud_request(*base + "/user/avatar", "DELETE", kAvatarUserAgent, limit);
    request.headers.add("Cookie", "session_token=" + read_session_token().value_or(""));
    const auto answer = net::exchange(request);
    return answer && answer->status >= 200 && answer->status <= 299;
  };
  const bool ok = co_await base::post_blocking("avatar-delete", run);
  if (ok) emit_user_refresh(call.app, "avatar-delete");
  co_return control::ok_json({{"ok", ok}});
}

boost::asio::awaitable<DispatchResult> post_user_refresh(RouteCall& call) {
  emit_user_refresh(call.app, "external");
  co_return control::ok_json(
      {{"_hints",
        {{"note",
          "TD re-reads GET /user and repaints the avatar + Identity Card. Call this right after `velk-cli ferrin user "
          "avatar-upload` (or any profile change) so TD isn't stale."},
         {"related", {"/user/avatar"}}}},
       {"ok", true}});
}

}  // namespace


void install_session_routes() {
  control::install_route_handlers({{control::keys::kGetAuthToken, &get_auth_token},
                                   {control::keys::kGetCloudBus, &get_cloud_bus},
                                   {control::keys::kGetCloudWorkcell, &get_cloud_workcell},
                                   {control::keys::kGetAuthProxy, &auth_proxy_route},
                                   {control::keys::kPostAuthProxy, &auth_proxy_route},
                                   {control::keys::kPostUserAvatar, &post_user_avatar},
                                   {control::keys::kDeleteUserAvatar, &delete_user_avatar},
                                   {control::keys::kPostUserRefresh, &post_user_refresh}});
}

}  // namespace td::cloud
