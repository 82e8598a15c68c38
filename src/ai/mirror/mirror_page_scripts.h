#pragma once

// The page scripts of the Kimi restore and the editor-page jobs, embedded from mirror/scripts/.

#include <string>
#include <string_view>
#include <vector>

namespace td::ai {

std::string_view kimi_visible_ids_script_source();
std::string_view kimi_history_pick_script_source();
std::string_view editor_storage_persist_script_source();
std::string_view explorer_probe_script_source();
std::string_view explorer_guard_script_source();

// The History picker for one title, limited to the web views of these ids (none: any shown one).
std::string kimi_history_pick_script(const std::string& title, const std::vector<std::string>& ids);

}  // namespace td::ai
