#pragma once

#include <expected>
#include <string>

#include "shell/app_config.h"
#include "shell/asset_table.h"

namespace td::app {

// The immutable context the shell is started with: the configuration and the embedded pages.
struct AppContext {
  const shell::AppConfig* config = nullptr;
  const shell::AssetTable* assets = nullptr;
};

// Checks the fixed values once; an error names what is wrong.
std::expected<AppContext, std::string> build_app_context();

}  // namespace td::app
