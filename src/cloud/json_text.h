#pragma once

// The text member of a request body or an answer: a member of another type counts as absent.

#include <string>

#include <nlohmann/json.hpp>

namespace td::cloud {

inline std::string json_text(const nlohmann::json& object, const char* key, std::string fallback = {}) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace td::cloud
