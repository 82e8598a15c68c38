#pragma once

// The answers of the layout API's routes, and what each route handler gets of its request.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "layout/layout.h"

namespace td::layout {

struct RouteContext {
  std::string method;
  std::string subpath;  // after "/current", without the query
  std::string query;    // the raw query
  std::optional<std::string> session;  // the calling AI session
  std::optional<nlohmann::json> body;  // absent for GET, an empty body or one that is not JSON
  BridgeTiming bridge;                 // how the page's answers are waited for
  std::chrono::milliseconds save_delay = kLayoutSaveDelay;  // a change is saved this long after
  const base::Clock* clock = &base::system_clock();        // the options' wall clock
};

inline ApiAnswer ok_answer(nlohmann::json body) { return {ApiAnswer::Kind::json, 200, std::move(body)}; }
inline ApiAnswer json_answer(unsigned status, nlohmann::json body) {
  return {ApiAnswer::Kind::json, status, std::move(body)};
}
inline ApiAnswer not_found_answer(std::string message) {
  return {ApiAnswer::Kind::json, 404, {{"error", std::move(message)}}};
}
inline ApiAnswer bad_request_answer(std::string message) {
  return {ApiAnswer::Kind::bad_request, 400, {{"error", std::move(message)}}};
}
// A route whose body is required, called without one.
inline ApiAnswer invalid_body_answer() { return bad_request_answer("Invalid JSON body"); }

}  // namespace td::layout
