#pragma once

// The inject by DOM's two readings: the census row of a thread and the delivery-check needle.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/ai/composer_location.h"

namespace td::ai {

// The delivery-check needle: the prompt's words joined by single spaces, its first 60 characters
// (Unicode scalar values).
std::string inject_needle(std::string_view prompt);

// The location a census row gives the thread `tid`; nothing when no row carries that tid.
std::optional<ComposerLocation> census_location(const nlohmann::json& census, const std::string& tid);

}  // namespace td::ai
