/*
 * Drives the program's helper runs through their entry functions and judges them by return value,
 * files left in a temporary folder and captured standard error. The WSL install tests mostly pass
 * a FakeRunner, so the helper's choice of programs can be checked without starting them; one test
 * uses the default runner, and the RunHidden tests start real child processes. The clipboard and
 * installer tests pass whole argument lists, where an empty optional means the arguments were not
 * taken as a helper run. Captured standard error has to be collected before the next capture
 * starts.
 */
#include "entry/helper_runs.h"
#include "entry/services.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/slot.h"
#include "core/desktop/desktop.h"
#include "test_support.h"

namespace td::entry {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct Call {
  std::string program;
  std::vector<std::string> args;
  // ElementsAre compares recorded calls with this, so program, argument order and argument count
  // must all match exactly.
  bool operator==(const Call&) const = default;
};

// Records the programs the helper would run and answers with canned results.
struct FakeRunner {
  std::vector<Call> calls;
  std::map<std::string, HiddenRun> answers;

  // The returned function keeps a pointer to this object, so the FakeRunner must outlive it and
  // must not be moved meanwhile.
  HiddenRunner runner() {
    return [this](const std::string& program, const std::vector<std::string>& args) {
      calls.push_back({program, args});
      // A program without a canned answer gets a default HiddenRun, inserted by the map lookup;
      // the call is recorded either way.
      return answers[program];
    };
  }
};

TEST(WslInstallHelper, RunsTheWslToolWithoutAnInstaller) {
  TempDir dir;
  FakeRunner fake;
  fake.answers["wsl.exe"] = {5, "installing...\n"};
  // Neither folder level exists yet, so the helper has to create both before it can write its
  // files.
  const fs::path folder = dir / "work" / "nested";

  // An installer path that leads to no file selects the same wsl.exe route as passing no path at
  // all.
  EXPECT_EQ(run_wsl_install_helper(folder.string(), (dir / "missing.msi").string(), fake.runner()), 5);

  EXPECT_THAT(fake.calls, ElementsAre(Call{"wsl.exe", {"--install", "--no-distribution", "--web-download"}}));
  // The started file holds the process id of the process running the helper, here the test itself.
  EXPECT_EQ(read_file(folder / "wsl-install.started"), std::to_string(::getpid()));
  EXPECT_EQ(read_file(folder / "wsl-install.out"), "installing...\n");
  EXPECT_EQ(read_file(folder / "wsl-install.rc"), "5");
}

TEST(WslInstallHelper, WslToolWithoutExitCodeCountsAsOne) {
  TempDir dir;
  FakeRunner fake;
  fake.answers["wsl.exe"] = {std::nullopt, "could not start wsl.exe: No such file or directory"};
  // A run without an exit code still has to leave a number behind: the empty optional becomes 1 in
  // both the return value and the rc file, while the start error lands in the out file.
  EXPECT_EQ(run_wsl_install_helper(dir.path().string(), std::nullopt, fake.runner()), 1);
  EXPECT_EQ(read_file(dir / "wsl-install.out"), "could not start wsl.exe: No such file or directory");
  EXPECT_EQ(read_file(dir / "wsl-install.rc"), "1");
}

TEST(WslInstallHelper, NegativeResultCodeIsWrittenWithSign) {
  TempDir dir;
  FakeRunner fake;
  fake.answers["wsl.exe"] = {-2147024891, ""};
  EXPECT_EQ(run_wsl_install_helper(dir.path().string(), std::nullopt, fake.runner()), -2147024891);
  EXPECT_EQ(read_file(dir / "wsl-install.rc"), "-2147024891");
}

TEST(WslInstallHelper, ExistingInstallerRunsMsiAndFeatureStepsThenIsDeleted) {
  TempDir dir;
  const fs::path installer = dir / "wsl.msi";
  write_file(installer, "MSI");
  FakeRunner fake;
  fake.answers["msiexec.exe"] = {0, "msi says hi"};
  // The missing exit code makes the whole run return 1 although msiexec.exe gave 0. The text given
  // here must not show up in the out file.
  fake.answers["dism.exe"] = {std::nullopt, "dism output is not kept"};
  const fs::path folder = dir / "work";

  // both texts may come wrapped in double quotes
  EXPECT_EQ(run_wsl_install_helper("\"" + folder.string() + "\"", "\"" + installer.string() + "\"", fake.runner()), 1);

  EXPECT_THAT(fake.calls,
              ElementsAre(Call{"msiexec.exe", {"/i", installer.string(), "/qn", "/norestart"}},
                          Call{"dism.exe",
                               {"/online", "/enable-feature", "/featurename:VirtualMachinePlatform", "/all", "/norestart"}}));
  // Exit codes appear as Some(0) or None. The msi entry includes the program's output, the vmp
  // entry just its result.
  EXPECT_EQ(read_file(folder / "wsl-install.out"), "\n[msi] msi says hi exit Some(0)\n[vmp] dism exit None\n");
  EXPECT_EQ(read_file(folder / "wsl-install.rc"), "1");
  // The installer is removed even though the second step brought back no exit code.
  EXPECT_FALSE(fs::exists(installer));
}

TEST(WslInstallHelper, RealRunOnLinuxFindsNoWslTool) {
  TempDir dir;
  // PATH names a folder that was never created, so the lookup of wsl.exe fails the same way on any
  // machine.
  testing::ScopedEnv path("PATH", (dir / "empty-bin").string());
  EXPECT_EQ(run_wsl_install_helper(dir.path().string(), std::nullopt), 1);
  EXPECT_EQ(read_file(dir / "wsl-install.out"), "could not start wsl.exe: No such file or directory");
}

TEST(WslInstallHelper, NeverWritesThroughALinkedFolder) {
  TempDir dir;
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "td-wsl-install");
  FakeRunner fake;
  fake.answers["wsl.exe"] = {0, "ok"};
  // The run still returns wsl.exe's 0; refusing to write through the link shows only in the target
  // folder staying empty.
  EXPECT_EQ(run_wsl_install_helper((dir / "td-wsl-install").string(), std::nullopt, fake.runner()), 0);
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST(WslInstallHelper, StripQuotes) {
  // Repeated quotes are stripped from both ends, two on each side here, while a quote inside the
  // text stays. Text made of nothing but quotes becomes empty.
  EXPECT_EQ(strip_quotes("\"\"C:\\x\"\""), "C:\\x");
  EXPECT_EQ(strip_quotes("a\"b"), "a\"b");
  EXPECT_EQ(strip_quotes("\"\""), "");
}

TEST(RunHidden, CollectsStdoutThenStderrAndTheExitCode) {
  // The shell writes err first, yet out comes first in the result: the order is by stream, not by
  // time.
  const HiddenRun run = run_hidden("sh", {"-c", "echo err >&2; echo out; exit 3"});
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.output, "out\nerr\n");
}

TEST(RunHidden, StandardInputIsEmpty) {
  // Without arguments cat reads standard input until it ends, so an inherited terminal or open
  // pipe would make this call hang.
  const HiddenRun run = run_hidden("cat", {});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "");
}

TEST(RunHidden, ArgumentsAreNeverSeenByAShell) {
  // A shell would expand $HOME, end the command at the semicolon and run id; echo printing the
  // text unchanged shows that none took part.
  const HiddenRun run = run_hidden("echo", {"$HOME;", "`id`"});
  EXPECT_EQ(run.output, "$HOME; `id`\n");
}

TEST(RunHidden, SignalOrMissingProgramHasNoExitCode) {
  // The shell kills itself with SIGTERM, so it ends by signal and has no exit status to report.
  const HiddenRun killed = run_hidden("sh", {"-c", "kill -TERM $$"});
  EXPECT_EQ(killed.exit_code, std::nullopt);

  const HiddenRun missing = run_hidden("td-no-such-program", {});
  EXPECT_EQ(missing.exit_code, std::nullopt);
  EXPECT_EQ(missing.output, "could not start td-no-such-program: No such file or directory");
}

using Argv = std::vector<std::string>;

TEST(ClipboardHelper, TheRealHelperAnswersAClipboardRunWithItsOwnExitCode) {
  // The helper runs start before everything else, with only what they need installed.
  install_helper_run_services();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(clipboard_helper_main(Argv{"velk-tessaren", "--clipboard-hold"}), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "no file \n");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(clipboard_helper_main(Argv{"velk-tessaren", "--bridge", "--clipboard-check"}), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ClipboardHelper, TheAnnotateToolsHelperGetsTheArgumentsUnchanged) {
  Argv seen;
  {
    // The replacement lasts until the end of this block. It captures seen by reference, which is
    // why seen is declared outside.
    base::ScopedInstall helper(desktop::tools(), [&](desktop::Tools& tools) {
      tools.clipboard_helper_main = [&](std::span<const std::string> args) {
        seen.assign(args.begin(), args.end());
        return 7;
      };
    });
    EXPECT_EQ(clipboard_helper_main(Argv{"velk-tessaren", "--clipboard-hold", "a.png"}), 7);
    EXPECT_EQ(clipboard_helper_main(Argv{"velk-tessaren", "--clipboard"}), std::nullopt);
  }
  // Still the first call's arguments, so the plain --clipboard call did not reach the replaced
  // helper.
  EXPECT_EQ(seen, (Argv{"velk-tessaren", "--clipboard-hold", "a.png"}));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(clipboard_helper_main(Argv{"velk-tessaren", "--clipboard-get"}), 1);
  ::testing::internal::GetCapturedStderr();
}

// A handed-over installer runs silently with the three switches and the flag records the install;
// with the program present nothing runs. Every outcome is status 0.
TEST(CompanionInstallerCheck, RunsAHandedOverInstallerOnceAndAlwaysAnswersZero) {
  testing::TempDir dir;
  testing::ScopedEnv no_log_file("TD_LOG_PATH", std::nullopt);
  testing::ScopedEnv appdata("APPDATA", (dir.path() / "appdata").string());
  testing::ScopedEnv local("LOCALAPPDATA", (dir.path() / "local").string());
  const std::filesystem::path installer = dir.path() / "setup.sh";
  std::ofstream(installer) << "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args\"\n";
  std::filesystem::permissions(installer, std::filesystem::perms::owner_all);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(maybe_handle_cli(Argv{"velk-tessaren", "--check-and-upgrade-vd", "--bundled-installer", installer.string()}),
            0);
  const std::string said = ::testing::internal::GetCapturedStderr();
  // Nothing is installed and no --bundled-version was passed, hence the two placeholders.
  EXPECT_THAT(said, HasSubstr("[vd-install] installed vb = <none> ; bundled = <unknown>\n"));
  EXPECT_THAT(said, HasSubstr("[vd-install] vb installer exited 0\n"));
  EXPECT_EQ(read_file(dir.path() / "args"), "/S /NOLAUNCH /NODESKTOP\n");
  // The two backslashes in the raw string are one escaped backslash in JSON, so vb_dir joins the
  // local folder and Velk Bridge with a single backslash.
  EXPECT_EQ(read_file(dir.path() / "appdata/tessaren-desktop/vb-installed-by-vt.flag"),
            R"({"installed_by":"tessaren","source":"bundled","vb_dir":")" + (dir.path() / "local").string() +
                R"(\\Velk Bridge"})");

  // With the old marker gone, a new args file could only come from a second installer run.
  std::filesystem::remove(dir.path() / "args");
  std::filesystem::create_directories(dir.path() / "local/Velk Bridge");
  // Two bytes are enough for the program to count as present, but hold no version to read, which
  // leads to the SKIP message below.
  std::ofstream(dir.path() / "local/Velk Bridge/velk-bridge.exe") << "MZ";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(maybe_handle_cli(Argv{"velk-tessaren", "--check-and-upgrade-vb", "--bundled-version", " 2.0 ",
                                  "--bundled-installer", installer.string()}),
            0);
  // The version was passed as " 2.0 " and is reported with the blanks trimmed.
  const std::string skipped = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(skipped, HasSubstr("installed vb = <none> ; bundled = 2.0\n"));
  EXPECT_THAT(skipped, HasSubstr("vb exe present but its version could not be read -> SKIP"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "args"));

  ::testing::internal::CaptureStderr();
  // The installer option alone, without a check switch, is not a helper run: empty result and
  // nothing printed.
  EXPECT_EQ(maybe_handle_cli(Argv{"velk-tessaren", "--bundled-installer", "x"}), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace td::entry
