#pragma once

// The page scripts of the Kimi restore and the editor-page jobs, embedded from mirror/scripts/.

#include <string>
#include <string_view>
#include <vector>

namespace td::ai {

// The History picker for one title, limited to the web views of these ids (none: any shown one).
std::string kimi_history_pick_script(const std::string& title, const std::vector<std::string>& ids);

}  // namespace td::ai
