/*
 * Checks the move of a workspace to a new image, mostly by making one step fail and looking at
 * what has and has not happened by then. The text helpers and the pruning of old backups are
 * tested directly. The Migration fixture runs migrate_to_new_tarball() against a fake helper
 * program whose answers are set with respond() and whose calls are recorded. Those calls show the
 * order the code must keep: tag check, manifest, full export, home archive, and removal of the old
 * machine only after both backups exist.
 */
#include "workspace/image/image_migration.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/child_process.h"
#include "fake_tools.h"
#include "runner_surroundings.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"
#include "support/test_clock.h"

namespace td::workspace {
namespace {

using namespace std::chrono_literals;
using testing::count_of;
using testing::ScopedEnv;
using testing::WorkspaceEnv;
using testing::write_file;
namespace fs = std::filesystem;

TEST(MigrationTexts, Manifest) {
  // The 3 among the package names is no string and is dropped from the list, and the empty units
  // array produces no heading.
  nlohmann::json audit = {{"tier", "history"}, {"apt", {"git", 3, "htop"}}, {"units", nlohmann::json::array()}};
  EXPECT_EQ(migration_manifest_text("v30", "v31", audit),
            "# Workspace migration v30 -> v31\n\n"
            "This workspace was re-imaged. Your home directory was preserved; the items below\n"
            "lived OUTSIDE /home/velk and did NOT survive. Ask your AI to reinstall what you\n"
            "still need -- e.g. \"reinstall everything in my migration manifest\".\n\n"
            "## apt packages you had installed\n\n```\nsudo-free image: ask your AI, or run as root:\n"
            "apt-get update && apt-get install -y \\\n  git \\\n  htop\n```\n\n");
  // A failed scan still gives a manifest, with a closing note in place of the lists, so the user
  // is told that something may be missing.
  auto failed = migration_manifest_text("a", "b", {{"tier", "scan-failed"}});
  EXPECT_TRUE(failed.ends_with("Nothing detected. If something you installed by hand is missing, it was outside\n"
                               "the scan's reach; reinstall it the way you originally did.\n"));
  EXPECT_TRUE(migration_manifest_text("a", "b", {{"units", {"x.service"}}}).ends_with(
      "## systemd units you had added\n\n- x.service\n"));
}

// The scan's output is searched for a line starting with a brace, past any noise before it and
// ignoring what follows, with the carriage return tolerated. Broken JSON becomes the tier
// "scan-failed", while output without any JSON gives an empty object, so callers can tell the two
// apart.
TEST(MigrationTexts, AuditOutputAndPaths) {
  EXPECT_EQ(parse_audit_output("noise\n  {\"tier\": \"history\"}\r\nlog after\n")["tier"], "history");
  EXPECT_EQ(parse_audit_output("{broken\n")["tier"], "scan-failed");
  EXPECT_TRUE(parse_audit_output("no json").empty());
  EXPECT_EQ(windows_to_wsl_path("C:\\Users\\a\\b.tar"), "/mnt/c/Users/a/b.tar");
  EXPECT_EQ(windows_to_wsl_path("/home/u/x.tar"), "/home/u/x.tar");
  EXPECT_TRUE(valid_image_tag("v31-full"));
  // Tags become part of file names and of a shell command in the machine, so quotes, spaces,
  // separators, path steps and a leading dash are all refused, as is an empty tag.
  for (const char* bad : {"", "v1;rm -rf /", "../x", "-v", "a b", "v1'"}) EXPECT_FALSE(valid_image_tag(bad)) << bad;
}

// The two files of a backup belong together through their time stamp, and pruning works on whole
// sets. Four sets of two files leave one set, so six files go: three of 1 MiB and three of a
// single byte, reported as 3 MB.
TEST(MigrationPrune, KeepsOnlyTheNewestSet) {
  WorkspaceEnv env;
  fs::path dir = env.root() / "backup";
  fs::create_directories(dir);
  for (const char* s : {"20250101T000000Z", "20250201T000000Z", "20250301T000000Z", "20260115T093000Z"}) {
    write_file(dir / fmt::format("Velk-Workspace-v30-rollback-{}.tar", s), std::string(1'048'576, 'x'));
    write_file(dir / fmt::format("Velk-Workspace-home-v30-{}.tar.gz", s), "h");
  }
  // Ends in .tar like a backup but does not follow the backup names, so it must survive.
  write_file(dir / "notes.tar", "n");
  std::vector<std::string> lines;
  prune_old_backups_in(dir, [&](const std::string& l) { lines.push_back(l); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "  ✓ pruned 6 old backup file(s), freed 3 MB (kept newest set 20260115T093000Z)");
  EXPECT_TRUE(fs::exists(dir / "notes.tar"));
  EXPECT_TRUE(fs::exists(dir / "Velk-Workspace-home-v30-20260115T093000Z.tar.gz"));
  // The two files of the newest set and notes.tar.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);
}

// Resets the workspace state before and after each test, because it is shared by the whole process
// and would carry over into the next one.
class Migration : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::reset_workspace_state();
    runner_ = &testing::quiet_own_runner();
  }
  void TearDown() override {
    testing::reset_workspace_state();
  }
  // Counts the helper calls that contain the word, not how often it occurs within them.
  size_t calls_with(const std::string& word) {
    size_t n = 0;
    for (const auto& c : env_.helper_calls()) n += c.find(word) != std::string::npos;
    return n;
  }
  // The test's own runner, handed to what it builds: made in SetUp, after the workspace state is reset.
  ManagementRunner* runner_ = nullptr;
  WorkspaceEnv env_;
  // Declared after env_ because its initializer reads env_.root(). It sends the backup folder into
  // the test's own directory instead of the user's data folder.
  ScopedEnv data_{"XDG_DATA_HOME", (env_.root() / "data").string()};
  ImageDownloader downloader_{{.clock = base::system_clock()}};
  // Its wall clock starts at 2026-01-01 00:00:00 UTC, the stamp the backups carry.
  test::TestClock clock_;
};

TEST_F(Migration, FailedExportRemovesNothing) {
  // The answer looks at the first argument alone, so commands run inside the machine still get the
  // default reply. The manifest is written before the export, which is why its log line appears
  // although the migration failed.
  env_.respond("case \"$1\" in --export) echo 'tessaren-workspace: export failed' >&2; exit 1 ;; esac");
  auto r = migrate_to_new_tarball(*runner_, clock_, downloader_, env_.root() / "install", "v30", "v31");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("migration: full backup export failed: ")) << r.error();
  EXPECT_EQ(calls_with("--unregister"), 0u);
  EXPECT_NE(env_.log().find("[wsl-migrate] migration manifest written to ~/.velk"), std::string::npos);
}

TEST_F(Migration, FailedHomeArchiveKeepsTheMachine) {
  // Here the export succeeds and the archive fails. The match is on the whole argument list
  // because tar is run inside the machine and its words come late in the call.
  env_.respond("case \"$*\" in *--export*) exit 0 ;; *'tar czf'*) echo 'tar: cannot open' ; exit 2 ;; esac");
  auto r = migrate_to_new_tarball(*runner_, clock_, downloader_, env_.root() / "install", "v30", "v31");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("migration: /home backup failed before unregister, aborting migration to keep the "
                                    "workspace machine intact. Cause: "))
      << r.error();
  // The error must name the export already made, since that file is what the user can still
  // restore from.
  EXPECT_NE(r.error().find(". Full-workspace rollback is still at \"" + (env_.root() / "data").string() +
                           "/Velk/TessarenDesktop/backup/Velk-Workspace-v30-rollback-"),
            std::string::npos)
      << r.error();
  // The rollback artifact carries the handed clock's UTC time.
  EXPECT_NE(r.error().find("/Velk-Workspace-v30-rollback-20260101T000000Z.tar\""), std::string::npos) << r.error();
  EXPECT_EQ(calls_with("--unregister"), 0u);
  // The archive comes out of the machine on the helper's standard output, never through a folder
  // the machine shares; the half-written one is gone.
  EXPECT_EQ(calls_with("-u root -- tar czf - -C /home velk"), 1u);
  EXPECT_EQ(calls_with("/mnt/host"), 0u);
  std::vector<std::string> homes;
  for (const auto& entry : fs::directory_iterator(env_.root() / "data/Velk/TessarenDesktop/backup")) {
    if (entry.path().filename().string().find("-home-") != std::string::npos) homes.push_back(entry.path());
  }
  EXPECT_TRUE(homes.empty()) << homes.front();
}

TEST_F(Migration, FailedReimportRollsBackToTheExport) {
  // A regular file stands where a parent folder is needed, so creating file/install fails. This
  // places the failure after the old machine has been removed, the point from which a rollback is
  // required.
  write_file(env_.root() / "file", "x");
  auto r = migrate_to_new_tarball(*runner_, clock_, downloader_, env_.root() / "file" / "install", "v20-full", "v31-full");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("migration failed (failed to create workspace dir ")) << r.error();
  EXPECT_NE(r.error().find("); restored from rollback artifact \"" + (env_.root() / "data").string() +
                           "/Velk/TessarenDesktop/backup/Velk-Workspace-v20-full-rollback-"),
            std::string::npos)
      << r.error();
  EXPECT_NE(env_.log().find("[wsl-migrate] rolling back from "), std::string::npos);
  // Stop, export, removal, then the rollback's removal and import of the export.
  std::vector<std::string> life_cycle;
  // Calls that act on the machine as a whole start with the option itself, while commands run
  // inside it start differently and are left out. Cutting at the first space keeps just the
  // option.
  for (const auto& c : env_.helper_calls()) {
    if (c.starts_with("--")) life_cycle.push_back(c.substr(0, c.find(' ')));
  }
  // The first --unregister removes the old machine. The second clears whatever the failed import
  // may have left, so that the name is free for the rollback's --import.
  EXPECT_EQ(life_cycle, (std::vector<std::string>{"--terminate", "--export", "--unregister", "--unregister", "--import"}));
}

// The manifest quotes what the scan found in the machine; a name with line breaks in it stays text.
TEST_F(Migration, ManifestTravelsEncoded) {
  // The fake scan reports a package name with line breaks and a heredoc end marker in it. The
  // export then fails on purpose, which ends the migration soon after the manifest has been
  // written.
  env_.respond(
      "case \"$*\" in\n"
      " *velk-image-baseline*) echo 'noise'; echo '{\"tier\":\"history\",\"apt\":[\"git\",\"x\\nMANIFESTEOF\\ntouch "
      "/tmp/pwned\"]}' ;;\n"
      " --export*) echo 'tessaren-workspace: stop here' >&2; exit 1 ;;\n"
      "esac\n");
  ASSERT_FALSE(migrate_to_new_tarball(*runner_, clock_, downloader_, env_.root() / "install", "v20-full", "v31-full"));
  std::string call;
  for (const auto& c : env_.helper_calls()) {
    if (c.find("| base64 -d > /home/velk/.velk/migration-manifest-v20-full-to-v31-full.md") != std::string::npos) call = c;
  }
  ASSERT_FALSE(call.empty()) << testing::read_file(env_.helper_dir() / "calls.log");
  // Cuts out the text between "echo " (5 characters) and the pipe. Base64 contains no spaces,
  // quotes or line breaks, so whatever the package name holds, it cannot end the shell word early.
  auto begin = call.find("echo ") + 5;
  auto encoded = call.substr(begin, call.find(" | base64") - begin);
  auto decoded = base::run({.argv = {"base64", "-d"}, .stdin_data = encoded});
  ASSERT_TRUE(decoded && decoded->success());
  nlohmann::json audit = {{"tier", "history"}, {"apt", {"git", "x\nMANIFESTEOF\ntouch /tmp/pwned"}}};
  // Decoding must give back exactly the text built from the same audit data, with the name's line
  // breaks intact and one newline added at the end.
  EXPECT_EQ(decoded->out, migration_manifest_text("v20-full", "v31-full", audit) + "\n");
  EXPECT_NE(env_.log().find("[wsl-migrate] migration manifest written to ~/.velk"), std::string::npos);
}

TEST_F(Migration, UnsafeTagChangesNothing) {
  auto r = migrate_to_new_tarball(*runner_, clock_, downloader_, env_.root() / "install", "v30'; rm -rf ~; '", "v31");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("migration: invalid image tag ")) << r.error();
  // The tag is checked before the first helper call, so a refused one leaves the machine untouched
  // and does not even stop it.
  EXPECT_TRUE(env_.helper_calls().empty());
}

}  // namespace
}  // namespace td::workspace
