#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace td::app {

// POSTs `body` to `url` as application/json and answers the response body whatever the HTTP
// status, or the error's text (no connection, time-out, refused). The whole request is limited
// to `time_limit`.
std::expected<std::string, std::string> post_json_blocking(
    std::string_view url, std::string_view body, std::chrono::milliseconds time_limit = std::chrono::seconds(30));

}  // namespace td::app
