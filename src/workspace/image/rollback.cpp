#include "workspace/image/rollback.h"

#include <fmt/format.h>

#include "base/debug_form.h"
#include "base/log.h"
#include "workspace/image/image_source.h"
#include "core/workspace/exec/management_command.h"

namespace td::workspace {

std::string rollback_from_export(ManagementRunner& runner, const std::filesystem::path& artifact, const std::filesystem::path& install_dir,
                                 const std::string& cause, const RollbackTiming& timing) {
  const std::string shown = base::debug_form(artifact);
  base::log("[wsl-migrate] rolling back from {} due to: {}", shown, cause);
  const std::string machine(kMachineName);
  (void)runner.run_timeout({"--unregister", machine}, timing.unregister_limit);
  // Paths go as their bytes: an empty stand-in for a name that is not UTF-8 would fail a valid restore.
  // The helper unpacks with the compression it finds in the archive (the export is plain tar).
  // A minute would report the restore failed while the helper still unpacks the whole machine.
  auto imported = runner.run_timeout({"--import", machine, install_dir.string(), artifact.string(), "--version", "2"},
                                  timing.import_limit);
  if (imported) return fmt::format("migration failed ({}); restored from rollback artifact {}", cause, shown);
  return fmt::format(
      "migration failed ({}) AND rollback also failed ({}); rollback artifact preserved at {}: run `wsl --import {} "
      "<dir> {} --version 2` manually to recover.",
      cause, imported.error(), shown, machine, shown);
}

}  // namespace td::workspace
