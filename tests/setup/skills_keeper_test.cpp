#include <filesystem>
#include <sstream>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/child_process.h"
#include "base/tasks.h"
#include "setup/linux_skills.h"
#include "setup_fixture.h"

namespace td::setup::testing {
namespace {

namespace fs = std::filesystem;
using skills::KeeperTiming;

// Runs a shell text with bash as a workspace command would run, with HOME pointing at the test's
// own folder: standard output (with standard error), or the failure.
workspace::ExecResult run_bash(const fs::path& home, const std::string& command, const std::string& input = {}) {
  base::ChildLaunch launch;
  launch.argv = {"bash", "-c", command};
  launch.env = {{"HOME", home.string()}};
  // Standard input is set just for a non-empty text, so the delivery commands, which carry their
  // data in the command itself, run without it.
  if (!input.empty()) launch.stdin_data = input;
  launch.combine_output = true;
  auto result = base::run(launch, std::chrono::seconds(60));
  if (!result) return std::unexpected(result.error());
  // A non-zero exit becomes the error value with the output inside, so a failed assertion shows
  // what the shell printed. The -1 stands in when there is no exit code.
  if (!result->success()) return std::unexpected(fmt::format("exit status {}: {}", result->exit_code.value_or(-1), result->out));
  return result->out;
}

class SkillsTest : public SetupTest {
 protected:
  // root_ belongs to the base class and is therefore ready before home_ is built from it.
  SkillsTest() : home_(root_ / "home") { fs::create_directories(home_); }

  fs::path skills_dir() const { return home_ / ".claude" / "skills"; }

  // The apply script run once as the workspace runs it (decoded from base64 into bash).
  std::string apply() const {
    // The outer bash starts a second one that reads the script from standard input, the place the
    // script also has behind "base64 -d |" in the last delivery command.
    auto out = run_bash(home_, "bash", skills::apply_script());
    // The streamed error() is evaluated just when the check fails, so it is not read from a result
    // that holds a value.
    EXPECT_TRUE(out.has_value()) << out.error();
    return out.value_or("");
  }

  // The exact line, newline included, that the apply script has to print. Tests compare it with
  // the whole output, standard error included, so a stray warning from the script fails them too.
  static std::string summary(int rewritten, int removed) {
    return fmt::format("linux skills: 62 in the set, {} rewritten, {} Windows-only removed\n", rewritten, removed);
  }

  // Writes a stub whose text differs from the built-in documents, so a stub under a built-in name
  // counts as changed and has to be rewritten.
  void make_skill(const std::string& name) const {
    fs::create_directories(skills_dir() / name);
    td::test::spit(skills_dir() / name / "SKILL.md", "---\nname: " + name + "\n---\n");
  }

  fs::path home_;
};

// Pins names and order together. Other tests reach tessaren-setup by its position, 47 counted from
// zero, so a name added ahead of it shifts that index, and the count of 62 in the expected
// summaries changes as well.
TEST_F(SkillsTest, BuiltInSetHasTheFixedNamesInOrderEachNamingItself) {
  const std::vector<std::string> expected = {
      "tessaren-velk-auth", "tessaren-velk-bridge", "tessaren-velk-bridge-triage", "tessaren-velk-menu",
      "tessaren-ai-agents", "tessaren-ai-agents-dev", "tessaren-ai-threads", "tessaren-ai-threads-api",
      "tessaren-annotate", "tessaren-api", "tessaren-bridges", "tessaren-browser-picker", "tessaren-captions",
      "tessaren-capture-share", "tessaren-claude-auth", "tessaren-claude-management", "tessaren-container",
      "tessaren-container-stats", "tessaren-demo-recording", "tessaren-desktop-sse", "tessaren-dock",
      "tessaren-doctor", "tessaren-eda-discovery", "tessaren-editor-state", "tessaren-embedded-bridge",
      "tessaren-eval", "tessaren-file-transfer", "tessaren-golden-image", "tessaren-key-values",
      "tessaren-lightbulb", "tessaren-monitor", "tessaren-naming", "tessaren-networking", "tessaren-notifications",
      "tessaren-open-url", "tessaren-overview", "tessaren-permissions", "tessaren-port-watcher", "tessaren-ports",
      "tessaren-profile-menu", "tessaren-project-workspaces", "tessaren-recording", "tessaren-runtime-mode",
      "tessaren-screen-lock", "tessaren-self-screenshot", "tessaren-self-update", "tessaren-settings",
      "tessaren-setup", "tessaren-setup-steps", "tessaren-skill-loop", "tessaren-staying-current",
      "tessaren-system-care", "tessaren-topology", "tessaren-ui", "tessaren-volume", "tessaren-wake-repair",
      "tessaren-webview", "tessaren-welcome", "tessaren-who-am-i", "tessaren-widget", "tessaren-workspace-lifecycle",
      "tessaren-workspace-monitoring"};
  std::vector<std::string> names;
  for (const auto& doc : skills::builtin_skills()) {
    names.emplace_back(doc.name);
    EXPECT_TRUE(doc.text.starts_with("---\nname: " + std::string(doc.name) + "\ndescription: >\n  ")) << doc.name;
    // The front matter has to be closed and followed by a blank line and a top-level heading.
    EXPECT_NE(doc.text.find("\n---\n\n# "), std::string_view::npos) << doc.name;
  }
  EXPECT_EQ(names, expected);
}

TEST_F(SkillsTest, ApplyScriptWritesTheSetOnceAndThenOnlyWhatChanged) {
  EXPECT_EQ(apply(), summary(62, 0));
  for (const auto& doc : skills::builtin_skills()) {
    EXPECT_EQ(td::test::slurp(skills_dir() / doc.name / "SKILL.md"), doc.text) << doc.name;
    // No file of this second name may stay beside the document once the pass has ended.
    EXPECT_FALSE(fs::exists(skills_dir() / doc.name / ".SKILL.md.new")) << doc.name;
  }

  // With all documents already equal to the set, a second pass rewrites nothing.
  EXPECT_EQ(apply(), summary(0, 0));

  // A document edited in place (and one deleted) is put back; the others are left as they are.
  td::test::spit(skills_dir() / "tessaren-setup" / "SKILL.md", "edited");
  fs::remove(skills_dir() / "tessaren-ui" / "SKILL.md");
  // Taken after two passes, so an equal time after the third shows that the untouched document was
  // not written again, not even with the same text.
  const auto before = fs::last_write_time(skills_dir() / "tessaren-api" / "SKILL.md");
  // Two rewritten: the edited tessaren-setup and the deleted tessaren-ui.
  EXPECT_EQ(apply(), summary(2, 0));
  EXPECT_EQ(td::test::slurp(skills_dir() / "tessaren-setup" / "SKILL.md"), skills::builtin_skills()[47].text);
  EXPECT_EQ(fs::last_write_time(skills_dir() / "tessaren-api" / "SKILL.md"), before);
}

TEST_F(SkillsTest, ApplyScriptRemovesOnlyWhatTheWindowsPackageAloneDelivered) {
  // Each name the Windows-only package lists, and whether its folder must survive.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"win-only", false},          // a plain Windows-only skill
      {"shared-skill", true},       // another package delivered it too
      {"nested/inner", true},       // holds "/"
      {".hidden", true},            // starts with "."
      {"tessaren-setup", true},     // built-in
      {"my..skill", true},          // holds ".."
      {"missing-folder", true},     // nothing there: not counted
  };
  nlohmann::json windows_skills = nlohmann::json::array();
  for (const auto& [name, kept] : cases) {
    windows_skills.push_back(name);
    // missing-folder is listed in the record but gets no folder, which tests that a name with
    // nothing behind it does not raise the removed count.
    if (name != "missing-folder") make_skill(name);
  }
  // The second package shares one skill with the Windows-only one, which must save that skill. The
  // third has no delivered_skills at all, and the script has to get past such an entry.
  const nlohmann::json record = {
      {"velk/tessaren-windows-bootstrap", {{"delivered_skills", windows_skills}}},
      {"velk/other-tools", {{"delivered_skills", {"shared-skill"}}}},
      {"velk/no-skills", {{"version", "1.0"}}}};
  fs::create_directories(home_ / "velk_modules");
  td::test::spit(home_ / "velk_modules" / ".installed.json", record.dump());

  // Of the six folders made, win-only is the one that may go, hence 1 removed. All 62 are
  // rewritten because tessaren-setup holds a stub and the other documents do not exist yet.
  EXPECT_EQ(apply(), summary(62, 1));
  for (const auto& [name, kept] : cases) {
    // This folder was never made, so the check for a surviving folder cannot apply to it.
    if (name == "missing-folder") continue;
    EXPECT_EQ(fs::exists(skills_dir() / name), kept) << name;
  }
  EXPECT_EQ(td::test::slurp(skills_dir() / "tessaren-setup" / "SKILL.md"), skills::builtin_skills()[47].text);

  // The record under ~/project comes first; the other is then not read.
  make_skill("win-two");
  make_skill("win-three");
  fs::create_directories(home_ / "project" / "velk_modules");
  td::test::spit(home_ / "project" / "velk_modules" / ".installed.json",
                 nlohmann::json{{"velk/tessaren-windows-bootstrap", {{"delivered_skills", {"win-two"}}}}}.dump());
  td::test::spit(home_ / "velk_modules" / ".installed.json",
                 nlohmann::json{{"velk/tessaren-windows-bootstrap", {{"delivered_skills", {"win-three"}}}}}.dump());
  // The set is already in place, so nothing is rewritten. win-two goes because the project record
  // lists it, and win-three stays although the home record lists it.
  EXPECT_EQ(apply(), summary(0, 1));
  EXPECT_FALSE(fs::exists(skills_dir() / "win-two"));
  EXPECT_TRUE(fs::exists(skills_dir() / "win-three"));

  // An unreadable record removes nothing and still writes the set.
  td::test::spit(home_ / "project" / "velk_modules" / ".installed.json", "{not json");
  // win-three still exists and is still listed in the readable home record, so 0 removed also
  // shows that a broken project record does not make the script fall back to the other one.
  EXPECT_EQ(apply(), summary(0, 0));
}

TEST_F(SkillsTest, DeliveryCommandsCarryTheScriptInPiecesThroughAPrivateFile) {
  const std::string script = skills::apply_script();
  const std::string encoded = base::base64_encode(script);
  const auto commands = skills::delivery_commands(script);
  // Division rounded up, so a shorter last piece is counted: 10 characters in pieces of 4 give (10
  // + 3) / 4 = 3.
  const std::size_t pieces = (encoded.size() + skills::kPieceChars - 1) / skills::kPieceChars;
  // The two extra commands are the first, which empties the file, and the last, which decodes and
  // runs it.
  ASSERT_EQ(commands.size(), pieces + 2);
  // The double quotes let the shell expand HOME and still keep a path with spaces in one piece.
  const std::string file = "\"$HOME/.cache/velk-tessaren/linux-skills.b64\"";
  // mkdir -p leaves the mode of an existing folder alone, so chmod sets it in that case. The file
  // is emptied because the pieces are appended, and leftovers of an earlier delivery would
  // otherwise end up in front of them.
  EXPECT_EQ(commands.front(),
            "mkdir -p -m 0700 \"$HOME/.cache/velk-tessaren\" && chmod 0700 \"$HOME/.cache/velk-tessaren\" && : > " + file);
  for (std::size_t i = 0; i < pieces; ++i) {
    // The base64 alphabet has no single quote, so the quoting cannot be broken by the data, and
    // printf %s adds no newline between pieces.
    EXPECT_EQ(commands[i + 1],
              "printf %s '" + encoded.substr(i * skills::kPieceChars, skills::kPieceChars) + "' >> " + file);
  }
  // The semicolon makes rm run whatever the pipeline's result, so the file goes away after a
  // failed script too. The status of the whole command is then that of rm, and a script error
  // shows in the printed lines instead.
  EXPECT_EQ(commands.back(), "base64 -d " + file + " | bash 2>&1 | tail -3; rm -f " + file);

  // Run for real, one command at a time, the way the workspace runs them.
  std::string last;
  // A new bash runs for each command, so the file under HOME is all that links them, and their
  // order matters.
  for (const auto& command : commands) {
    auto out = run_bash(home_, command);
    ASSERT_TRUE(out.has_value()) << out.error();
    last = *out;
  }
  EXPECT_EQ(last, summary(62, 0));
  // The mask drops special bits such as setgid, which a new folder can inherit from its parent,
  // and leaves the plain 0700 to compare.
  EXPECT_EQ(fs::status(home_ / ".cache" / "velk-tessaren").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(home_ / ".cache" / "velk-tessaren" / "linux-skills.b64"));
}

// A fake workspace: records every command with its limit and answers through a function.
struct FakeWorkspace {
  struct Call {
    std::string command;
    uint64_t limit = 0;
  };
  // Must be set before the keeper runs, since calling an empty std::function throws.
  std::function<workspace::ExecResult(const std::string&)> answer;
  std::mutex mutex;
  std::vector<Call> calls;

  // The work user's long-running exec, recorded and answered.
  void install(workspace::MachineExec& exec) {
    // The lambda keeps a pointer to this object, which must therefore outlive the exec it is
    // installed in.
    exec.dexec_long = [this](const std::string& command, uint64_t limit) {
      {
        // The lock covers just the recording and is released before answer runs, so an answer
        // function may itself call of() without a deadlock.
        std::lock_guard lk(mutex);
        calls.push_back({command, limit});
      }
      return answer(command);
    };
  }
  std::vector<Call> of(std::string_view prefix) {
    std::lock_guard lk(mutex);
    std::vector<Call> out;
    for (auto& call : calls) {
      if (call.command.starts_with(prefix)) out.push_back(call);
    }
    return out;
  }
};

// Compared as a whole string with what the keeper sends. If the keeper's probe changes, this has
// to change with it, or the fakes treat the probe as some other command.
const std::string kProbe = "test -d ~/.claude && echo ok";

class KeeperTest : public SkillsTest {
 protected:
  void run_keeper(KeeperTiming timing = fast()) {
    workspace::MachineExec fake;
    workspace_.install(fake);
    // get() blocks until the keeper has finished and rethrows an exception from it. After that the
    // tests can read the recorded calls without the lock.
    boost::asio::co_spawn(base::task_executor(), skills::run_keeper(timing, std::move(fake), base::system_clock()), boost::asio::use_future).get();
  }
  // No waiting between probes or passes, and a single pass so that the keeper returns.
  static KeeperTiming fast() {
    KeeperTiming timing;
    timing.probe_spacing = std::chrono::milliseconds(0);
    timing.pass_spacing = std::chrono::milliseconds(0);
    timing.passes = 1;
    return timing;
  }
  std::vector<std::string> keeper_lines() const {
    std::vector<std::string> out;
    std::istringstream in(log_text());
    for (std::string line; std::getline(in, line);) {
      // Cuts off whatever the logger puts ahead of the tag and skips lines without it, so the
      // tests compare just the keeper's own text.
      auto at = line.find("[linux-skills] ");
      if (at != std::string::npos) out.push_back(line.substr(at));
    }
    return out;
  }

  FakeWorkspace workspace_;
  int probes_ = 0;
};

TEST_F(KeeperTest, ServesALateProbeAndDefersToThePublishedPackage) {
  workspace_.answer = [this](const std::string& command) -> workspace::ExecResult {
    if (command == kProbe) {
      // Probes 1 to 39 fail in turn as a timeout (odd) and as an empty reply (even). The 40th gets
      // "ok", so neither kind of miss may end the waiting.
      if (++probes_ < 40) return probes_ % 2 ? workspace::ExecResult(std::unexpected("timed out after 20 s")) : "";
      return "ok\n";
    }
    // Two layer lines with carriage returns: the keeper has to take the last one and log it
    // without the line ending.
    return "installing...\r\nLINUX_LAYER=package (early)\r\nLINUX_LAYER=package (velk/tessaren-linux-bootstrap installed; "
           "velk/tessaren-windows-bootstrap removed: yes) hygiene ok\r\n";
  };
  run_keeper();
  EXPECT_EQ(workspace_.of(kProbe).size(), 40u);
  EXPECT_EQ(workspace_.of(kProbe).front().limit, 20u);
  auto layer = workspace_.of(std::string(skills::package_layer_script()));
  ASSERT_EQ(layer.size(), 1u);
  EXPECT_EQ(layer.front().limit, 600u);
  // 40 probes and one package-layer call.
  EXPECT_EQ(workspace_.calls.size(), 41u);  // no delivery
  EXPECT_EQ(keeper_lines(), std::vector<std::string>{
                                "[linux-skills] LINUX_LAYER=package (velk/tessaren-linux-bootstrap installed; "
                                "velk/tessaren-windows-bootstrap removed: yes) hygiene ok"});
}

TEST_F(KeeperTest, GivesUpForThisLaunchWhenTheWorkspaceNeverAnswers) {
  workspace_.answer = [](const std::string&) -> workspace::ExecResult { return "not yet"; };
  KeeperTiming timing = fast();
  timing.probes = 5;
  run_keeper(timing);
  // Five probes and nothing else: a reply other than ok counts as a miss, and without a ready
  // workspace neither the layer script nor a delivery is sent.
  EXPECT_EQ(workspace_.calls.size(), 5u);
  EXPECT_EQ(keeper_lines(),
            std::vector<std::string>{"[linux-skills] workspace not ready after 30 min, will try at the next launch"});
}

TEST_F(KeeperTest, DeliversTheBuiltInSetWhenNoPackageIsPublishedOrTheLayerFails) {
  const auto expected = skills::delivery_commands(skills::apply_script());
  // A reply that names the embedded layer and an exec that fails outright must lead to the same
  // delivery.
  for (const workspace::ExecResult& layer_answer :
       {workspace::ExecResult("LINUX_LAYER=embedded (package not published)\n"),
        workspace::ExecResult(std::unexpected("exit status 127: velk-wiki: command not found"))}) {
    // Both rounds share one fixture, so the calls and log of the first would otherwise be counted
    // in the second.
    workspace_.calls.clear();
    clear_log();
    workspace_.answer = [&](const std::string& command) -> workspace::ExecResult {
      if (command == kProbe) return "ok";
      if (command == skills::package_layer_script()) return layer_answer;
      if (command.starts_with("base64 -d"))
        return "noise\nlinux skills: 62 in the set, 3 rewritten, 1 Windows-only removed\n";
      return "";
    };
    run_keeper();
    // The probe and the layer script come first, so delivery command i is recorded at position 2 +
    // i.
    ASSERT_EQ(workspace_.calls.size(), 2 + expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(workspace_.calls[2 + i].command, expected[i]) << i;
      // The last command runs the whole script and gets 90; those that prepare and fill the file
      // get 20.
      EXPECT_EQ(workspace_.calls[2 + i].limit, i + 1 == expected.size() ? 90u : 20u) << i;
    }
    EXPECT_EQ(keeper_lines(), std::vector<std::string>{
                                  "[linux-skills] linux skills: 62 in the set, 3 rewritten, 1 Windows-only removed"});
  }
}

TEST_F(KeeperTest, AFailedPieceStopsTheDeliveryAndIsLogged) {
  int pieces = 0;
  workspace_.answer = [&pieces](const std::string& command) -> workspace::ExecResult {
    if (command == kProbe) return "ok";
    if (command == skills::package_layer_script()) return "LINUX_LAYER=embedded (package not published)";
    // The counter moves just for piece commands, because && tests the prefix first. The encoded
    // script has to fill at least two pieces for this failure to occur.
    if (command.starts_with("printf %s") && ++pieces == 2) return std::unexpected("exit status 1: No space left on device");
    return "";
  };
  run_keeper();
  // probe, layer, emptying, first piece, the failing second piece; nothing after it.
  ASSERT_EQ(workspace_.calls.size(), 5u);
  // The file holds part of the script at this point, so it must not be decoded and run.
  EXPECT_TRUE(workspace_.of("base64 -d").empty());
  EXPECT_EQ(keeper_lines(),
            std::vector<std::string>{"[linux-skills] apply failed: exit status 1: No space left on device"});
}

TEST_F(KeeperTest, WithoutASummaryLineTheWholeOutputIsLoggedAndPassesRepeat) {
  workspace_.answer = [](const std::string& command) -> workspace::ExecResult {
    if (command == kProbe) return "ok";
    // An empty reply names no layer, and the keeper still goes on to deliver the built-in set.
    if (command == skills::package_layer_script()) return "";
    if (command.starts_with("base64 -d")) return "\n  bash: python3: command not found\n\n";
    return "";
  };
  KeeperTiming timing = fast();
  timing.passes = 2;
  run_keeper(timing);
  // Two passes but one probe: once the workspace has answered, it is not asked again before the
  // next pass.
  EXPECT_EQ(workspace_.of(kProbe).size(), 1u);
  EXPECT_EQ(workspace_.of("base64 -d").size(), 2u);
  // Without a summary line the output is logged with the blank space around it trimmed, once for
  // each pass.
  EXPECT_EQ(keeper_lines(), std::vector<std::string>(2, "[linux-skills] bash: python3: command not found"));
}

// The package-layer script against a stand-in package tool in ~/.local/bin.
class PackageLayerTest : public SkillsTest {
 protected:
  // listed: what "pkg list" prints; info_ok, install_ok, uninstall_ok: their exit statuses.
  void tool(const std::string& listed, bool info_ok, bool install_ok, bool uninstall_ok) {
    fs::create_directories(home_ / ".local" / "bin");
    const fs::path path = home_ / ".local" / "bin" / "velk-wiki";
    td::test::spit(path, fmt::format(
                             "#!/bin/bash\necho \"$*\" >> \"$HOME/calls\"\n"
                             "case \"$2\" in\n  list) printf '{}';;\n  info) exit {};;\n"
                             "  install) exit {};;\n  uninstall) exit {};;\nesac\n",
                             listed, info_ok ? 0 : 1, install_ok ? 0 : 1, uninstall_ok ? 0 : 1));
    fs::permissions(path, fs::perms::owner_all);
  }
  std::string run() {
    auto out = run_bash(home_, std::string(skills::package_layer_script()));
    EXPECT_TRUE(out.has_value()) << out.error();
    return out.value_or("");
  }
  std::string calls() const { return td::test::slurp(home_ / "calls"); }
};

TEST_F(PackageLayerTest, AnswersWhichWayThePassGoes) {
  struct Case {
    std::string listed;
    bool info_ok, install_ok, uninstall_ok;
    std::string last_line;
  };
  const std::string lin = "velk/tessaren-linux-bootstrap", win = "velk/tessaren-windows-bootstrap";
  const std::string package = "LINUX_LAYER=package (" + lin + " installed; " + win + " removed: ";
  // In order: not published; published but the install fails; installed now; already listed with
  // the Windows package removed; already listed with that removal failing. The removal changes
  // just the yes or no, not the layer. The space at the end stays when no hook adds text.
  const std::vector<Case> cases = {
      {"", false, false, false, "LINUX_LAYER=embedded (package not published)"},
      {"", true, false, false, "LINUX_LAYER=embedded (package not published)"},
      {"", true, true, false, package + "no) "},
      {lin + "\\n" + win + "\\n", false, false, true, package + "yes) "},
      {lin + "\\n" + win + "\\n", false, false, false, package + "no) "},
  };
  for (const auto& c : cases) {
    // Starts a new call log, so the check after the loop sees the last case alone. Removing a file
    // that is not there is no error, which covers the first round.
    fs::remove(home_ / "calls");
    tool(c.listed, c.info_ok, c.install_ok, c.uninstall_ok);
    std::string out = run();
    EXPECT_EQ(out, c.last_line + "\n") << c.listed << c.info_ok << c.install_ok;
  }
  // Listed: neither info nor install is asked.
  EXPECT_EQ(calls(), "pkg list\npkg list\npkg uninstall " + win + "\n");

  // The hook's last two lines close the package line.
  fs::create_directories(home_ / ".velk" / "hooks");
  const fs::path hook = home_ / ".velk" / "hooks" / "tessaren-linux-platform-hygiene.sh";
  td::test::spit(hook, "echo one\necho two >&2\necho three\n");
  fs::permissions(hook, fs::perms::owner_all);
  // The tool from the last case is still in place, hence "no". Of the hook's three lines "one" is
  // dropped, while "two", written to standard error, is kept and joined to "three" with a space.
  EXPECT_EQ(run(), package + "no) two three\n");
}

}  // namespace
}  // namespace td::setup::testing
