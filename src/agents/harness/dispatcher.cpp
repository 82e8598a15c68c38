#include "agents/harness/dispatcher.h"

#include <array>
#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "agents/harness/account_verbs.h"
#include "agents/harness/bar_facts.h"
#include "agents/harness/catalog.h"
#include "agents/harness/install.h"
#include "agents/harness/memory.h"
#include "agents/harness/request_inputs.h"
#include "agents/harness/setup_marker.h"
#include "agents/harness/signin_session.h"
#include "base/json_read.h"
#include "base/process_stores.h"

namespace td::agents::harness {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 7> kGetPaths = {"/agents/catalog", "/agents/status",  "/agents/setup-state",
                                                       "/agents/login-url", "/agents/bar",   "/agents/facts",
                                                       "/agents/changes"};
constexpr std::array<std::string_view, 10> kPostPaths = {
    "/agents/present", "/agents/setup-done",  "/agents/setup-reset", "/agents/open-panel", "/agents/login",
    "/agents/login-stop", "/agents/login-input", "/agents/apikey",   "/agents/logout",     "/agents/install"};

bool known(std::string_view method, std::string_view path) {
  if (method == "GET") return std::ranges::find(kGetPaths, path) != kGetPaths.end();
  if (method == "POST") return std::ranges::find(kPostPaths, path) != kPostPaths.end();
  return false;
}

std::string text_member(const json& body, const char* name) { return base::json_text_or(body, name, ""); }
bool has_text(const json& body, const char* name) {
  return body.is_object() && body.contains(name) && body[name].is_string();
}
bool bool_member(const json& body, const char* name) {
  return body.is_object() && body.contains(name) && body[name].is_boolean() && body[name].get<bool>();
}

// A request that lacks a member the verb needs.
Refused bad_request(std::string error) { return Refused{RefusedCode::bad_request, std::move(error)}; }

boost::asio::awaitable<VerbAnswer> get_verb(Memory& memory, const std::string& path, const std::string& machine,
                                            const std::string& query) {
  if (path == "/agents/catalog") co_return co_await catalog(memory, machine);
  if (path == "/agents/setup-state") co_return setup_state(machine);
  if (path == "/agents/bar") co_return co_await bar(memory, machine);
  if (path == "/agents/facts") co_return co_await facts(memory, machine, query.find("fresh=1") != std::string::npos);
  const auto key = query_get(query, "key");
  if (!key) co_return std::unexpected(bad_request("missing ?key="));
  if (path == "/agents/status") co_return co_await status(memory, machine, *key);
  co_return co_await login_url(memory, machine, *key);
}

boost::asio::awaitable<VerbAnswer> post_verb(Memory& memory, const SignIn& signin, const std::string& path,
                                             const std::string& machine, const json& body,
                                             const std::shared_ptr<shell::AppShell>& app) {
  if (path == "/agents/present") co_return present(app, bool_member(body, "manage"), machine);
  if (path == "/agents/setup-done") co_return setup_done(machine, body);
  if (path == "/agents/open-panel") co_return co_await open_panel(machine, text_member(body, "key"));
  if (path == "/agents/apikey") {
    if (!has_text(body, "key") || !has_text(body, "value")) {
      co_return std::unexpected(bad_request("need {key, value} (value = base64)"));
    }
    co_return co_await apikey_set(memory, machine, text_member(body, "key"), text_member(body, "value"));
  }
  if (path == "/agents/logout") {
    if (!has_text(body, "key")) co_return std::unexpected(bad_request("missing 'key'"));
    co_return co_await logout(memory, machine, text_member(body, "key"));
  }
  if (path == "/agents/login-input") {
    if (!has_text(body, "key") || !has_text(body, "value")) {
      co_return std::unexpected(bad_request("need {key, value} (value = base64)"));
    }
    co_return co_await login_input(machine, text_member(body, "key"), text_member(body, "value"));
  }
  if (path == "/agents/install") co_return co_await install_verb_answer(memory, app, machine, body);
  if (!has_text(body, "key")) co_return std::unexpected(bad_request("missing 'key'"));
  if (path == "/agents/login") co_return co_await signin.login_start(app, machine, text_member(body, "key"));
  co_return co_await login_stop(machine, text_member(body, "key"));
}

}  // namespace

boost::asio::awaitable<HandlerAnswer> handle(Memory& memory, const SignIn& signin, std::string method,
                                             std::string path, std::string query, net::Request request,
                                             std::shared_ptr<shell::AppShell> app) {
  const std::string machine = req_machine(query);
  if (!known(method, path)) {
    co_return ok_json(Refused{RefusedCode::no_such_route, fmt::format("no such /agents route: {}", path)}.answer());
  }
  if (path == "/agents/changes") {
    const auto [since, wait] = base::welcome_changes::parse_query(query);
    const std::uint64_t gen = co_await base::welcome_changes::wait_past(since, wait);
    co_return ok_json({{"gen", gen}, {"ok", true}});
  }
  // The name keys files and caches: nothing is read or written for one that is not a plain name.
  if (auto refused = machine_refusal(machine)) co_return ok_json(refused->answer());
  if (method == "GET") co_return ok_json(answer_of(co_await get_verb(memory, path, machine, query)));
  json body;
  if (path != "/agents/setup-reset") {
    body = co_await read_body_json(request);
  } else {
    co_return ok_json(setup_reset(machine));
  }
  co_return ok_json(answer_of(co_await post_verb(memory, signin, path, machine, body, app)));
}

}  // namespace td::agents::harness
