#include "control/answers.h"

#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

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
  return net::Response::text(200, std::move(html), "text/html; charset=utf-8");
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

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool test_api_enabled() {
  const char* value = std::getenv("TD_TEST_API_ENABLED");
  return value != nullptr && std::string_view(value) == "1";
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t min = 0;
    char32_t cp = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      length = 2, min = 0x80, cp = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3, min = 0x800, cp = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4, min = 0x10000, cp = byte & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace td::control
