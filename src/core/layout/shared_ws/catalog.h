#pragma once

// What this desktop's layout can hold: the panel types it shows, how each tab type of a shared
// workspace's manifest opens here, and the layout API's capabilities. A fixed document, the answer
// of GET /api/panels/catalog.

#include <nlohmann/json.hpp>

namespace td::layout::shared_ws {

nlohmann::json catalog();

}  // namespace td::layout::shared_ws
