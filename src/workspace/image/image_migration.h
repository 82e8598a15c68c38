#pragma once

// Replaces the workspace machine by a fresh import of a newer golden image while keeping the
// user's home directory: an audit of what was installed outside it, a note about that inside it,
// a full export (the rollback artifact) and a home archive on the host, the re-import, the home
// restore, the new stamp, a rollback when a step after the removal fails, and a prune that keeps
// only the newest backups. Blocks.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/workspace/exec/management_command.h"
#include "workspace/image/image_download.h"
#include "base/clock.h"


namespace td::workspace {

struct MigrationTiming {
  uint64_t audit_secs = 60;
  uint64_t manifest_secs = 30;
  std::chrono::milliseconds export_limit{std::chrono::seconds(600)};
  uint64_t home_secs = 1200;
};

// local data/Velk/TessarenDesktop/backup; not created.
std::filesystem::path backup_dir_path();

// The clock's UTC wall time as backup file names carry it, e.g. "20261216T231500Z".
std::string utc_stamp(const base::Clock& clock);

// A tag read from the machine or given by a caller, safe in a file name and a shell word.
bool valid_image_tag(std::string_view tag);

std::string windows_to_wsl_path(std::string_view path);

// The audit record from the audit command's output: the last line beginning with "{".
nlohmann::json parse_audit_output(std::string_view output);
nlohmann::json migration_audit(const MigrationTiming& timing = {});
// The audit above with its default limits, as the launch-time resume asks for it; a test hands a
// stand-in.
struct MigrationAudit {
  std::function<nlohmann::json()> run = [] { return migration_audit(); };
};
std::string migration_manifest_text(std::string_view from_tag, std::string_view to_tag, const nlohmann::json& audit);
void write_migration_manifest(std::string_view from_tag, std::string_view to_tag, const nlohmann::json& audit,
                              const MigrationTiming& timing = {});

// The home's archive out of the machine and back in, streamed through `runner`'s root helper.
std::expected<void, std::string> export_home_to_host(const ManagementRunner& runner, const std::filesystem::path& archive,
                                                     uint64_t limit_secs = 1200);
// The home's copy as set-up's reset makes it: the archive (with the default limit) and the folder
// it goes to; program_home_copy unless a test hands stand-ins.
struct HomeCopy {
  std::function<std::expected<void, std::string>(const std::filesystem::path& archive)> export_home;
  std::function<std::filesystem::path()> backup_dir = backup_dir_path;
};
// The program's copy through `runner`, which lives for the process.
inline HomeCopy program_home_copy(const ManagementRunner& runner) {
  return {.export_home = [&runner](const std::filesystem::path& archive) { return export_home_to_host(runner, archive); }};
}
std::expected<void, std::string> restore_home_from_host(const ManagementRunner& runner,
                                                        const std::filesystem::path& archive,
                                                        uint64_t limit_secs = 1200);

// Deletes every backup whose timestamp is not the newest one; files without one are kept.
void prune_old_backups(const std::function<void(const std::string&)>& line);
void prune_old_backups_in(const std::filesystem::path& dir, const std::function<void(const std::string&)>& line);

// The backups are stamped with `clock`'s wall time; the new image comes through `downloader`; the
// machine is exported, replaced and restored through `runner`.
std::expected<void, std::string> migrate_to_new_tarball(ManagementRunner& runner, const base::Clock& clock,
                                                        ImageDownloader& downloader,
                                                        const std::filesystem::path& install_dir,
                                                        std::string_view from_tag, std::string_view to_tag,
                                                        const MigrationTiming& timing = {});

}  // namespace td::workspace
