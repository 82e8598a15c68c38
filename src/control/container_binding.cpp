#include "control/container_binding.h"

#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/text.h"

namespace td::control {

std::string get_container_name() {
  if (const auto text = base::read_text_file(base::dirs_path_pub("container-name.txt"))) {
    // The whole text trimmed first, so that blank lines before the name do not hide it; then its
    // first line, without its line end.
    const std::string_view content = base::trim(*text);
    std::string_view name = content.substr(0, content.find('\n'));
    if (name.ends_with('\r')) name.remove_suffix(1);
    if (!name.empty()) return std::string(name);
  }
  base::log("[control] WARN: get_container_name() called with no binding, returning sentinel");
  return std::string(kNoContainerBound);
}

std::string get_owner_repo() {
  std::string owner = "user";
  std::string repo = "workspace";
  if (const auto text = base::read_text_file(base::dirs_path_pub("tessaren-session.txt"))) {
    const nlohmann::json session = nlohmann::json::parse(*text, nullptr, false);
    if (!session.is_discarded() && session.is_object()) {
      if (const auto it = session.find("owner"); it != session.end() && it->is_string()) owner = it->get<std::string>();
      if (const auto it = session.find("repo"); it != session.end() && it->is_string()) repo = it->get<std::string>();
    }
  }
  return owner + "/" + repo;
}

}  // namespace td::control
