// The program started as root on a computer without pkexec: its first set-up run prepares the host
// itself, with the preparation script run directly, into a scratch host the test gives
// (TESSAREN_SCRATCH_HOST, the helper path inside it), never the host's system folders. `sudo` is a
// stand-in that lets only the helper's version query through, so nothing after the preparation
// reaches the host's machines.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "base/child_process.h"
#include "helper/root_helper_script.h"
#include "program_log.h"
#include "support/requirement.h"

namespace {

namespace fs = std::filesystem;
using td::testing_support::AppHome;
using td::testing_support::AppProcess;
using td::testing_support::program_log;
using td::testing_support::read_text;

constexpr const char* kSudoStandin = R"(#!/bin/sh
# sudo for this test: only "sudo -n <helper> --helper-version" runs; the machine list is empty
# (no machine here); every other call is refused.
[ "$1" = -n ] && shift
if [ "$#" -eq 2 ] && [ "$2" = --helper-version ]; then exec "$1" --helper-version; fi
if [ "$2" = -l ]; then exit 0; fi
echo "sudo stand-in: refused" >&2
exit 1
)";

bool on_path(const std::string& tool) {
  const auto r = td::base::run({.argv = {"sh", "-c", "command -v " + tool + " >/dev/null 2>&1"}});
  return r && r->success();
}

// The ensure-workspace step's record once the step has ended, or an empty object.
nlohmann::json step_record(const AppHome& home, const std::string& id) {
  const auto doc = nlohmann::json::parse(read_text(home.config() / "setup-steps-workspace.json"), nullptr, false);
  if (!doc.is_object() || !doc.contains(id)) return nlohmann::json::object();
  return doc[id];
}

// A scratch host in the test's home: root's, closed to others, with its marker, and the helper
// path inside it.
class RootHostPrepProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) TD_REQUIREMENT_MISSING() << "the preparation installs root-owned files; the tests need root";
    for (const char* tool : {"machinectl", "systemd-nspawn", "nft", "visudo"}) {
      // The script installs a missing machine tool with the package manager: that would change the host.
      if (!on_path(tool)) TD_REQUIREMENT_MISSING() << tool << " is not installed here";
    }
    host = fs::canonical(home.root()) / "host";
    fs::create_directories(host / "etc" / "sudoers.d");
    ::chmod(host.c_str(), 0755);
    std::ofstream(host / ".tessaren-scratch-host").flush();
    helper = host / "usr/libexec/velk-tessaren/tessaren-workspace";
  }

  AppHome home;
  fs::path host;
  fs::path helper;
};

TEST_F(RootHostPrepProcess, RootWithoutPkexecPreparesTheScratchHostDirectly) {
  if (std::getenv("DISPLAY") == nullptr) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
  if (on_path("pkexec")) GTEST_SKIP() << "this computer has pkexec; the test is of one without it";
  const fs::path bin = home.root() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "sudo") << kSudoStandin;
  fs::permissions(bin / "sudo", fs::perms(0755));
  const char* path = std::getenv("PATH");

  AppProcess app(home, {},
                 {{"TESSAREN_WSL_HELPER", helper.string()},
                  {"TESSAREN_SCRATCH_HOST", host.string()},
                  {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                  {"TD_TEST_LAUNCH_RESUME_MS", "200"}},
                 TD_APP_BINARY);
  // The first set-up run starts by itself on a fresh home and halts after the preparation (the
  // stand-in refuses the machine's start).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (program_log(home).find("[machine-startup] auto-run setup run finished:") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << program_log(home);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  const auto record = step_record(home, "ensure-workspace");
  const std::string output = record.value("output", "");
  for (const std::string line :
       {"=== This computer: systemd-nspawn runs the workspace ===",
        "  → workspace helper not installed (or not allowed for this user): installing it",
        "  → running as root, so no permission prompt: install systemd-container if needed, the workspace helper, "
        "and a sudoers rule for it",
        "    HOST_PREP_OK", "  ✓ workspace helper 22 installed"}) {
    EXPECT_NE(output.find(line + "\n"), std::string::npos) << line << "\n" << output << "\n" << program_log(home);
  }
  EXPECT_EQ(output.find("pkexec is not installed"), std::string::npos) << output;

  // The same result files as through the prompt, inside the scratch host.
  EXPECT_EQ(read_text(helper), td::helper::root_helper_script());
  const fs::path legacy = helper.parent_path() / "tessaren-wsl";
  EXPECT_EQ(fs::read_symlink(legacy), fs::path("tessaren-workspace"));
  EXPECT_EQ(read_text(host / "etc/sudoers.d/velk-tessaren-user"),
            "# Velk Tessaren: lets root manage the Velk-Workspace machine through this one helper.\n"
            "root ALL=(root) NOPASSWD: " + helper.string() + "\n"
            "root ALL=(root) NOPASSWD: " + legacy.string() + "\n");
}

// The command the no-prompt message names, run as the program: `--write-helper <folder>` writes the
// helper and the script and prints the one sudo line, which works as printed (run here without its
// "sudo", the tests being root already, into a scratch host).
TEST_F(RootHostPrepProcess, WriteHelperPrintsACommandThatPreparesTheHost) {
  const fs::path dir = home.root() / "host-setup";

  td::base::ChildLaunch launch;
  launch.argv = {TD_APP_BINARY, "--write-helper", dir.string()};
  launch.env = {{"TESSAREN_WSL_HELPER", helper.string()}, {"TESSAREN_SCRATCH_HOST", host.string()}, {"USER", "root"}};
  const auto written = td::base::run(launch);
  ASSERT_TRUE(written);
  ASSERT_EQ(written->exit_code, 0) << written->out << written->err;
  EXPECT_EQ(read_text(dir / "tessaren-workspace"), td::helper::root_helper_script());
  const std::string& text = written->out;
  const auto at = text.find("\n  sudo sh -s -- ");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string line = text.substr(at + 3, text.find('\n', at + 1) - at - 3);
  EXPECT_TRUE(line.ends_with(" < '" + (dir / "host-preparation.sh").string() + "'")) << line;

  const auto ran = td::base::run({.argv = {"/bin/sh", "-c", line.substr(std::string("sudo ").size())}});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 0) << ran->out << ran->err;
  EXPECT_EQ(read_text(helper), td::helper::root_helper_script());
  EXPECT_NE(read_text(host / "etc/sudoers.d/velk-tessaren-user").find("root ALL=(root) NOPASSWD: " + helper.string()),
            std::string::npos);

  // Without a folder the run says how it is used.
  const auto bare = td::base::run({.argv = {TD_APP_BINARY, "--write-helper"}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->exit_code, 2);
  EXPECT_EQ(bare->err, std::string("usage: ") + TD_APP_BINARY + " --write-helper <folder>\n");
}

}  // namespace
