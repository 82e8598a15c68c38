#include "workspace/runtime/host_preparation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "base/child_process.h"
#include "fake_tools.h"
#include "helper/root_helper_script.h"
#include "support/requirement.h"
#include "workspace/runtime/scripts.h"

namespace td::workspace {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// pkexec needs polkit on a system bus; this one runs its arguments as the (root) caller, or acts
// out the prompt: PKEXEC_STANDIN=refuse answers like a dismissed prompt, =slow waits first, =hang
// waits long, =lie prints the success word and fails.
constexpr const char* kPkexecStandin = R"(#!/bin/sh
case "$PKEXEC_STANDIN" in
  refuse) exit 126 ;;
  slow) sleep 0.5 ;;
  hang) sleep 30 ;;
  lie) cat >/dev/null; echo HOST_PREP_OK; exit 1 ;;
esac
exec "$@"
)";

const std::string kHeader = "=== This computer: systemd-nspawn runs the workspace ===";
// This line announces the prompt, so its absence from the output is also how a test shows that
// nobody was asked.
const std::string kAsking =
    "  → asking for permission once (pkexec): install systemd-container if needed, the workspace helper, and a sudoers "
    "rule for it";

// lstat reports on a link itself, not on its target. The mask 07777 drops the file type and keeps
// the permission bits with setuid, setgid and sticky, so a regular file with st_mode 0100755 gives
// 0755.
mode_t mode_of(const fs::path& p) {
  // Zeroed, so a path that lstat cannot read gives mode 0, which equals none of the expected
  // modes.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class HostPreparation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) TD_REQUIREMENT_MISSING() << "host preparation installs root-owned files; the tests need root";
    char tmpl[] = "/tmp/td-host-prep-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "sudoers.d");
    fs::create_directories(root_ / "tmp");
    write_file(root_ / "bin" / "pkexec", kPkexecStandin);
    // write_file does not make the file executable, and a PATH search would pass over it.
    fs::permissions(root_ / "bin" / "pkexec", fs::perms(0755));
    helper_ = root_ / "prefix" / "libexec" / "velk-tessaren" / "tessaren-workspace";
    env_.emplace_back(std::make_unique<ScopedEnv>("TESSAREN_WSL_HELPER", helper_.string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("PATH", (root_ / "bin").string() + ":" + ::getenv("PATH")));
    // Staged files go below this folder, which lets the tests check that it is empty once a
    // preparation has ended.
    env_.emplace_back(std::make_unique<ScopedEnv>("TMPDIR", (root_ / "tmp").string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("USER", "root"));
    env_.emplace_back(std::make_unique<ScopedEnv>("PKEXEC_STANDIN", std::nullopt));
    env_.emplace_back(std::make_unique<ScopedEnv>("TD_LOG_PATH", (root_ / "td.log").string()));
    // The no-prompt message names a folder of the user's configuration.
    env_.emplace_back(std::make_unique<ScopedEnv>("APPDATA", (root_ / "appdata").string()));
    options_.sudoers_path = root_ / "sudoers.d" / "velk-tessaren-user";
    // These go through the administrator prompt (its stand-in); the direct run as root has its own.
    options_.as_root = false;
    // The ready lines are said once per process, so without this reset a test's result would
    // depend on which tests ran before it.
    reset_host_ready_said();
  }
  void TearDown() override {
    env_.clear();
    reset_host_ready_said();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  std::expected<void, std::string> prepare(Lines& lines) {
    return ensure_host_ready([&lines](const std::string& l) { lines.push_back(l); }, options_);
  }

  fs::path root_;
  fs::path helper_;
  HostPrepOptions options_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(HostPreparation, InstallsHelperAndSudoersRuleThenSaysReadyOnce) {
  Lines lines;
  auto done = prepare(lines);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(lines, (Lines{kHeader, "  → workspace helper not installed (or not allowed for this user): installing it",
                          kAsking, "    HOST_PREP_OK", "  ✓ workspace helper 22 installed"}));

  EXPECT_EQ(read_file(helper_), helper::root_helper_script());
  EXPECT_EQ(mode_of(helper_), 0755u);
  const fs::path legacy = helper_.parent_path() / "tessaren-wsl";
  ASSERT_TRUE(fs::is_symlink(legacy));
  // The target is a bare file name, so the second name resolves within whichever folder holds
  // both.
  EXPECT_EQ(fs::read_symlink(legacy), fs::path("tessaren-workspace"));

  const fs::path& rule = options_.sudoers_path;
  EXPECT_EQ(mode_of(rule), 0440u);
  EXPECT_EQ(read_file(rule), "# Velk Tessaren: lets root manage the Velk-Workspace machine through this one helper.\n"
                             "root ALL=(root) NOPASSWD: " + helper_.string() + "\n"
                             "root ALL=(root) NOPASSWD: " + legacy.string() + "\n");
  auto visudo = base::run({.argv = {"visudo", "-cf", rule.string()}});
  ASSERT_TRUE(visudo);
  EXPECT_EQ(visudo->exit_code, 0) << visudo->out << visudo->err;
  // The private staging folder is gone.
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  EXPECT_EQ(installed_helper_version(), "22");

  // Ready now: the two lines once per process, then nothing.
  lines.clear();
  ASSERT_TRUE(prepare(lines));
  // The run that installed the helper did not count as having said ready: the second call still
  // prints these two lines, and only the third is silent.
  EXPECT_EQ(lines, (Lines{kHeader, "  ✓ workspace helper 22 ready (sudo -n " + helper_.string() + ")"}));
  lines.clear();
  ASSERT_TRUE(prepare(lines));
  EXPECT_TRUE(lines.empty());
}

TEST_F(HostPreparation, OlderHelperIsUpdated) {
  fs::create_directories(helper_.parent_path());
  // Answers 16 whatever it is asked and exits with 0, so it counts as installed and allowed, but
  // too old.
  write_file(helper_, "#!/bin/sh\necho 16\n");
  fs::permissions(helper_, fs::perms(0755));
  Lines lines;
  auto done = prepare(lines);
  ASSERT_TRUE(done) << done.error();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "  → workspace helper is version 16, this build needs 22: updating it");
  EXPECT_EQ(lines.back(), "  ✓ workspace helper 22 installed");
  EXPECT_EQ(installed_helper_version(), "22");
}

// The cases stop at different points: no runner to start, a runner that exits with 126, and one
// that prints the success word but exits with 1. The last shows that the exit status decides,
// whatever the output says.
TEST_F(HostPreparation, FailuresLeaveTheHostAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> standin;
    std::string user;
    std::string runner;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no pkexec", std::nullopt, "root", "td-no-such-pkexec",
       "Tessaren needs root once to set up its workspace container, and pkexec is not installed. Install the "
       "Tessaren package (sudo apt install ./" + package_file_name() + "; it sets this up), or in a terminal run  " +
           write_helper_command() + "  and then the sudo command it prints."},
      {"prompt dismissed", "refuse", "root", "pkexec",
       "host setup through pkexec failed (exit Some(126)); the workspace cannot start without it"},
      {"success word but a failure", "lie", "root", "pkexec",
       "host setup through pkexec failed (exit Some(1)); the workspace cannot start without it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without a value unsets the variable. Both objects end with the loop body, so a case
    // never sees the setting of the one before.
    ScopedEnv standin("PKEXEC_STANDIN", c.standin);
    ScopedEnv user("USER", c.user);
    options_.privilege_runner = c.runner;
    Lines lines;
    auto done = prepare(lines);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_FALSE(fs::exists(helper_));
    EXPECT_FALSE(fs::exists(options_.sudoers_path));
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  }
}

// Installed from the package, the helper and its rule are the package's: nothing is prompted for
// or written over, and the user is told what mends it.
TEST_F(HostPreparation, PackagedHelperIsThePackagesToMend) {
  struct Case {
    const char* name;
    std::optional<std::string> helper;  // the installed helper's text; none: missing
    std::string error;
  };
  // Begins with the bracket that closes the one opened in not_in_order: the parts join as "(helper
  // version 16, this build needs 22). Reinstall the Tessaren package" and so on.
  const std::string reinstall = "). Reinstall the Tessaren package (sudo apt install --reinstall ./" +
                                package_file_name() + "), then click Retry.";
  const std::string not_in_order =
      "Tessaren's package is installed, but its workspace helper or systemd-container is not in order (helper version ";
  // The cases differ in what the helper answers: failing without output reads as not allowed, 16
  // as the wrong version, and no file as missing.
  const std::vector<Case> cases = {
      // What a helper run through sudo -n gives when the user is not in the package's group.
      // The account of the real uid (root here), not the USER of the environment.
      {"user not in the group", "#!/bin/sh\nexit 1\n",
       "Tessaren's package is installed, but root is not yet allowed to run its workspace helper. An administrator adds "
       "you to the group velk-tessaren (sudo adduser root velk-tessaren); then log out and back in, and click Retry."},
      {"helper of another version", "#!/bin/sh\necho 16\n", not_in_order + "16, this build needs 22" + reinstall},
      {"helper missing", std::nullopt, not_in_order + "missing, this build needs 22" + reinstall},
  };
  // Naming the test's own helper path as the packaged one is what makes ensure_host_ready treat it
  // as the package's property.
  options_.packaged_helper = helper_.string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv user("USER", "ada");
    std::error_code ec;
    fs::remove(helper_, ec);
    if (c.helper) {
      fs::create_directories(helper_.parent_path());
      write_file(helper_, *c.helper);
      fs::permissions(helper_, fs::perms(0755));
    }
    Lines lines;
    auto done = prepare(lines);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(std::find(lines.begin(), lines.end(), kAsking), lines.end());
    if (c.helper) {
      EXPECT_EQ(read_file(helper_), *c.helper);
    } else {
      EXPECT_FALSE(fs::exists(helper_));
    }
    EXPECT_FALSE(fs::exists(options_.sudoers_path));
  }
}

// The rule names the account of the process's real uid: whatever USER says (another user, the
// rule's own word ALL, a second rule after a line break, nothing) never reaches it.
TEST_F(HostPreparation, TheRuleNamesTheRealUserWhateverUserSays) {
  const std::string rule = "# Velk Tessaren: lets root manage the Velk-Workspace machine through this one helper.\n"
                           "root ALL=(root) NOPASSWD: " + helper_.string() + "\n"
                           "root ALL=(root) NOPASSWD: " + (helper_.parent_path() / "tessaren-wsl").string() + "\n";
  const std::vector<std::optional<std::string>> users = {
      "ALL", "ada", "bad user", "a:b", "ada\nALL ALL=(ALL) NOPASSWD: ALL", "", std::nullopt};
  for (const auto& value : users) {
    SCOPED_TRACE(value.value_or("(unset)"));
    ScopedEnv user("USER", value);
    ScopedEnv logname("LOGNAME", value);
    std::error_code ec;
    // With helper and rule left in place, the next round would find the host ready and write
    // nothing, and the comparison would read the previous round's rule.
    fs::remove(helper_, ec);
    fs::remove(options_.sudoers_path, ec);
    Lines lines;
    auto done = prepare(lines);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(options_.sudoers_path), rule);
  }
}

// Length counts too: 32 characters pass and 33 do not. In sudoers a percent sign begins a group
// and a hash mark a numeric id or a comment, while comma, colon and equals sign separate its
// parts. A leading dash is refused but a leading underscore is accepted, and the accented name
// fails on its two bytes outside ASCII.
TEST(SudoersUserName, OnlyThePortableSetAndNeverTheRulesWord) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"ada", true},          {"ada.lovelace", true}, {"a_b-c", true},       {"Ada9", true},
      {"_svc", true},         {"", false},            {"ALL", false},        {"-ada", false},
      {"a b", false},         {"a:b", false},         {"a,b", false},        {"a=b", false},
      {"a\nb", false},        {"%group", false},      {"#0", false},         {"ad\xc3\xa9", false},
      {std::string(32, 'a'), true}, {std::string(33, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(sudoers_user_name_ok(c.name), c.ok) << '"' << c.name << '"';
}

TEST_F(HostPreparation, OpenPromptIsNarrated) {
  ScopedEnv standin("PKEXEC_STANDIN", "slow");
  options_.prompt_tick = std::chrono::milliseconds(100);
  Lines lines;
  ASSERT_TRUE(prepare(lines));
  size_t waiting = 0;
  for (const auto& l : lines) {
    if (l.starts_with("  … waiting for you to approve the system prompt (your password), ")) ++waiting;
  }
  EXPECT_GE(waiting, 2u);
}

TEST_F(HostPreparation, StoppingEndsTheWaitingPreparation) {
  ScopedEnv standin("PKEXEC_STANDIN", "hang");
  std::stop_source stop;
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto done = ensure_host_ready([](const std::string&) {}, options_, stop.get_token());
  // Joined before the first ASSERT, which may return early: destroying a thread that is still
  // joinable ends the whole process.
  stopper.join();
  ASSERT_FALSE(done);
  // None stands where other failures show Some(126): the preparation was stopped, so there is no
  // exit status to report.
  EXPECT_EQ(done.error(), "host setup through pkexec failed (exit None); the workspace cannot start without it");
  EXPECT_FALSE(fs::exists(helper_));
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

// Already root (no prompt on this computer): the same script runs directly, into a scratch host.
class DirectPreparation : public HostPreparation {
 protected:
  void SetUp() override {
    HostPreparation::SetUp();
    // Leaving the base SetUp early ends only that function, so the check for root is repeated
    // before anything else is done here.
    if (::geteuid() != 0) return;
    for (const char* tool : {"machinectl", "systemd-nspawn", "nft"}) {
      // The script installs a missing one with the package manager: that would change the host.
      if (!have(tool)) TD_REQUIREMENT_MISSING() << tool << " is not installed here";
    }
    ::chmod(root_.c_str(), 0755);
    // The marker and a mode that lets only root write are both conditions for a scratch host, as
    // the refusals tested below show.
    write_file(root_ / ".tessaren-scratch-host", "");
    fs::create_directories(root_ / "etc" / "sudoers.d");
    scratch_.emplace("TESSAREN_SCRATCH_HOST", root_.string());
    options_.as_root = true;
    // This runner does not exist, so if the direct route ever tried to use one, the preparation
    // would fail.
    options_.privilege_runner = "td-no-such-pkexec";
    options_.sudoers_path = "/etc/sudoers.d/velk-tessaren-user";  // what the production default names
  }
  void TearDown() override {
    scratch_.reset();
    HostPreparation::TearDown();
  }
  // The path in the options is taken inside the scratch host: /etc/sudoers.d/velk-tessaren-user
  // lands at root_ followed by that same path.
  fs::path rule() const { return root_ / "etc" / "sudoers.d" / "velk-tessaren-user"; }
  // Optional because root_ is known only in SetUp and a ScopedEnv cannot be assigned later:
  // emplace builds it in place, and reset puts the old value back.
  std::optional<ScopedEnv> scratch_;
};

TEST_F(DirectPreparation, RootWithoutPkexecRunsTheScriptDirectly) {
  Lines lines;
  auto done = prepare(lines);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(lines, (Lines{kHeader, "  → workspace helper not installed (or not allowed for this user): installing it",
                          "  → running as root, so no permission prompt: install systemd-container if needed, the "
                          "workspace helper, and a sudoers rule for it",
                          "    HOST_PREP_OK", "  ✓ workspace helper 22 installed"}));
  EXPECT_EQ(read_file(helper_), helper::root_helper_script());
  EXPECT_EQ(mode_of(helper_), 0755u);
  EXPECT_EQ(fs::read_symlink(helper_.parent_path() / "tessaren-wsl"), fs::path("tessaren-workspace"));
  EXPECT_EQ(mode_of(rule()), 0440u);
  EXPECT_EQ(read_file(rule()), "# Velk Tessaren: lets root manage the Velk-Workspace machine through this one helper.\n"
                               "root ALL=(root) NOPASSWD: " + helper_.string() + "\n"
                               "root ALL=(root) NOPASSWD: " + (helper_.parent_path() / "tessaren-wsl").string() + "\n");
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  EXPECT_FALSE(fs::exists(root_ / "sudoers.d" / "velk-tessaren-user"));
  lines.clear();
  ASSERT_TRUE(prepare(lines));
  EXPECT_EQ(lines, (Lines{kHeader, "  ✓ workspace helper 22 ready (sudo -n " + helper_.string() + ")"}));
}

// Without a prompt nobody confirms what is replaced: only the installed helper path, or a path
// inside a proper scratch host, is ever prepared.
TEST_F(DirectPreparation, RefusesPathsItMayNotReplace) {
  // Shares root_ as a text prefix, as /tmp/a-outside does with /tmp/a, so a comparison of plain
  // strings would take it for inside.
  const fs::path outside = fs::path(root_.string() + "-outside") / "tessaren-workspace";
  const fs::path no_marker = root_ / "no-marker";
  fs::create_directories(no_marker);
  const fs::path open_folder = root_ / "open";
  fs::create_directories(open_folder);
  write_file(open_folder / ".tessaren-scratch-host", "");
  ::chmod(open_folder.c_str(), 0777);
  struct Case {
    const char* name;
    std::optional<std::string> scratch;
    std::vector<std::pair<std::string, std::string>> env;
    fs::path helper;
    std::string error;
  };
  const std::string q = "\"";
  fs::create_directories(outside.parent_path());
  // The folder lies beside root_, where TearDown does not reach. A destructor removes it even when
  // an ASSERT leaves the test early.
  struct RemoveOutside {
    fs::path dir;
    ~RemoveOutside() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_outside{outside.parent_path()};
  // By its text a path through this link lies in the scratch host; only following the link shows
  // that it leads out.
  fs::create_directory_symlink(outside.parent_path(), root_ / "out");
  // The exact message shows which check refused the path. The last two cases use the proper
  // scratch host and helper, so the added variable alone causes the refusal.
  const std::vector<Case> cases = {
      {"no scratch host, a helper path the environment names", std::nullopt, {}, helper_,
       "Tessaren runs as root and installs its workspace helper without a prompt only at "
       "/usr/libexec/velk-tessaren/tessaren-workspace, not at " + q + helper_.string() + q +
           " (TESSAREN_WSL_HELPER); nothing installed"},
      {"a helper behind a link that leaves the scratch host", root_.string(), {}, root_ / "out" / "tessaren-workspace",
       "the workspace helper path " + q + (root_ / "out" / "tessaren-workspace").string() + q +
           " is outside the scratch host " + q + root_.string() + q + "; nothing installed"},
      {"a helper outside the scratch host", root_.string(), {}, outside,
       "the workspace helper path " + q + outside.string() + q + " is outside the scratch host " + q + root_.string() +
           q + "; nothing installed"},
      {"a scratch host without its marker", no_marker.string(), {}, no_marker / "tessaren-workspace",
       "scratch host " + q + no_marker.string() + q + " has no .tessaren-scratch-host marker"},
      {"a scratch host others may write", open_folder.string(), {}, open_folder / "tessaren-workspace",
       "scratch host " + q + open_folder.string() + q + " is not a folder of root's that only root may write"},
      {"a relative scratch host", "tmp/x", {}, helper_, "scratch host \"tmp/x\" is not an absolute path"},
      {"a scratch host that is not canonical", root_.string() + "/./prefix", {}, helper_,
       "scratch host " + q + root_.string() + "/./prefix" + q + " is not an existing canonical path"},
      {"a top-level folder", "/tmp", {}, "/tmp/x/tessaren-workspace", "scratch host \"/tmp\" is a host folder"},
      {"through sudo", root_.string(), {{"SUDO_UID", "1000"}}, helper_,
       "TESSAREN_SCRATCH_HOST is refused through sudo or pkexec"},
      {"through pkexec", root_.string(), {{"PKEXEC_UID", "1000"}}, helper_,
       "TESSAREN_SCRATCH_HOST is refused through sudo or pkexec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without a value unsets what DirectPreparation::SetUp put there, which leaves the
    // first case running as root with no scratch host.
    ScopedEnv scratch("TESSAREN_SCRATCH_HOST", c.scratch);
    ScopedEnv helper("TESSAREN_WSL_HELPER", c.helper.string());
    std::vector<std::unique_ptr<ScopedEnv>> extra;
    for (const auto& [k, v] : c.env) extra.push_back(std::make_unique<ScopedEnv>(k, v));
    Lines lines;
    auto done = prepare(lines);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_FALSE(fs::exists(c.helper));
    EXPECT_FALSE(fs::exists(rule()));
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  }
}

// `--write-helper`: the files and the one command it prints, which works as printed (here run
// without its "sudo", as the tests are root already, into the scratch host).
TEST_F(DirectPreparation, WrittenHelperAndPrintedCommandPrepareTheHost) {
  // The blank in the folder name means the printed command works only if its paths are quoted.
  const fs::path dir = root_ / "host setup";
  auto text = write_helper_files(dir);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(read_file(dir / "tessaren-workspace"), helper::root_helper_script());
  EXPECT_EQ(mode_of(dir / "tessaren-workspace"), 0755u);
  EXPECT_EQ(read_file(dir / "host-preparation.sh"), host_prep_script());
  EXPECT_EQ(mode_of(dir), 0700u);
  const auto at = text->find("  sudo sh -s -- ");
  ASSERT_NE(at, std::string::npos) << *text;
  EXPECT_TRUE(text->starts_with("Wrote the workspace helper 22 and its preparation script to " + dir.string() + ".\n"))
      << *text;
  EXPECT_TRUE(text->ends_with("\n\nThen click Retry in Tessaren.\n")) << *text;
  // Takes the text after the two blanks of indent up to the line end: found at 100 with the line
  // break at 180, that is 78 characters from 102.
  const std::string line = text->substr(at + 2, text->find('\n', at) - at - 2);
  EXPECT_NE(line.find(" < '" + (dir / "host-preparation.sh").string() + "'"), std::string::npos) << line;

  // Dropping the five characters of "sudo " leaves a command whose input comes from a redirection,
  // so it needs a shell to run it as printed.
  auto run = base::run({.argv = {"/bin/sh", "-c", line.substr(std::string("sudo ").size())}});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
  EXPECT_NE(run->out.find("HOST_PREP_OK"), std::string::npos);
  EXPECT_EQ(read_file(helper_), helper::root_helper_script());
  EXPECT_EQ(installed_helper_version(), "22");
  EXPECT_NE(read_file(rule()).find("root ALL=(root) NOPASSWD: " + helper_.string() + "\n"), std::string::npos);

  // Written again over the first copy; never through a link, never into a folder that is a link.
  ASSERT_TRUE(write_helper_files(dir));
  const fs::path link = root_ / "link";
  fs::create_directory_symlink(dir, link);
  auto refused = write_helper_files(link);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "\"" + link.string() + "\" is not a folder of this user's (nor a symbolic link to one)");
}

// The values are arguments of the script, never part of its text: quotes, blanks, "$(…)", back
// quotes and line breaks reach it as they are, and a staged copy that is not the carried helper is
// never installed.
TEST_F(HostPreparation, ValuesReachTheScriptAsData) {
  // This file appears only if a shell evaluates one of the values; run carries both forms of
  // command substitution to bring that out.
  const fs::path marker = root_ / "marker";
  const std::string run = "$(touch " + marker.string() + ") `touch " + marker.string() + "`";
  const fs::path staged = root_ / "staged";
  write_file(staged, "#!/bin/sh\necho staged\n");
  auto digest = base::run({.argv = {"sha256sum", staged.string()}});
  ASSERT_TRUE(digest && digest->success());
  // sha256sum prints 64 hex digits and then the file name; only the digits are the checksum.
  const std::string sha = digest->out.substr(0, 64);
  // The marker's path brings its slashes along, so this one string stands for several nested
  // folders, which the script has to create.
  const fs::path odd = root_ / ("it's \"odd\"; " + run) / "tessaren-workspace";

  struct Case {
    const char* name;
    std::string user;
    fs::path helper;
    std::string sha;
    // Tells which check ended the script: 4 for a checksum that does not match the staged copy, 5
    // for a refused account, 0 when everything is installed.
    int exit_code;
    bool installed;
    // With "0" the request comes from root, so a rule for nobody is refused. The other cases leave
    // the variable unset, and root is then accepted.
    std::optional<std::string> asked_by{};  // PKEXEC_UID
  };
  // A name outside the portable set, the rule's word ALL, no account, or an account that did not
  // ask: refused (status 5) before anything is installed.
  const std::vector<Case> cases = {
      {"a folder with quotes and commands in its name", "root", odd, sha, 0, true},
      {"a user with a quote and a command", "a'b " + run, helper_, sha, 5, false},
      {"the rule's word ALL", "ALL", helper_, sha, 5, false},
      {"a name like an option", "-ada", helper_, sha, 5, false},
      {"a second rule after a line break", "root\nALL ALL=(ALL) NOPASSWD: ALL", helper_, sha, 5, false},
      {"no such account", "td-no-such-user", helper_, sha, 5, false},
      {"an account that did not ask", "nobody", helper_, sha, 5, false, "0"},
      {"a checksum with line breaks and commands", "root", helper_, "0\n" + run + "\n" + sha, 4, false},
      {"a staged copy that is not the carried helper", "root", helper_, std::string(64, '0'), 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv asked_by("PKEXEC_UID", c.asked_by);
    // Started without values first: the script comes in on standard input, and with nothing after
    // -- it must stop with status 2.
    auto r = base::run({.argv = {"/bin/sh", "-s", "--"}, .stdin_data = std::string(host_prep_script())});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 2) << "no values";

    std::vector<std::string> argv = {"/bin/sh", "-s", "--"};
    // host_prep_args alone sets the order of the values. Each becomes one argv element with no
    // quoting added, which is what keeps quotes, blanks and line breaks whole.
    for (auto& value : host_prep_args(c.user, staged.string(), c.helper.string(), c.sha, options_.sudoers_path)) {
      argv.push_back(std::move(value));
    }
    r = base::run({.argv = argv, .stdin_data = std::string(host_prep_script())});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, c.exit_code) << r->out << r->err;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(fs::exists(c.helper), c.installed);
    if (c.installed) {
      EXPECT_EQ(read_file(c.helper), "#!/bin/sh\necho staged\n");
      EXPECT_EQ(fs::read_symlink(c.helper.parent_path() / "tessaren-wsl"), fs::path("tessaren-workspace"));
    }
    if (c.exit_code == 0) {
      EXPECT_EQ(read_file(options_.sudoers_path),
                "# Velk Tessaren: lets root manage the Velk-Workspace machine through this one helper.\n"
                "root ALL=(root) NOPASSWD: " + c.helper.string() + "\n"
                "root ALL=(root) NOPASSWD: " + (c.helper.parent_path() / "tessaren-wsl").string() + "\n");
    } else {
      EXPECT_FALSE(fs::exists(options_.sudoers_path));
    }
    if (c.exit_code == 4) {
      EXPECT_NE(r->err.find("the staged workspace helper is not the one this application carries"), std::string::npos);
    }
    if (c.exit_code == 5) {
      EXPECT_NE(r->err.find("refusing the user name"), std::string::npos) << r->err;
    }
    std::error_code ec;
    // The next case must start with no helper and no rule, or its checks for absence would find
    // the files of this one.
    fs::remove_all(c.helper.parent_path(), ec);
    fs::remove(options_.sudoers_path, ec);
  }
}

}  // namespace
}  // namespace td::workspace
