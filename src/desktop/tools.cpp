/*
 * Forwards the annotate bar's choices and the clipboard helper's command line to the object that
 * tools() holds, adding no checks itself.
 */
#include "desktop/desktop.h"

namespace td::desktop {

void save_annotate_bar(std::optional<std::string> tool, std::optional<std::string> color,
                       std::optional<std::string> mode) {
  tools().get()->save_annotate_bar(std::move(tool), std::move(color), std::move(mode));
}

int clipboard_helper_main(std::span<const std::string> args) { return tools().get()->clipboard_helper_main(args); }

}  // namespace td::desktop
