#include "ai/claude/claude_cli_signin_routes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_cli_signin.h"
#include "base/log.h"
#include "base/port_config.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/oauth_proxy.h"
#include "control/request_readers.h"
#include "control/url_opener.h"
#include "webview/window/front_links.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

boost::asio::awaitable<void> open_in_browser(control::UrlOpener opener, std::string url) {
  if (co_await webview::open_url_in_front_async(url)) co_return;
  const auto opened = co_await opener.open_bg(url, "", "", false, false);
  if (!opened) base::log("[auth] could not open the Claude sign-in page: {}", opened.error());
}

// The sign-in routes are bound to the sign-in made in entry/, the proxy's route to its callback proxy.
boost::asio::awaitable<DispatchResult> post_cli_auth_start(ClaudeCliSignin& signin, RouteCall& call) {
  co_return ok_json(answer_of(co_await signin.start(call.query_has("force=1"))));
}

boost::asio::awaitable<DispatchResult> post_cli_auth_code(ClaudeCliSignin& signin, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  co_return ok_json(answer_of(co_await signin.code(std::move(*body))));
}

boost::asio::awaitable<DispatchResult> post_claude_auth(ClaudeCliSignin& signin, RouteCall&) {
  const std::optional<PkceMaterial> pkce = make_pkce();
  if (!pkce) co_return ok_json(json{{"ok", false}, {"error", "the random generator failed; try again"}});
  signin.store_pending_auth(PendingAuth{pkce->verifier, pkce->state});
  const ClaudeOAuthSettings settings = signin.oauth_settings();
  const std::string url = claude_authorize_url(settings, pkce->challenge, pkce->state);
  co_await signin.open_url(url);
  const std::uint16_t control_port = base::get_runtime_ports().control;
  co_return ok_json(json{
      {"ok", true},
      {"auth_url", url},
      {"redirect_uri", settings.redirect_uri},
      {"note", fmt::format("Opened the Claude sign-in page in the browser; a callback to this control port ({}) at "
                           "/oauth/callback is checked against the pending state.",
                           control_port)},
      {"_hints",
       {{"note",
         "PKCE browser sign-in (S256): the page asks the user to authorize Claude Code and then shows a code; the "
         "pending state is checked by GET /oauth/callback. For the workspace's Claude CLI prefer POST "
         "/claude/cli-auth/start."},
        {"related", json::array({"/claude/start-auth", "/claude/inject-creds", "/claude/status"})}}},
  });
}

boost::asio::awaitable<DispatchResult> get_oauth_callback(ClaudeCliSignin& signin, RouteCall& call) {
  co_return control::ok_html(signin.oauth_callback_page(call.query));
}

// A callback port the proxy cannot have is an error toast in the main window: the sign-in the
// user started cannot finish.
control::OAuthProxy::Refusal refusal_toast(const control::SharedApp& app) {
  return [app](const std::string& message) {
    if (app) app->emit("td-toast", json{{"type", "error"}, {"message", message}});
  };
}

boost::asio::awaitable<DispatchResult> post_start_oauth_proxy(const control::OAuthProxy& proxy, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  if (const auto port = control::requested_proxy_port(*body)) {
    co_return ok_json(proxy.start(*port, refusal_toast(call.app)));
  }
  std::string url;
  if (body->is_object()) {
    if (const json* value = control::readers::member(*body, "url"); value != nullptr && value->is_string()) {
      url = value->get<std::string>();
    }
  }
  if (url.empty()) co_return ok_json(json{{"error", "Provide 'port' (number) or 'url' (OAuth URL containing redirect_uri)"}});
  if (const auto port = control::port_of_oauth_url(url)) {
    co_return ok_json(proxy.start(*port, refusal_toast(call.app)));
  }
  co_return ok_json(json{{"error", "Could not extract port from URL"}});
}

}  // namespace

ClaudeCliSignin::Boundaries claude_cli_signin_boundaries(base::Clock& clock, const control::UrlOpener& opener,
                                                         workspace::ManagementRunner& runner) {
  return {.exec = CliSigninExec{.velk_with_stdin =
                                    [&runner](const std::string& command, const std::string& input,
                                              std::chrono::milliseconds limit) {
                                      return velk_with_stdin_in_workspace(runner, command, input, limit);
                                    }},
          .open_url = [opener](std::string url) { return open_in_browser(opener, std::move(url)); },
          .clock = clock};
}

void install_claude_cli_signin_routes(ClaudeCliSignin& signin, const control::OAuthProxy& proxy) {
  control::install_route_handlers({
      {control::keys::kPostClaudeCliAuthStart, control::bind_route(&post_cli_auth_start, signin)},
      {control::keys::kPostClaudeCliAuthCode, control::bind_route(&post_cli_auth_code, signin)},
      {control::keys::kPostClaudeAuth, control::bind_route(&post_claude_auth, signin)},
      {control::keys::kGetOauthCallback, control::bind_route(&get_oauth_callback, signin)},
      {control::keys::kPostStartOauthProxy, control::bind_route(&post_start_oauth_proxy, proxy)},
  });
}

}  // namespace td::ai
