#include "core/ai/ai.h"
#include "base/tasks.h"

namespace td::ai {

base::Slot<LegacyNameMigration>& legacy_name_migration() {
  // One install point for the whole process: entry/ installs the real legacy-name migration here.
  static base::Slot<LegacyNameMigration> slot(base::unavailable, LegacyNameMigration{});
  return slot;
}
TD_LIST_SLOT(ai, legacy_name_migration);

void rename_legacy_thread_names() {
  const auto migration = legacy_name_migration().get();
  if (migration->run) base::spawn_task("codex_legacy_aliases_migrate", migration->run());
}

}  // namespace td::ai
