#pragma once

// What the opens for the user share: the requests waiting for the browser picker to report an
// open (each by its open id) and the record of the last completed open. Both live in memory only.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/async_answer.h"

namespace td::control {

// "open-1", "open-2", ...: unique for the life of the process.
std::string next_open_id();

// A request waiting for the report of its open; the entry is removed when its wait ends.
void add_picker_waiter(const std::string& open_id, base::Answer<nlohmann::json> waiter);
std::optional<base::Answer<nlohmann::json>> take_picker_waiter(std::string_view open_id);

// The last completed open {url, destination, fresh, consent_hwnd, ts, ok}, replaced whole. A
// signed-in wiki link in `url` is kept without the single-use login it carries.
void set_picker_last_open(nlohmann::json record);
std::optional<nlohmann::json> picker_last_open();

// A signed-in link that the wiki or forum minted (its path begins "/auth/browser-session") without
// its query and fragment, which hold the login; any other address as it is.
std::string without_single_use_login(std::string_view url);

}  // namespace td::control
