#pragma once

// Puts the old workspace machine back from the full export a migration took before removing it,
// and words the migration's error. Blocks.

#include <chrono>
#include <filesystem>
#include <string>

#include "core/workspace/exec/management_command.h"

namespace td::workspace {

struct RollbackTiming {
  std::chrono::milliseconds unregister_limit{std::chrono::seconds(60)};
  // The export is the whole machine: it gets at least the first-import limit.
  std::chrono::milliseconds import_limit{std::chrono::seconds(600)};
};

// Always a text describing a failed migration: whether the old machine was restored, and where
// the artifact is when it was not. Never deletes the artifact. The machine is put back through
// `runner`.
std::string rollback_from_export(ManagementRunner& runner, const std::filesystem::path& artifact, const std::filesystem::path& install_dir,
                                 const std::string& cause, const RollbackTiming& timing = {});

}  // namespace td::workspace
