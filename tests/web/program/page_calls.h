#pragma once

// What the program tests of the main page share: waiting for a condition, the program's logs,
// control API calls, a script's value in the main page (through the control API's /eval) or in
// another of the program's pages, a native command the main page invokes, and the real program
// signed in to the cloud stand-in.

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "integration/program_log.h"
#include "net/http_client.h"
#include "support/fake_cloud.h"

namespace td::web::program {

template <class Fn>
bool eventually(Fn done, std::chrono::seconds limit = std::chrono::seconds(90)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Both logs: the program's own and what it wrote to its standard streams.
inline std::string logs_of(const testing_support::AppHome& home) {
  return testing_support::read_text(home.log()) + testing_support::program_log(home);
}

inline nlohmann::json call(const std::string& method, const std::string& url, const nlohmann::json& body = nullptr) {
  net::HttpRequest request;
  request.method = method;
  request.url = url;
  if (!body.is_null()) {
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.dump();
  }
  request.timeout = std::chrono::seconds(30);
  const auto response = net::fetch(request);
  return response ? nlohmann::json::parse(response->body, nullptr, false) : nlohmann::json();
}

// A script's value in the main page (a JSON text the page writes), through the control API.
inline nlohmann::json page_value(const std::string& base, const std::string& js) {
  const nlohmann::json answer = call("POST", base + "/eval", {{"js", "JSON.stringify(" + js + ")"}});
  if (!answer.is_object() || !answer.value("ok", false) || !answer["value"].is_string()) return nullptr;
  return nlohmann::json::parse(answer["value"].get<std::string>(), nullptr, false);
}

// The text of a part of the main page, or "" when it is not there.
inline std::string page_text(const std::string& base, const std::string& selector) {
  const nlohmann::json v = page_value(base, "(document.querySelector(" + nlohmann::json(selector).dump() + ") || {innerText: ''}).innerText");
  return v.is_string() ? v.get<std::string>() : "";
}

// A value in the page world of the page that `target` names on the frame bus (a URL part, or
// "shell" for the main page), through the control API's /eval-in; null when no such page answers.
inline nlohmann::json page_value_in(const std::string& base, const std::string& target, const std::string& js) {
  const nlohmann::json answer = call("POST", base + "/eval-in", {{"target", target}, {"js", "JSON.stringify(" + js + ")"}});
  if (!answer.is_object() || !answer.value("ok", false) || !answer["value"].is_string()) return nullptr;
  return nlohmann::json::parse(answer["value"].get<std::string>(), nullptr, false);
}

// A native command invoked by the main page itself. Its bridge lives in the page's own world,
// which /eval-in does not run in: a script element runs the call there (from a blob: address, as
// the page's policy allows no inline script) and leaves the answer on the document for the eval to
// read. The answer is {"value": ...} or {"error": "..."}; null when the page never answered.
inline nlohmann::json invoke_from_page(const std::string& base, const std::string& command, const nlohmann::json& args) {
  const std::string invoke = "window.__TD_BRIDGE__.invoke(" + nlohmann::json(command).dump() + ", " + args.dump() +
                             ").then((r) => { document.documentElement.dataset.tdAnswer = JSON.stringify({value: r ?? null}); },"
                             " (e) => { document.documentElement.dataset.tdAnswer = JSON.stringify({error: String(e && e.message"
                             " ? e.message : e)}); });";
  const std::string js =
      "new Promise((done) => { const root = document.documentElement; delete root.dataset.tdAnswer;"
      " const s = document.createElement('script');"
      " s.src = URL.createObjectURL(new Blob([" + nlohmann::json(invoke).dump() + "], {type: 'text/javascript'}));"
      " document.head.appendChild(s);"
      " const t = setInterval(() => { if (root.dataset.tdAnswer === undefined) return; clearInterval(t);"
      " const v = root.dataset.tdAnswer; delete root.dataset.tdAnswer; done(v); }, 50); })";
  const nlohmann::json answer = call("POST", base + "/eval-in", {{"target", "shell"}, {"js", js}});
  if (!answer.is_object() || !answer.value("ok", false) || !answer["value"].is_string()) return nullptr;
  return nlohmann::json::parse(answer["value"].get<std::string>(), nullptr, false);
}

// The real program with a fresh home, signed in to the cloud stand-in; `base` is its control API
// ("" when it never announced its port).
struct SignedInProgram {
  testing_support::AppHome home;
  test::FakeCloud cloud{home.root()};
  std::optional<testing_support::AppProcess> app;
  std::string base;

  SignedInProgram() {
    cloud.hook("session", {{"token", "S1"}});
    std::ofstream(home.config() / "cloud.json") << "{\"api_base\": \"" << cloud.base_url() << "\"}";
    std::ofstream(home.config() / "tessaren-session.txt") << "S1";
    app.emplace(home, std::vector<std::string>{}, std::map<std::string, std::string>{{"TD_TEST_CLOUD_HTTP", "1"}}, TD_APP_BINARY);
    const int port = testing_support::announced_control_port(home, std::chrono::seconds(90));
    if (port > 0) base = "http://127.0.0.1:" + std::to_string(port);
  }
};

}  // namespace td::web::program
