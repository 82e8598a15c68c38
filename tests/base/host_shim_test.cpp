/*
 * Checks the layer that lets callers written for wsl.exe work on a Linux host. Commands naming
 * that program are turned into a helper run through sudo, while list and status queries are
 * answered here, from what machinectl says. status_query_mode() sorts the arguments,
 * status_answer_text() writes the reply, and linux_status_answer() joins the two with the
 * machine's state. A fake machinectl, steered by environment variables, takes the place of the
 * real one. Throughout, nullopt means there is no answer to give, which differs from an empty
 * list.
 */
#include "base/host_shim.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace td::base::host {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Sets a variable, or unsets it for nullopt, and puts the former state back on destruction. Just
// the name's pointer is kept, so the name must outlive the object; the callers here pass literals.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the change, since setenv() may invalidate the pointer getenv() returned.
    if (const char* old = ::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HostShim, ImageLabel) { EXPECT_EQ(image_label("Velk-Workspace"), "systemd-nspawn: Velk-Workspace"); }

TEST(HostShim, IsWslProgram) {
  // What counts is the last path component, split at either kind of slash, in any letter case and
  // with one .exe removed.
  for (std::string yes : {"wsl", "wsl.exe", "WSL.EXE", "C:\\WINDOWS\\SYSTEM32\\WSL.EXE", "/usr/bin/wsl", "dir/Wsl"}) {
    EXPECT_TRUE(is_wsl_program(yes)) << yes;
  }
  // One suffix is removed, so wsl.exe.exe leaves wsl.exe and fails; /wsl/ ends in an empty
  // component.
  for (std::string no : {"wslconfig", "wsl.exe.bak", "wsl.exe.exe", "", "/wsl/", "bash", "xwsl"}) {
    EXPECT_FALSE(is_wsl_program(no)) << no;
  }
}

TEST(HostShim, HelperPathPrefersNonBlankEnvironmentValueAsWritten) {
  {
    ScopedEnv env("TESSAREN_WSL_HELPER", "  /opt/x helper ");
    // Blankness is judged without the spaces, but the value comes back with them.
    EXPECT_EQ(linux_helper_path(), "  /opt/x helper ");
  }
  // Blank or unset: the installed helper, else the legacy one, else the installed path anyway.
  std::string fallback = fs::exists(kHelperPath)         ? std::string(kHelperPath)
                         : fs::exists(kLegacyHelperPath) ? std::string(kLegacyHelperPath)
                                                         : std::string(kHelperPath);
  // Text that is not UTF-8 is treated like a blank or unset value.
  for (std::optional<std::string> v : {std::optional<std::string>("   "), std::optional<std::string>(""),
                                       std::optional<std::string>("\xff\xfe"), std::optional<std::string>()}) {
    ScopedEnv env("TESSAREN_WSL_HELPER", v);
    EXPECT_EQ(linux_helper_path(), fallback);
  }
}

TEST(HostShim, CommandsRunTheHelperThroughSudo) {
  ScopedEnv env("TESSAREN_WSL_HELPER", "/tmp/helper");
  // With -n, sudo fails instead of asking for a password, so a call without a terminal cannot hang
  // on the prompt.
  EXPECT_EQ(wsl_std_command().argv, (Args{"sudo", "-n", "/tmp/helper"}));
  EXPECT_EQ(std_command("C:\\Windows\\System32\\wsl.exe").argv, (Args{"sudo", "-n", "/tmp/helper"}));
  // Other programs are passed through without sudo or the helper.
  EXPECT_EQ(std_command("/usr/bin/df").argv, (Args{"/usr/bin/df"}));
}

TEST(HostShim, StatusQueryMode) {
  struct Case {
    Args args;
    // nullopt marks arguments that are not a plain query and so must go to the helper.
    std::optional<std::string> mode;
  };
  // Blank arguments are dropped first. The order of flags does not matter, and --running alone
  // already means runq, but a verbose flag beside it gives v. One argument outside the known set,
  // such as -d, rules the query out.
  std::vector<Case> cases = {
      {{"--status"}, "status"},
      {{"--status", "x"}, std::nullopt},
      {{"--list"}, "v"},
      {{"-l"}, "v"},
      {{"-l", "-q"}, "q"},
      {{"--list", "--quiet"}, "q"},
      {{"-l", "-q", "--running"}, "runq"},
      {{"-l", "--running", "-q"}, "runq"},
      {{"-l", "--running"}, "runq"},
      {{"-l", "--running", "-v"}, "v"},
      {{"-l", "--verbose"}, "v"},
      {{"-l", "-d", "x"}, std::nullopt},
      {{"", "-l", " "}, "v"},
      {{}, std::nullopt},
      {{" ", "\t"}, std::nullopt},
      {{"-d", "Velk-Workspace", "-l"}, std::nullopt},
      {{"--terminate", "Velk-Workspace"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_query_mode(c.args), c.mode) << ::testing::PrintToString(c.args);
  }
}

TEST(HostShim, StatusAnswerText) {
  const std::string header = "  NAME              STATE           VERSION\n";
  // After the mode and the name come two flags: whether the image exists, and whether it is
  // running.
  EXPECT_EQ(status_answer_text("status", "M", false, false),
            "Default Version: 2\nRuntime: systemd-nspawn (Velk Tessaren Linux host)\n");
  EXPECT_EQ(status_answer_text("q", "Velk-Workspace", true, false), "Velk-Workspace\n");
  EXPECT_EQ(status_answer_text("q", "Velk-Workspace", false, false), "");
  EXPECT_EQ(status_answer_text("runq", "Velk-Workspace", true, true), "Velk-Workspace\n");
  EXPECT_EQ(status_answer_text("runq", "Velk-Workspace", true, false), "");
  // The name is padded to 17 characters and followed by a space: Velk-Workspace has 14, so four
  // spaces follow. The 21-character name further down is not cut and gets the one space.
  EXPECT_EQ(status_answer_text("v", "Velk-Workspace", true, false), header + "* Velk-Workspace    Stopped         2\n");
  EXPECT_EQ(status_answer_text("v", "Velk-Workspace", true, true), header + "* Velk-Workspace    Running         2\n");
  EXPECT_EQ(status_answer_text("v", "Velk-Workspace", false, false), header);
  EXPECT_EQ(status_answer_text("v", "A-Name-Longer-Than-17", true, true),
            header + "* A-Name-Longer-Than-17 Running         2\n");
}

TEST(HostShim, ShellQuote) {
  // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped quote
  // added, and the quoting reopened.
  EXPECT_EQ(shell_quote("echo it's"), "'echo it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("$(rm -rf /) `x` \"y\""), "'$(rm -rf /) `x` \"y\"'");
}

// A fake machinectl first on PATH, configured through the environment it inherits.
class FakeMachinectl : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/td-shim-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_symlink(fs::path(TD_SOURCE_DIR) / "tests/fixtures/fake-machinectl", dir_ / "machinectl");
    // The fake's folder goes first so that it wins the lookup; the rest of PATH stays usable for
    // what the script itself runs.
    path_.emplace("PATH", dir_.string() + ":" + ::getenv("PATH"));
    log_.emplace("FAKE_MACHINECTL_LOG", (dir_ / "calls.log").string());
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Gives an empty string when the log does not exist, that is, when the fake was not called.
  std::string calls() {
    std::ifstream f(dir_ / "calls.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  fs::path dir_;
  // Optional because the values are not known before SetUp(). They are restored when the fixture
  // is destroyed, after TearDown() has removed the folder.
  std::optional<ScopedEnv> path_, log_;
};

TEST_F(FakeMachinectl, AnswersFromMachineState) {
  const std::string header = "  NAME              STATE           VERSION\n";
  struct Case {
    std::optional<std::string> image, state;
    Args args;
    std::string answer;
  };
  // Both running and degraded count as Running; closing, or no state at all, counts as Stopped.
  // Without an image the lists are empty but still answers.
  std::vector<Case> cases = {
      {"Velk-Workspace", "running", {"-l", "-q"}, "Velk-Workspace\n"},
      {"Velk-Workspace", "running", {"-l", "--running", "-q"}, "Velk-Workspace\n"},
      {"Velk-Workspace", "degraded", {"-l", "-v"}, header + "* Velk-Workspace    Running         2\n"},
      {"Velk-Workspace", "closing", {"-l", "-v"}, header + "* Velk-Workspace    Stopped         2\n"},
      {"Velk-Workspace", std::nullopt, {"-l", "-v"}, header + "* Velk-Workspace    Stopped         2\n"},
      {"Velk-Workspace", std::nullopt, {"-l", "--running"}, ""},
      {std::nullopt, std::nullopt, {"-l", "-q"}, ""},
      {std::nullopt, std::nullopt, {"-l", "--running", "-q"}, ""},
      {std::nullopt, std::nullopt, {"-l", "-v"}, header},
      {std::nullopt, std::nullopt, {"--status"}, "Default Version: 2\nRuntime: systemd-nspawn (Velk Tessaren Linux host)\n"},
  };
  for (const auto& c : cases) {
    ScopedEnv image("FAKE_MACHINE_IMAGE", c.image);
    ScopedEnv state("FAKE_MACHINE_STATE", c.state);
    EXPECT_EQ(linux_status_answer(c.args, "Velk-Workspace"), c.answer) << ::testing::PrintToString(c.args);
  }
  // The image is looked up before the state, and the fake's log keeps that order.
  EXPECT_NE(calls().find("show-image Velk-Workspace -p Name --value\nshow Velk-Workspace -p State --value\n"),
            std::string::npos);
}

TEST_F(FakeMachinectl, NoAnswerForOtherCommandsOrWithoutAMachineManager) {
  EXPECT_EQ(linux_status_answer({"-d", "Velk-Workspace", "--", "true"}, "Velk-Workspace"), std::nullopt);
  EXPECT_EQ(calls(), "");  // not a query: machinectl is not asked
  ScopedEnv mode("FAKE_MACHINECTL_MODE", "nobus");
  EXPECT_EQ(linux_status_answer({"-l", "-q"}, "Velk-Workspace"), std::nullopt);
}

TEST(HostShim, NoAnswerWhenMachinectlCannotStart) {
  // PATH is replaced, not extended, so no machinectl can be found, and a failed start gives
  // nullopt as well.
  ScopedEnv path("PATH", "/nonexistent-td-dir");
  EXPECT_EQ(linux_status_answer({"-l", "-q"}, "Velk-Workspace"), std::nullopt);
}

}  // namespace
}  // namespace td::base::host
