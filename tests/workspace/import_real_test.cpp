// The image life cycle against the real root helper and the cached test workspace image: a fresh
// import that boots and passes the deep verification, the import with recovery, a migration that
// keeps the home directory, and a rollback to the machine's export. The machine name is the
// host's one: these run only from the ctest entry that holds the workspace machine lock, and never
// touch a Velk-Workspace that is not the test image's.

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/machine_editor_front.h"

#include "base/child_process.h"
#include "base/debug_form.h"
#include "fake_tools.h"
#include "image_server.h"
#include "support/machine_lock.h"
#include "support/requirement.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"
#include "workspace/image/fresh_import.h"
#include "workspace/image/image_migration.h"
#include "workspace/image/image_source.h"
#include "core/workspace/exec/image_stamp.h"
#include "workspace/image/rollback.h"
#include "workspace/image/workspace_import.h"
#include "workspace/image/boot_readiness.h"
#include "workspace/runtime/boot_sequence.h"
#include "workspace/runtime/deep_verify.h"
#include "workspace/runtime/nspawn_runtime.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/services/held_children.h"
#include "workspace/test_runner.h"

namespace td::workspace {
namespace {

using namespace std::chrono_literals;
using testing::count_of;
using testing::ScopedEnv;
namespace fs = std::filesystem;

const fs::path kTree = "/var/lib/machines/Velk-Workspace";
const fs::path kTestMarker = kTree / "etc/tessaren-test-image";

void reset_all() {
  reset_exec_gates();
  reset_machine_queries();
  code_server_child().clear();
  reset_boot_log_shown();
  set_last_import_raw({});
}

base::ChildResult run_argv(std::vector<std::string> argv) {
  auto r = base::run({.argv = std::move(argv)}, 60s);
  return r ? *r : base::ChildResult{};
}

class RealImport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TD_REAL_IMPORT_TESTS")) GTEST_SKIP() << "run through the workspace_import_real_helper test";
    if (::geteuid() != 0) TD_REQUIREMENT_MISSING() << "sudo -n runs the helper only for root here";
    lock_.emplace();
    if (!run_argv({"sh", "-c", "command -v systemd-nspawn && command -v machinectl"}).success())
      TD_REQUIREMENT_MISSING() << "systemd-container is not installed";
    auto path = run_argv({TD_SOURCE_DIR "/tests/standins/workspace-image/build-image.sh", "--print-path"});
    image_ = path.out.substr(0, path.out.find('\n'));
    if (image_.empty() || !fs::exists(image_))
      TD_REQUIREMENT_MISSING() << "no test workspace image at '" << image_ << "': the workspace_image test builds it";
    if ((fs::exists(kTree) && !fs::exists(kTestMarker)) || fs::exists(kTree.string() + ".raw"))
      GTEST_SKIP() << "this host has a Velk-Workspace of its own; the tests never touch it";
    if (!run_argv({"unshare", "--mount", "--pid", "--fork", "true"}).success())
      TD_REQUIREMENT_MISSING() << "this host cannot create mount/pid namespaces, so no machine can boot";
    reset_all();
    // The download serves the test image from loopback; XDG_DATA_HOME lies under the host's /tmp,
    // which the machine sees at /mnt/host/tmp.
    download_.emplace(image_);
    helper_.emplace("TESSAREN_WSL_HELPER", TD_BINARY_DIR "/src/helper/tessaren-workspace");
    remove_test_machine();
    // The editor port is the program's front, which its set-up callback starts; here the test's own.
    td::test::ensure_editor_front();
    armed_ = true;
  }

  void TearDown() override {
    if (armed_) remove_test_machine();
    helper_.reset();
    download_.reset();
    reset_all();
  }

  // Only a machine made from the test image is ever removed.
  void remove_test_machine() {
    if (!fs::exists(kTree) || fs::exists(kTestMarker)) {
      auto r = runner_.run_timeout({"--unregister", std::string(kMachineName)}, 120s);
      ASSERT_TRUE(r) << r.error();
    }
  }

  WslResult as_root(const std::string& command) {
    return runner_.run({"-d", std::string(kMachineName), "-u", "root", "--", "bash", "-c", command});
  }
  WslResult as_velk(const std::string& command) {
    return runner_.run({"-d", std::string(kMachineName), "-u", "velk", "--", "bash", "-c", command});
  }
  // code-server's liveness as the runtime and the deep verification ask after it: through the
  // machine, never by the host's code-server port, which a workspace beside these may hold.
  static CodeServerLiveness in_machine() {
    CodeServerLiveness liveness;
    liveness.http_liveness = [] { return HttpLiveness::not_alive; };
    liveness.alive = []() -> std::expected<bool, std::string> {
      auto r = exec_in_distro({"bash", "-lc", "pgrep -f 'code-server' >/dev/null && echo YES || echo NO"});
      if (!r) return std::unexpected(r.error());
      return r->find("YES") != std::string::npos;
    };
    return liveness;
  }
  DeepVerify::Boundaries verify_boundaries() {
    DeepVerify::Boundaries boundaries = workspace_verify_boundaries(testing::system_waits(), runner_);
    boundaries.alive = in_machine().alive;
    return boundaries;
  }
  BootLineSink sink() {
    return [this](const std::string& l) { out_ += l + "\n"; };
  }

  std::string image_;
  std::optional<testing::DownloadEnv> download_;
  std::optional<ScopedEnv> helper_;
  bool armed_ = false;
  // The runner the machine's commands go through; it never takes an answer on the host's
  // code-server port for this machine's.
  ManagementRunner& runner_ =
      testing::new_test_runner({.clock = base::system_clock(), .http_liveness = [] { return HttpLiveness::not_alive; }});
  std::optional<td::test::MachineLock> lock_;  // released after TearDown
  std::string out_;
};

TEST_F(RealImport, FreshImportBootsAndPassesDeepVerification) {
  const WslDistroRuntime runtime(testing::system_waits(), runner_, MachineRuntimeTiming{}, in_machine());
  auto imported = fresh_import(runtime);
  ASSERT_TRUE(imported) << imported.error() << "\n" << download_->env().log();
  EXPECT_TRUE(fs::is_directory(runtime.directory()));
  EXPECT_NE(download_->env().log().find("[wsl-import] editor seeded DARK"), std::string::npos)
      << download_->env().log();
  EXPECT_EQ(read_installed_version(), tarball_version());

  auto booted = wait_distro_exec_ready(runner_, sink(), base::system_clock());
  ASSERT_TRUE(booted) << booted.error() << "\n" << out_;
  EXPECT_EQ(testing::count_lines_with_number(out_, "  ✓ the workspace started in ", "s (systemd: running)") +
                count_of(out_, "s (systemd: degraded; one of its per-user services did not start"),
            1u)
      << out_;
  EXPECT_NE(out_.find("  ── systemd boot log ──\n"), std::string::npos);

  out_.clear();
  auto verified = DeepVerify(verify_boundaries()).verify_and_repair(sink());
  ASSERT_TRUE(verified) << verified.error().text << "\n" << out_;
  EXPECT_NE(out_.find("  ✓ workspace machine 'Velk-Workspace' is registered\n"), std::string::npos) << out_;
  // The image's own unit is one an older version wrote (code-server on the editor port, which the
  // front holds): the first round moves it to its socket, and the editor answers through the front.
  EXPECT_NE(out_.find("  ✗ code-server LISTENING on :7380 inside the workspace machine\n"
                      "    → REPAIR: (re)starting code-server on the correct bind-addr...\n"
                      "    ✓ code-server (re)started\n"),
            std::string::npos)
      << out_;
  EXPECT_EQ(count_of(out_, "verification round"), 1u) << out_;
  EXPECT_EQ(as_root("grep -c -- '--socket /run/velk-editor/code-server/code-server.sock' "
                    "/etc/systemd/system/code-server.service")
                .value_or(""),
            "1\n");
  EXPECT_TRUE(out_.ends_with("✓ Workspace verified end-to-end. Step is genuinely complete.\n")) << out_;

  auto settings = as_velk("cat ~/.local/share/code-server/User/settings.json");
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_NE(settings->find("\"workbench.colorTheme\": \"Default Dark Modern\""), std::string::npos) << *settings;
}

// The set-up's narrated boot from nothing, then again on the installed machine, then the plain
// explicit start, each with the workspace services themselves.
TEST_F(RealImport, LoggedBootInstallsThenFindsTheMachineCurrent) {
  LoggedBootOptions options;
  // The host is prepared by the helper tests' set-up; this run never asks for a password.
  options.prep.privilege_runner = "td-no-such-pkexec";
  options.prep.as_root = false;
  options.verify_boundaries = [this] { return verify_boundaries(); };
  const WslDistroRuntime runtime(testing::system_waits(), runner_, MachineRuntimeTiming{}, in_machine());
  std::vector<double> pcts;
  auto progress = [&](double pct, const std::string&) { pcts.push_back(pct); };

  auto first = runtime.setup_and_start_logged(sink(), progress, options);
  ASSERT_TRUE(first) << first.error().text << "\n" << out_;
  EXPECT_NE(out_.find("The workspace is not set up on this computer yet: installing it from the workspace image.\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("  ✓ workspace machine imported\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("  ✓ velk user already present\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("✓ Workspace verified end-to-end. Step is genuinely complete.\n"), std::string::npos) << out_;
  EXPECT_FALSE(pcts.empty());
  EXPECT_FALSE(distro_boot_in_progress());
  EXPECT_EQ(read_installed_version(), tarball_version());
  EXPECT_TRUE(first->container_exists);
  EXPECT_TRUE(first->container_running);
  EXPECT_TRUE(as_velk("test -d /home/velk/project"));

  out_.clear();
  auto again = runtime.setup_and_start_logged(sink(), progress, options);
  ASSERT_TRUE(again) << again.error().text << "\n" << out_;
  EXPECT_NE(out_.find("  ✓ workspace machine already registered + up to date\n"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("importing"), std::string::npos) << out_;

  auto started = runtime.setup_and_start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->container_exists);
}

TEST_F(RealImport, MigrationKeepsTheHomeAndRollbackRestoresTheExport) {
  const WslDistroRuntime runtime(testing::system_waits(), runner_, MachineRuntimeTiming{}, in_machine());
  auto imported = import_distro_with_recovery(runtime.directory(), image_, sink(), {.clock = base::system_clock(), .runner = runner_});
  ASSERT_TRUE(imported) << imported.error() << "\n" << out_;
  EXPECT_EQ(last_import_raw(), "");
  EXPECT_EQ(count_of(out_, "  ✓ imported the "), 1u) << out_;
  ASSERT_TRUE(wait_distro_exec_ready(runner_, sink(), base::system_clock())) << out_;

  // The old machine: work in the home directory, a change outside it, an older stamp.
  ASSERT_TRUE(as_velk("mkdir -p ~/project && echo kept > ~/project/work.txt"));
  ASSERT_TRUE(as_root("echo old > /root/old-image"));
  ASSERT_TRUE(write_installed_version("v20-full"));

  auto migrated = migrate_to_new_tarball(runner_, base::system_clock(), runtime.downloader(), runtime.directory(), "v20-full", tarball_version());
  ASSERT_TRUE(migrated) << migrated.error() << "\n" << download_->env().log();
  EXPECT_EQ(read_installed_version(), tarball_version());
  EXPECT_EQ(as_velk("cat ~/project/work.txt").value_or("(failed)"), "kept\n");
  EXPECT_EQ(as_velk("stat -c %U:%G ~/project/work.txt").value_or("(failed)"), "velk:velk\n");
  EXPECT_EQ(as_root("test -e /root/old-image && echo there || echo gone").value_or(""), "gone\n");
  EXPECT_TRUE(as_velk("test -s ~/.velk/migration-manifest-v20-full-to-" + tarball_version() + ".md"));

  // An archive that cannot be read never costs the home directory it was to replace.
  const fs::path broken = download_->env().root() / "broken.tar.gz";
  testing::write_file(broken, "not an archive");
  EXPECT_FALSE(restore_home_from_host(runner_, broken, 60));
  EXPECT_EQ(as_velk("cat ~/project/work.txt").value_or("(failed)"), "kept\n");

  // Exactly the migration's pair of backups, readable by their owner only.
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(backup_dir_path())) backups.push_back(e.path());
  ASSERT_EQ(backups.size(), 2u);
  fs::path artifact;
  for (const auto& b : backups) {
    if (b.extension() == ".tar") artifact = b;
    EXPECT_EQ(fs::status(b).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << b;
  }
  ASSERT_FALSE(artifact.empty());
  EXPECT_TRUE(artifact.filename().string().starts_with("Velk-Workspace-v20-full-rollback-")) << artifact;

  // The export is a plain tar archive; the rollback brings the old machine back from it.
  auto text = rollback_from_export(runner_, artifact, runtime.directory(), "test cause");
  EXPECT_EQ(text, "migration failed (test cause); restored from rollback artifact " + base::debug_form(artifact));
  EXPECT_EQ(as_root("cat /root/old-image").value_or("(failed)"), "old\n");
  EXPECT_EQ(read_installed_version(), "v20-full");
  EXPECT_EQ(as_velk("cat ~/project/work.txt").value_or("(failed)"), "kept\n");
  EXPECT_TRUE(fs::exists(artifact));
}

}  // namespace
}  // namespace td::workspace
