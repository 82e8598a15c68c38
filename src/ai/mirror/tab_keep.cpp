#include "ai/mirror/tab_keep.h"

namespace td::ai {

void tab_keep_on_census(const nlohmann::json&) {}
void tab_keep_on_restart() {}
void open_window(std::string_view, std::optional<KeptTab>, std::optional<std::string>) {}
std::optional<KeptTab> load_kept() { return std::nullopt; }
std::optional<std::string> load_kept_folder() { return std::nullopt; }

}  // namespace td::ai
