/*
 * Serves page files out of the asset table embedded in the program, unpacking a file each time it
 * is read.
 */
#include "shell/page_files.h"

#include "shell/asset_table.h"

namespace td::shell {

TD_LIST_SLOT(shell, page_files);

PageFiles embedded_page_files() {
  // exists only looks the path up, without unpacking, so read can still answer nothing for a path
  // that exists reports as present.
  return PageFiles{
      .exists = [](std::string_view path) { return embedded_assets().find(path) != nullptr; },
      .read = [](std::string_view path) -> std::optional<std::string> {
        const EmbeddedAsset* asset = embedded_assets().find(path);
        if (!asset) return std::nullopt;
        auto bytes = decompress(*asset);
        if (!bytes) return std::nullopt;
        return std::move(*bytes);
      },
  };
}

}  // namespace td::shell
