/*
 * Drives fresh_import and rollback_from_export against a scripted helper and a local image server,
 * then judges them by the returned value, the helper's call log, the server's requests and the log
 * text. The fixture puts the image in the tarball cache first, so an import can succeed with no
 * request to the server. A test sets the helper's answers with respond before the call under test,
 * because the helper reads them when it is called.
 */
#include "workspace/image/fresh_import.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "image_server.h"
#include "runner_surroundings.h"
#include "core/workspace/exec/exec_gates.h"
#include "workspace/image/image_download.h"
#include "workspace/image/image_source.h"
#include "core/workspace/exec/machine_queries.h"
#include "workspace/runtime/nspawn_runtime.h"
#include "core/workspace/exec/management_command.h"
#include "workspace/image/rollback.h"

namespace td::workspace {
namespace {

using namespace std::chrono_literals;
using testing::count_of;
using testing::DownloadEnv;
using testing::write_file;
namespace fs = std::filesystem;

class FreshImport : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)take_verified_tarball();
    // The workspace state outlives a single test in this process, so it is reset here and again in
    // TearDown.
    testing::reset_workspace_state();
    runner_ = &testing::quiet_own_runner();
    install_dir_ = d_.env().root() / "data" / "install";
    fs::create_directories(tarball_cache_dir());
    write_file(cached_tarball_path(), d_.image());
  }
  void TearDown() override {
    testing::reset_workspace_state();
  }
  // rfind at position 0 matches only at the start, so this is a prefix test. The order of the
  // helper's log is kept, which lets a test check the order of steps by index.
  std::vector<std::string> calls_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : d_.env().helper_calls()) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }

  // The test's own runner, handed to what it builds: made in SetUp, after the workspace state is reset.
  ManagementRunner* runner_ = nullptr;
  DownloadEnv d_;
  fs::path install_dir_;
};

TEST_F(FreshImport, CachedImageIsImportedStampedAndSeeded) {
  // Arguments that end in " id" are the default-user check and get a user other than root; other
  // calls, the import and the stamp included, print dark-seeded and succeed.
  d_.env().respond("case \"$*\" in *' id') echo 'uid=1001(velk)' ;; *) echo dark-seeded ;; esac");
  auto r = fresh_import(*runner_, d_.downloader(), install_dir_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(d_.server().requests().empty());
  EXPECT_TRUE(fs::is_directory(install_dir_));
  auto imports = calls_starting("--import");
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0], fmt::format("--import Velk-Workspace {} {} --version 2", install_dir_.string(),
                                    cached_tarball_path().string()));
  auto log = d_.env().log();
  EXPECT_NE(log.find("[wsl-import]   ✓ workspace image already downloaded"), std::string::npos) << log;
  EXPECT_NE(log.find("[wsl-import] editor seeded DARK"), std::string::npos) << log;
  auto in_machine = calls_starting("-d");
  ASSERT_EQ(in_machine.size(), 3u);  // stamp, default user, seed
  EXPECT_EQ(in_machine[0], "-d Velk-Workspace -u root -- bash -lc echo " + tarball_version() + " > /etc/velk-tarball-version");
  // There is no -u here, unlike in the stamp: the answer has to come from the machine's default
  // user.
  EXPECT_EQ(in_machine[1], "-d Velk-Workspace -- id");
}

TEST_F(FreshImport, FailedDefaultUserCheckAndSeedStillSucceed) {
  // The import and the stamp exit with 0 and anything else with 1, so the id check and the seed
  // both fail while the result must still be a success.
  d_.env().respond(
      "case \"$*\" in --import*|*velk-tarball-version*) exit 0 ;; *) echo 'tessaren-workspace: no' >&2; exit 1 ;; esac");
  auto r = fresh_import(WslDistroRuntime(testing::skipping_waits(), *runner_));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::is_directory(WslDistroRuntime(testing::skipping_waits(), *runner_).directory()));
  EXPECT_NE(d_.env().log().find("[wsl-import] dark seed failed (non-fatal, enforce converges later): "), std::string::npos);
}

// The import of a whole image, and of a whole exported machine, takes minutes: neither may run
// under the runner's one-minute default.
TEST(ImportLimits, ImportsGetAtLeastTheFirstImportLimit) {
  EXPECT_GE(FreshImportTiming{}.import_limit, 600s);
  EXPECT_GE(RollbackTiming{}.import_limit, 600s);
}

TEST_F(FreshImport, AnExistingMachineFailsTheImportAndNothingIsStamped) {
  // Only the import fails. A stamp or seed would succeed if it were tried, so the empty list of -d
  // calls below shows that nothing ran after the import.
  d_.env().respond(
      "case \"$1\" in --import) echo 'tessaren-workspace: A distribution with the supplied name already exists.' >&2; "
      "exit 1 ;; esac");
  auto r = fresh_import(*runner_, d_.downloader(), install_dir_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("already exists"), std::string::npos) << r.error();
  EXPECT_TRUE(calls_starting("-d").empty());
}

TEST_F(FreshImport, DirectoryThatCannotBeCreatedStopsBeforeTheDownload) {
  fs::remove(cached_tarball_path());
  // A regular file stands where the parent folder would have to be, so creating the folder fails
  // even for root, whom permission bits would not stop.
  write_file(d_.env().root() / "data" / "file", "x");
  auto r = fresh_import(*runner_, d_.downloader(), d_.env().root() / "data" / "file" / "install");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("failed to create workspace dir ")) << r.error();
  EXPECT_TRUE(d_.server().requests().empty());
  EXPECT_TRUE(d_.env().helper_calls().empty());
}

using Rollback = FreshImport;

// Rollback is an alias of the fixture, giving this test its own suite name with the same set-up.
// rollback_from_export returns text in both outcomes, so the wording alone tells them apart.
TEST_F(Rollback, RestoredOrArtifactKept) {
  const fs::path artifact = d_.env().root() / "Velk-Workspace-v30-rollback-20260115T093000Z.tar";
  write_file(artifact, "tar");
  const std::string shown = "\"" + artifact.string() + "\"";
  // Unregistering fails as if no machine were there, and the import must still be tried.
  d_.env().respond("case \"$1\" in --unregister) echo 'no machine' >&2; exit 1 ;; esac");
  auto text = rollback_from_export(*runner_, artifact, install_dir_, "home restore failed");
  EXPECT_EQ(text, "migration failed (home restore failed); restored from rollback artifact " + shown);
  auto imports = calls_starting("--import");
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0], fmt::format("--import Velk-Workspace {} {} --version 2", install_dir_.string(), artifact.string()));

  // Replaces the first response: now unregistering succeeds and the import fails, so the message
  // has to carry both causes and the command for recovery by hand.
  d_.env().respond("case \"$1\" in --import) echo 'tessaren-workspace: import failed' >&2; exit 1 ;; esac");
  text = rollback_from_export(*runner_, artifact, install_dir_, "cause");
  EXPECT_TRUE(text.starts_with("migration failed (cause) AND rollback also failed (")) << text;
  EXPECT_NE(text.find("); rollback artifact preserved at " + shown + ": run `wsl"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("run `wsl --import Velk-Workspace <dir> " + shown + " --version 2` manually to recover."));
  EXPECT_TRUE(fs::exists(artifact));
  EXPECT_NE(d_.env().log().find("[wsl-migrate] rolling back from " + shown + " due to: cause"), std::string::npos);
}

}  // namespace
}  // namespace td::workspace
