#include "control/answers.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/test_switches.h"
#include "net/origins.h"

namespace td::control {
namespace {

net::Response json_response(unsigned status, std::string body) {
  return net::Response::json_text(status, std::move(body));
}

}  // namespace

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

net::Response ok_json(const nlohmann::json& value) { return json_response(200, json_text(value)); }

net::Response ok_json_raw(std::string json) { return json_response(200, std::move(json)); }

net::Response ok_html(std::string html) {
  net::Response response = net::Response::text(200, std::move(html), "text/html; charset=utf-8");
  response.headers.add("content-security-policy", page_framing_policy());
  return response;
}

std::string page_framing_policy() {
  std::string policy = fmt::format("frame-ancestors 'self' {}", net::kShellPageSchemeOrigin);
  if (net::kDevelopmentBuild) {
    policy += fmt::format(" http://localhost:{0} http://127.0.0.1:{0}", net::kDevelopmentServerPort);
  }
  return policy;
}

net::Response ok_text(std::string text) { return net::Response::text(200, std::move(text), "text/plain"); }

net::Response not_found_json(std::string_view message) {
  return json_status(404, {{"error", message}, {"ok", false}});
}

net::Response refused_json(std::string_view error, std::string_view use_instead) {
  return json_status(410, {{"deprecated", true},
                           {"error", error},
                           {"ok", false},
                           {"refused", true},
                           {"use_instead", use_instead}});
}

net::Response json_status(unsigned status, const nlohmann::json& value) {
  return json_response(status, json_text(value));
}

net::Response page_refused_json() {
  return json_status(403, {{"error", "request refused: this route takes no requests from web pages"}, {"ok", false}});
}

std::uint64_t now_ms(const base::Clock& clock) {
  auto since = clock.wall_now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool test_api_enabled() {
  return base::test_switch_on(base::TestSwitch::api_enabled);
}

nlohmann::json hint_paths(std::initializer_list<std::string_view> related) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto path : related) out.push_back(path);
  return out;
}

nlohmann::json with_hints(nlohmann::json answer, nlohmann::json hints) {
  if (answer.is_object()) answer["_hints"] = std::move(hints);
  return answer;
}

nlohmann::json with_hints(nlohmann::json answer, std::string_view note, std::initializer_list<std::string_view> related) {
  return with_hints(std::move(answer), nlohmann::json{{"note", note}, {"related", hint_paths(related)}});
}

}  // namespace td::control
