#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "control/seams/assets.h"
#include "shell/asset_table.h"

// The Assets seam backed by the page build embedded in the shell module. Header-only so that
// the control library itself does not link the shell; whoever links both installs it:
//   td::control::seams::install(td::control::seams::shell_assets());

namespace td::control::seams {

inline Assets shell_assets() {
  Assets assets;
  assets.exists = [](std::string_view path) { return shell::embedded_assets().find(path) != nullptr; };
  assets.read = [](std::string_view path) -> std::optional<std::string> {
    const shell::EmbeddedAsset* asset = shell::embedded_assets().find(path);
    if (!asset) return std::nullopt;
    auto bytes = shell::decompress(*asset);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  };
  return assets;
}

}  // namespace td::control::seams
