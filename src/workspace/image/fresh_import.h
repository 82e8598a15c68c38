#pragma once

// Builds the workspace machine from nothing: the image in the cache and intact, imported by the
// root helper, its tag recorded inside the machine, one answer as the default user and the
// editor's first-run settings. Talks only to the log. Blocks.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "core/workspace/exec/management_command.h"
#include "workspace/image/image_download.h"

namespace td::workspace {

struct FreshImportTiming {
  // A multi-gigabyte archive unpacks in minutes: the import gets the first-import limit.
  std::chrono::milliseconds import_limit{std::chrono::seconds(600)};
};

// Into the given install directory, with the image `downloader` fetches or finds in the cache,
// imported through `runner`.
std::expected<void, std::string> fresh_import(ManagementRunner& runner, ImageDownloader& downloader, const std::filesystem::path& install_dir,
                                              const FreshImportTiming& timing = {});

}  // namespace td::workspace
