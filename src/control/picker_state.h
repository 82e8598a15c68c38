#pragma once

// What the opens for the user share: the requests waiting for the browser picker to report an
// open (each by its open id) and the record of the last completed open. Both live in memory only.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/async_answer.h"

namespace td::control {

// A request waiting for the report of its open; the entry is removed when its wait ends.
void add_picker_waiter(const std::string& open_id, base::Answer<nlohmann::json> waiter);
std::optional<base::Answer<nlohmann::json>> take_picker_waiter(std::string_view open_id);

// The last completed open {url, destination, fresh, consent_hwnd, ts, ok}, replaced whole.
void set_picker_last_open(nlohmann::json record);
std::optional<nlohmann::json> picker_last_open();

}  // namespace td::control
