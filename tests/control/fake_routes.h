#pragma once

// A stand-in route dispatcher that records what the front door handed it.

#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "control/dispatch.h"

namespace td::test {

struct DispatchedCall {
  std::string method;
  std::string path;
  std::string query;
  bool ai_threads_intent = false;
  std::string body;
};

inline std::mutex& calls_mutex() {
  static std::mutex m;
  return m;
}
inline std::optional<DispatchedCall>& last_call() {
  static std::optional<DispatchedCall> call;
  return call;
}

inline std::optional<DispatchedCall> take_last_call() {
  std::lock_guard lock(calls_mutex());
  auto call = last_call();
  last_call().reset();
  return call;
}

// /plain: text; /array: a JSON array; /has-safety: an object with its own _safety; paths under
// /ai-threads: {"error":"e","ok":false}; anything else {"ok":true,"path":...}. Every answer
// carries "access-control-allow-origin: *" as route answers do.
inline boost::asio::awaitable<control::DispatchResult> fake_routes(std::string method, std::string path,
                                                                   std::string query, net::Request request,
                                                                   control::SharedApp, control::RequestContext ctx) {
  auto body = co_await request.read_body();
  {
    std::lock_guard lock(calls_mutex());
    last_call() = DispatchedCall{method, path, query, ctx.ai_threads_intent, body.value_or("")};
  }
  net::Response r;
  if (path == "/plain") {
    r = net::Response::text(200, "hello");
  } else if (path == "/array") {
    r = net::Response::json_text(200, "[1, 2]");
  } else if (path == "/has-safety") {
    r = net::Response::json_text(200, R"({"_safety":"mine","ok":true})");
  } else if (path.starts_with("/ai-threads")) {
    r = net::Response::json_text(200, R"({"ok":false,"error":"e"})");
  } else {
    r = net::Response::json_text(200, nlohmann::json{{"ok", true}, {"path", path}}.dump());
  }
  r.headers.add("access-control-allow-origin", "*");
  co_return r;
}

}  // namespace td::test
