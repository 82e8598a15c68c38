#pragma once

// Builds the workspace machine from nothing: the image in the cache and intact, imported by the
// root helper, its tag recorded inside the machine, one answer as the default user and the
// editor's first-run settings. Talks only to the log. Blocks.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace td::workspace {

struct FreshImportTiming {
  // A multi-gigabyte archive unpacks in minutes: the import gets the first-import limit.
  std::chrono::milliseconds import_limit{std::chrono::seconds(600)};
};

// Into the given install directory.
std::expected<void, std::string> fresh_import(const std::filesystem::path& install_dir,
                                              const FreshImportTiming& timing = {});

}  // namespace td::workspace
