#include "control/container_binding.h"

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/text.h"

namespace td::control {

std::string get_container_name() {
  if (const auto text = base::read_text_file(base::dirs_path_pub("container-name.txt"))) {
    const std::string_view content = *text;
    const std::string_view first_line = content.substr(0, content.find('\n'));
    const std::string_view name = base::trim(first_line);
    if (!name.empty()) return std::string(name);
  }
  base::log("[control] WARN: get_container_name() called with no binding, returning sentinel");
  return std::string(kNoContainerBound);
}

}  // namespace td::control
