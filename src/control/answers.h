#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "net/http_message.h"

// The answer helpers every control route builds its answer with. JSON answers are compact,
// every object's members in ascending byte order of their names (nlohmann's `json`), and any
// text that is not valid UTF-8 is written with replacement characters rather than failing.

namespace td::control {

// The "_hints" member routes add to an object answer (other answers pass unchanged): a note and
// the related routes as a list.
nlohmann::json hint_paths(std::initializer_list<std::string_view> related);
nlohmann::json with_hints(nlohmann::json answer, nlohmann::json hints);
nlohmann::json with_hints(nlohmann::json answer, std::string_view note, std::initializer_list<std::string_view> related);

// The compact JSON text of a value; invalid UTF-8 in strings becomes U+FFFD.
std::string json_text(const nlohmann::json& value);

// 200, content-type application/json. Which origin may read an answer is the server's business
// (the CORS origin rule of net/http_server.h), never a route's.
net::Response ok_json(const nlohmann::json& value);
// As ok_json with a ready JSON text sent unchanged.
net::Response ok_json_raw(std::string json);
// 200 with content-type "text/html; charset=utf-8" and the page framing policy.
net::Response ok_html(std::string html);
// The content-security-policy of every page the control API serves: only the API's own pages
// and the shell page may frame it (in a development build, the development server's pages too),
// so that another site cannot show it in a frame of its own.
std::string page_framing_policy();
// 200, content-type text/plain.
net::Response ok_text(std::string text);
// 404 {"error": message, "ok": false} with the ok_json headers.
net::Response not_found_json(std::string_view message);
// 410 for a retired route: {"deprecated", "error", "ok": false, "refused", "use_instead"}.
net::Response refused_json(std::string_view error, std::string_view use_instead);
// Any status with the ok_json headers, for the routes that name another status.
net::Response json_status(unsigned status, const nlohmann::json& value);
// 403 {"error": "request refused: this route takes no requests from web pages", "ok": false},
// for the routes only the program's own processes post to.
net::Response page_refused_json();

// The clock's wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_ms(const base::Clock& clock);

// The test routes are served only when TD_TEST_API_ENABLED is exactly "1".
bool test_api_enabled();


}  // namespace td::control
