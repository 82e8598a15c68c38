/*
 * Moves the workspace machine to a new image while carrying the home directory across.
 * migrate_to_new_tarball drives it: it checks tags and disk room, scans the old machine, leaves a
 * manifest in its home, takes two backups on the host, then unregisters the machine, imports
 * afresh and restores the home. Up to the unregister step a failure returns an error and the
 * registration stays; after it, a failure goes through the rollback from the full export. The two
 * backups of a run share one UTC stamp, which pruning later uses to tell one set from another.
 * Scan and manifest are best effort and never stop a migration.
 */
#include "workspace/image/image_migration.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/base64.h"
#include "base/debug_form.h"
#include "base/host_shim.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "workspace/image/fresh_import.h"
#include "workspace/image/image_source.h"
#include "core/workspace/exec/image_stamp.h"
#include "workspace/image/scripts.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/output_decoding.h"
#include "core/workspace/exec/command_order.h"
#include "workspace/image/rollback.h"
#include "core/workspace/exec/runtime_exec.h"
#include "core/workspace/exec/vscode_commands.h"

namespace td::workspace {

namespace {

namespace fs = std::filesystem;


// Reads a list of strings leniently: a missing key, a value of another type or a failed scan's
// object gives an empty list, and entries that are not strings are skipped. Callers thus need no
// check of their own.
std::vector<std::string> texts_of(const nlohmann::json& audit, const char* key) {
  std::vector<std::string> out;
  if (!audit.is_object() || !audit.contains(key) || !audit[key].is_array()) return out;
  for (const auto& v : audit[key]) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

// The fixed-width form, such as 20250102T030405Z, carries weight: text order equals time order and
// there is no dash inside, and prune_old_backups_in relies on both. Changing the format means
// changing that parser too.
std::string utc_stamp(const base::Clock& clock) {
  std::time_t now = std::chrono::system_clock::to_time_t(clock.wall_now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

fs::path backup_dir_path() { return local_app_data_dir() / "Velk" / "TessarenDesktop" / "backup"; }

// Tags go unquoted into a shell command and into file names, so this keeps out spaces, slashes,
// quotes and a leading dash that could read as an option. "v1.2_rc-1" passes; "", ".hidden", "-x"
// and "a/b" do not.
bool valid_image_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > 64 || tag.front() == '-' || tag.front() == '.') return false;
  return std::ranges::all_of(tag, [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Maps a drive path to its mount in the machine: "C:\Users\me" becomes "/mnt/c/Users/me". Anything
// without a letter, a colon and a slash or backslash up front, such as "C:" or a path that is
// already Linux style, comes back unchanged.
std::string windows_to_wsl_path(std::string_view p) {
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) {
    std::string rest(p.substr(3));
    if (p[2] == '\\') std::ranges::replace(rest, '\\', '/');
    return fmt::format("/mnt/{}/{}", base::to_lower(p[0]), rest);
  }
  return std::string(p);
}

// Searches from the last line backwards for one that starts with a brace, so chatter before or
// after the scan's JSON does no harm. The JSON must sit on a single line. With no such line the
// result is an empty object; a line that starts with a brace but does not parse gives the tier
// "scan-failed".
nlohmann::json parse_audit_output(std::string_view output) {
  std::string picked = "{}";
  size_t end = output.size();
  while (true) {
    // When the output begins with a newline, `end` reaches 0; without this test `end - 1` would
    // wrap and the search would start again from the back.
    size_t nl = end == 0 ? std::string_view::npos : output.rfind('\n', end - 1);
    size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = output.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && line[first] == '{') {
      picked = std::string(line);
      break;
    }
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  // The false argument turns exceptions off, so bad JSON arrives as a discarded value instead of a
  // throw.
  auto parsed = nlohmann::json::parse(picked, nullptr, false);
  if (parsed.is_discarded()) return nlohmann::json{{"tier", "scan-failed"}};
  return parsed;
}

// Reports failure inside the JSON rather than as an error, so the caller can pass the result
// straight on to the manifest whatever happened.
nlohmann::json migration_audit(const MigrationTiming& timing) {
  auto r = dexec_long(std::string(image_audit_script()), timing.audit_secs);
  if (!r) return nlohmann::json{{"tier", "scan-failed"}, {"error", base::utf8_prefix(r.error(), 160)}};
  return parse_audit_output(*r);
}

std::string migration_manifest_text(std::string_view from_tag, std::string_view to_tag, const nlohmann::json& audit) {
  const auto apt = texts_of(audit, "apt");
  const auto units = texts_of(audit, "units");
  std::string m = fmt::format("# Workspace migration {} -> {}\n\n", from_tag, to_tag);
  m += "This workspace was re-imaged. Your home directory was preserved; the items below\n"
       "lived OUTSIDE /home/velk and did NOT survive. Ask your AI to reinstall what you\n"
       "still need -- e.g. \"reinstall everything in my migration manifest\".\n\n";
  if (apt.empty() && units.empty()) {
    m += "Nothing detected. If something you installed by hand is missing, it was outside\n"
         "the scan's reach; reinstall it the way you originally did.\n";
  }
  if (!apt.empty()) {
    m += "## apt packages you had installed\n\n```\nsudo-free image: ask your AI, or run as root:\n"
         "apt-get update && apt-get install -y \\\n  ";
    // The separator ends each line but the last with a backslash, which keeps the list one shell
    // command: for curl and jq it gives "curl \" and then "jq".
    m += fmt::format("{}", fmt::join(apt, " \\\n  "));
    m += "\n```\n\n";
  }
  if (!units.empty()) {
    m += "## systemd units you had added\n\n";
    for (const auto& u : units) m += "- " + u + "\n";
  }
  return m;
}

// Has to run while the old machine still exists and before its home is archived, because the file
// lives in that home and reaches the new machine only through the backup. It returns nothing: a
// failure is logged and the migration goes on.
void write_migration_manifest(std::string_view from_tag, std::string_view to_tag, const nlohmann::json& audit,
                              const MigrationTiming& timing) {
  if (!valid_image_tag(from_tag) || !valid_image_tag(to_tag)) {
    base::log("[wsl-migrate] manifest write failed (migration continues, the audit was best-effort): image tag {} or {} "
              "is not a plain tag",
              base::debug_form(from_tag), base::debug_form(to_tag));
    return;
  }
  // The manifest quotes what the scan found inside the machine; it travels encoded so that no
  // package or unit name can end the text early and become a command.
  const std::string command =
      fmt::format("mkdir -p /home/velk/.velk && echo {} | base64 -d > /home/velk/.velk/migration-manifest-{}-to-{}.md",
                  base::base64_encode(migration_manifest_text(from_tag, to_tag, audit) + "\n"), from_tag, to_tag);
  if (auto r = dexec_long(command, timing.manifest_secs); r) {
    base::log("[wsl-migrate] migration manifest written to ~/.velk (rides the home backup, readable by the workspace AI "
              "after re-image)");
  } else {
    base::log("[wsl-migrate] manifest write failed (migration continues, the audit was best-effort): {}", r.error());
  }
}

namespace {

// A root command in the machine whose standard output goes into `out`, or whose standard input is
// `in`, a file this program opens on the host: the archive of the home never passes through a
// folder the machine shares, so it is written and read whoever owns the folder it is kept in (the
// machine's root may not write where the host's root owns the folder). Through the helper, in its
// turn of the command order; the last 50 lines of what the command said on standard error name a
// failure.
std::expected<void, std::string> streamed_root_run(const ManagementRunner& runner, const Args& command, uint64_t limit_secs,
                                                   const fs::path* out, const fs::path* in) {
  const auto turn = wait_command_turn();
  auto launch = runner.command();
  launch.argv.insert(launch.argv.end(), {"-d", std::string(kMachineName), "-u", "root", "--"});
  launch.argv.insert(launch.argv.end(), command.begin(), command.end());
  if (out) {
    launch.stdout_mode = base::OutputMode::file;
    launch.output_file = out->string();
  }
  if (in) launch.input_file = in->string();
  auto r = base::run(launch, std::chrono::seconds(limit_secs));
  if (!r) return std::unexpected(fmt::format("tessaren-workspace spawn: {}", r.error()));
  if (r->timed_out) return std::unexpected(fmt::format("workspace command timed out after {}s", limit_secs));
  if (r->exit_code == 0) return {};
  std::string said(base::trim(decode_wsl_stdout(r->err)));
  size_t from = said.size();
  for (int lines = 0; lines < 50 && from != std::string::npos && from > 0; ++lines) from = said.rfind('\n', from - 1);
  if (from != std::string::npos && from < said.size()) said.erase(0, from + 1);
  // A run that ended without an exit code is shown as -1.
  return std::unexpected(fmt::format("exit {}: {}", r->exit_code ? *r->exit_code : -1, said));
}

}  // namespace

// The archive holds the user's keys and tokens: this program makes it, readable only by the
// desktop user, and the machine's tar writes it through the helper's standard output.
std::expected<void, std::string> export_home_to_host(const ManagementRunner& runner, const fs::path& archive,
                                                     uint64_t limit_secs) {
  std::error_code ec;
  // An archive already at this path goes first, and a failed run removes what it wrote, so a
  // cut-off archive is not left looking like a backup.
  fs::remove(archive, ec);
  auto r = streamed_root_run(runner, {"tar", "czf", "-", "-C", "/home", "velk"}, limit_secs, &archive, nullptr);
  if (!r) fs::remove(archive, ec);
  return r;
}

// The archive reaches the machine on standard input and is checked whole before the home
// directory it replaces is removed.
std::expected<void, std::string> restore_home_from_host(const ManagementRunner& runner, const fs::path& archive,
                                                        uint64_t limit_secs) {
  // The script travels as the argument of -c, which leaves bash's standard input free for the
  // archive.
  return streamed_root_run(runner, {"bash", "-c", std::string(scripts::home_restore())}, limit_secs, nullptr, &archive);
}

// Keeps the files with the highest stamp and deletes the other stamped archives. Age is judged by
// the name, not by the file's time, and files without a stamp are left alone. A folder that can't
// be opened ends the work quietly.
void prune_old_backups_in(const fs::path& dir, const std::function<void(const std::string&)>& line) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::pair<fs::path, std::string>> stamped;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".tar") && !name.ends_with(".tar.gz")) continue;
    std::string stem = name;
    if (stem.ends_with(".gz")) stem.resize(stem.size() - 3);
    if (stem.ends_with(".tar")) stem.resize(stem.size() - 4);
    // Tags may contain dashes, so the stamp is what follows the last one:
    // "Velk-Workspace-home-1.4-b-20250102T030405Z.tar.gz" yields "20250102T030405Z".
    auto dash = stem.rfind('-');
    std::string last = dash == std::string::npos ? stem : stem.substr(dash + 1);
    if (last.size() > 14 && last.ends_with('Z')) stamped.emplace_back(entry.path(), last);
  }
  if (stamped.empty()) return;
  std::string newest;
  for (const auto& [p, s] : stamped) newest = std::max(newest, s);
  uint64_t freed = 0;
  size_t count = 0;
  for (const auto& [p, s] : stamped) {
    if (s == newest) continue;
    auto size = fs::file_size(p, ec);
    uint64_t bytes = ec ? 0 : size;
    // remove gives false without an error code when the file is already gone, hence the "not
    // found" text; one file that won't go does not stop the rest.
    if (!fs::remove(p, ec) || ec) {
      line(fmt::format("  ⚠ backup prune: could not delete {}: {}", p.string(), ec ? ec.message() : "not found"));
      continue;
    }
    freed += bytes;
    ++count;
  }
  if (count > 0) {
    line(fmt::format("  ✓ pruned {} old backup file(s), freed {} MB (kept newest set {})", count, freed / 1'048'576,
                     newest));
  }
}

void prune_old_backups(const std::function<void(const std::string&)>& line) { prune_old_backups_in(backup_dir_path(), line); }

// The order of steps is the contract here: everything that reads the old machine comes before
// --unregister, and both backups must have succeeded by then. Success returns an empty value; an
// error text says how far it got or what the rollback reported.
std::expected<void, std::string> migrate_to_new_tarball(ManagementRunner& runner, const base::Clock& clock,
                                                        ImageDownloader& downloader,
                                                         const fs::path& install_dir,
                                                        std::string_view from_tag, std::string_view to_tag,
                                                        const MigrationTiming& timing) {
  // Tags become file names and shell words: anything else is refused before a change is made.
  for (auto tag : {from_tag, to_tag}) {
    if (!valid_image_tag(tag)) return std::unexpected(fmt::format("migration: invalid image tag {}", base::debug_form(tag)));
  }
  if (auto made = ensure_distro_dir_exists(backup_dir_path()); !made) return std::unexpected(made.error());
  std::error_code canon_ec;
  fs::path dir = fs::weakly_canonical(backup_dir_path(), canon_ec);
  if (canon_ec) dir = backup_dir_path();
  // The backups hold the whole workspace, its keys and tokens included.
  std::error_code mode_ec;
  fs::permissions(dir, fs::perms::owner_all, mode_ec);
  std::error_code ec;
  auto disk = fs::file_size(install_dir / "ext4.vhdx", ec);
  auto free = free_disk_bytes(dir);
  // The check applies just when both sizes could be read; otherwise the migration goes on without
  // it. A 20 GB disk file asks for 25 GB free, the extra quarter being for the home archive beside
  // the full export.
  if (!ec && free) {
    double need = static_cast<double>(disk) * 1.25 / 1e9;
    double have = static_cast<double>(*free) / 1e9;
    if (static_cast<double>(*free) < static_cast<double>(disk) * 1.25) {
      return std::unexpected(fmt::format(
          "migration: not enough free disk for the safety backups: need ~{:.1} GB (rollback + home), have {:.1} GB "
          "free.                      Nothing was changed. Free up space and retry.",
          need, have));
    }
    base::log("[wsl-migrate] disk preflight OK: need ~{:.1} GB, {:.1} GB free", need, have);
  }
  auto audit = migration_audit(timing);
  write_migration_manifest(from_tag, to_tag, audit, timing);
  // Taken once and used in both names, so pruning sees the full export and the home archive as one
  // set.
  const std::string stamp = utc_stamp(clock);
  const fs::path artifact = dir / fmt::format("Velk-Workspace-{}-rollback-{}.tar", from_tag, stamp);
  const fs::path home = dir / fmt::format("Velk-Workspace-home-{}-{}.tar.gz", from_tag, stamp);
  const std::string machine(kMachineName);

  (void)runner.run({"--terminate", machine});
  if (auto exported = runner.run_timeout({"--export", machine, artifact.string()}, timing.export_limit); !exported) {
    return std::unexpected(fmt::format("migration: full backup export failed: {}", exported.error()));
  }
  // The full export holds the home as well, but the new machine needs the home by itself, without
  // the old system around it.
  if (auto saved = export_home_to_host(runner, home, timing.home_secs); !saved) {
    return std::unexpected(fmt::format(
        "migration: /home backup failed before unregister, aborting migration to keep the workspace machine intact. "
        "Cause: {}. Full-workspace rollback is still at {}.",
        saved.error(), base::debug_form(artifact)));
  }
  // From here on the old machine exists only as the export, so later failures must not simply
  // return.
  if (auto removed = runner.run({"--unregister", machine}); !removed) {
    return std::unexpected(fmt::format("migration: --unregister failed: {}", removed.error()));
  }
  std::optional<std::string> failure;
  // The first step that fails skips the ones after it. The installed version is written last, so
  // the new tag is recorded only once the home is back.
  if (auto fresh = fresh_import(runner, downloader, install_dir); !fresh) {
    failure = fresh.error();
  } else if (auto restored = restore_home_from_host(runner, home, timing.home_secs); !restored) {
    failure = restored.error();
  } else if (auto stamped = write_installed_version(to_tag); !stamped) {
    failure = stamped.error();
  }
  if (failure) return std::unexpected(rollback_from_export(runner, artifact, install_dir, *failure));
  base::log("[wsl-migrate] {} -> {} OK. Rollback artifact: {}", from_tag, to_tag, base::debug_form(artifact));
  // Runs only after success, so a failed migration deletes no earlier backups. The set with the
  // newest stamp, normally the one just made, stays on disk as the rollback.
  prune_old_backups([](const std::string& m) { base::log("[machine] migration cleanup: {}", m); });
  return {};
}



}  // namespace td::workspace
