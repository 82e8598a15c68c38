// The update-packages step against a scripted workspace: every command the step sends is recorded
// and answered from the test's script (installed and registry versions, streamed output, skills,
// the tier check), waits pass at once and are recorded, and the clock is the test's. The tier check
// and the insiders script also run for real in a local bash with stand-in curl and velk-wiki.

#include <deque>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/child_process.h"
#include "workspace/test_runner.h"
#include "base/text.h"
#include "setup/setup_fixture.h"
#include "paced_clock.h"
#include "setup/steps/setup_steps.h"
#include "setup/steps/update_packages.h"
#include "step_lines.h"
#include "core/workspace/exec/runtime_exec.h"
#include "support/test_sign_in.h"
#include "support/test_telemetry.h"

namespace td::setup {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::lines_of;

// Answers in order; the last one keeps answering.
struct Answers {
  std::deque<std::string> queue;
  Answers(std::initializer_list<std::string> values) : queue(values) {}
  std::string next() {
    if (queue.empty()) return {};
    std::string value = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return value;
  }
};

constexpr const char* kModules = "/home/velk/project/velk_modules";

class UpdatePackagesTest : public testing::SetupTest {
 protected:
  // Every wait passes at once and is recorded; the streamed lines move the clock on.
  testing::PacedClock clock_{[this](std::chrono::milliseconds wait) { slept.push_back(wait); }};
  // The steps' workspace commands, recorded and answered by answer() and stream().
  SetupSteps steps_{{.clock = clock_, .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()), .telemetry = td::test::test_telemetry(), .sign_in = td::test::test_sign_in().state, .exec = [this] {
                       workspace::MachineExec s;
                       s.dexec = [this](const std::string& command) { return answer(command); };
                       s.dexec_long = [this](const std::string& command, uint64_t limit) {
                         long_commands.emplace_back(command, limit);
                         return answer(command);
                       };
                       s.dexec_stream = [this](const std::string& command, uint64_t limit,
                                               const std::function<void(const std::string&)>& on_line) {
                         long_commands.emplace_back(command, limit);
                         return stream(command, on_line);
                       };
                       return s;
                     }()}};

  std::expected<std::string, std::string> answer(const std::string& command) {
    commands.push_back(command);
    if (command.starts_with("ls -d $HOME/project/velk_modules")) return modules.next();
    if (command.find("tessaren-bootstrap/package.json") != std::string::npos) return installed.next();
    if (command.find("pkg info velk/tessaren-bootstrap") != std::string::npos) return latest.next();
    if (command.starts_with("ls ~/.claude/skills 2>/dev/null | wc -l")) return skills.next();
    if (command.starts_with("test -d ~/.claude/skills/tessaren-setup-steps")) return sentinel.next();
    if (command.find("curl") != std::string::npos) {
      if (tier == "refused") return std::unexpected(std::string("exit status 7"));
      return tier;
    }
    if (command.starts_with("ls -d ~/.claude/skills/insiders-tier-*")) return std::string("12\n");
    if (command.find("base64 -d | bash") != std::string::npos) {
      return std::string("added 3 packages\nINSIDERS_SKILLS=12\n\n");
    }
    if (command.find("tessaren-bootstrap' && [ -x ./postinstall.sh ]") != std::string::npos) {
      if (!postinstall_deploys) return std::unexpected(std::string("timed out after 120 s"));
      skills = Answers{"62"};
      sentinel = Answers{"yes"};
      return std::string("deployed 62 skills\npostinstall done\n");
    }
    if (command.find("tessaren-windows-bootstrap 2>/dev/null") != std::string::npos) {
      return std::string("windows postinstall output\n");
    }
    if (command.find("pkg update velk/tessaren-bootstrap") != std::string::npos) {
      installed = targeted_result;
      return std::string("targeted output\n");
    }
    return std::unexpected(std::string("unscripted command"));
  }

  std::expected<int32_t, std::string> stream(const std::string& command,
                                             const std::function<void(const std::string&)>& on_line) {
    commands.push_back(command);
    const bool thin = command.find("pkg install velk/tessaren-windows-bootstrap") != std::string::npos;
    const auto& lines = thin ? install_lines : update_lines;
    // Each line comes `at` after the stream began.
    const Clock::time_point began = clock_.now();
    for (const auto& [at, line] : lines) {
      clock_.advance(began + at - clock_.now());
      on_line(line);
    }
    if (thin) {
      modules = thin_result;
      if (!install_stream_error.empty()) return std::unexpected(install_stream_error);
    } else {
      installed = update_result;
    }
    return 0;
  }

  std::vector<std::string> run_lines(bool expect_success) {
    const StepResult result = update_packages(steps_, app_);
    EXPECT_EQ(result.has_value(), expect_success) << (result ? *result : result.error());
    return lines_of(result ? *result : result.error());
  }

  Answers modules{kModules};
  Answers installed{"1.2.0"};
  Answers latest{"1.2.0"};
  Answers skills{"62"};
  Answers sentinel{"yes"};
  std::string tier = "401";
  bool postinstall_deploys = true;
  // What the versions read after the update stream, the targeted retry and the thin install.
  Answers update_result{"1.2.0"};
  Answers targeted_result{"1.2.0"};
  Answers thin_result{kModules};
  std::string install_stream_error;
  std::vector<std::pair<std::chrono::milliseconds, std::string>> update_lines;
  std::vector<std::pair<std::chrono::milliseconds, std::string>> install_lines;

  std::vector<std::string> commands;
  std::vector<std::pair<std::string, uint64_t>> long_commands;
  std::vector<std::chrono::milliseconds> slept;

};

bool ran(const std::vector<std::string>& commands, std::string_view part) {
  return std::any_of(commands.begin(), commands.end(),
                     [&](const std::string& c) { return c.find(part) != std::string::npos; });
}

TEST_F(UpdatePackagesTest, TheRegistrysLatestSkipsTheUpdateAndStillChecksTheSkills) {
  EXPECT_THAT(run_lines(true),
              ElementsAre("Updating Velk packages to the latest published versions (velk-wiki pkg update)...",
                          "  installed velk/tessaren-bootstrap BEFORE: 1.2.0",
                          "  tessaren-bootstrap 1.2.0 is already the registry's latest: the full pkg update walk is "
                          "skipped (nothing to converge).",
                          "  registry latest: 1.2.0 | installed after update: 1.2.0",
                          "  ✓ converged: velk/tessaren-bootstrap 1.2.0 == registry latest; 62 skills deployed "
                          "(tessaren-setup-steps sentinel present)."));
  EXPECT_FALSE(ran(commands, "pkg update"));
  EXPECT_FALSE(ran(commands, "postinstall"));
  EXPECT_THAT(commands, Contains(HasSubstr("'/home/velk/project/velk_modules/velk/tessaren-bootstrap/package.json'")));
  EXPECT_TRUE(slept.empty());
}

TEST_F(UpdatePackagesTest, AnUnknownInstalledVersionRunsTheUpdateAndThePostinstall) {
  installed = Answers{""};
  latest = Answers{"1.3.0"};
  update_result = Answers{"1.3.0"};
  update_lines = {{0ms, "resolving 22 packages"},
                  {700ms, "npm ERROR one capital word only"},
                  {1400ms, "error: velk/other conflicts with velk/thing"},
                  {2100ms, "done: 22 packages, 0 errors"}};
  const auto lines = run_lines(true);
  EXPECT_THAT(lines, ElementsAre("Updating Velk packages to the latest published versions (velk-wiki pkg update)...",
                                 "  installed velk/tessaren-bootstrap BEFORE: (unknown)",
                                 "  running velk-wiki pkg update (converging to the latest published packages)…",
                                 "    resolving 22 packages", "    npm ERROR one capital word only",
                                 "    error: velk/other conflicts with velk/thing", "    done: 22 packages, 0 errors",
                                 "  ⚠ pkg update reported 1 error line(s), gating on the tessaren-bootstrap artifact "
                                 "below (an unrelated package's conflict must not halt setup).",
                                 "  registry latest: 1.3.0 | installed after update: 1.3.0",
                                 "  tessaren-bootstrap updated (unknown) → 1.3.0, running its postinstall to deploy "
                                 "the bundled skills (velk-wiki <=1.0.41 doesn't)...",
                                 "    deployed 62 skills", "    postinstall done",
                                 "  ✓ converged: velk/tessaren-bootstrap 1.3.0 == registry latest; 62 skills deployed "
                                 "(tessaren-setup-steps sentinel present)."));
  // The windows bootstrap's postinstall runs, unlogged; limits as given.
  EXPECT_THAT(long_commands, Contains(std::pair<std::string, uint64_t>(
                                 "cd '/home/velk/project/velk_modules/velk/tessaren-windows-bootstrap' 2>/dev/null && "
                                 "[ -x ./postinstall.sh ] && ./postinstall.sh 2>&1 | tail -2 || true",
                                 120)));
  EXPECT_THAT(long_commands,
              Contains(std::pair<std::string, uint64_t>("~/.local/bin/velk-wiki pkg update 2>&1 || true", 300)));
}

TEST_F(UpdatePackagesTest, StreamedOutputIsThrottledWhileTheUpdateKeepsEveryLine) {
  const Clock::time_point start = Clock::time_point() + 1000h;
  OutputThrottle throttle(start, 600ms);
  struct Case {
    std::chrono::milliseconds at;
    std::string line;
    std::optional<std::string> shown;
  };
  const std::string long_line(250, 'x');
  const std::vector<Case> cases = {
      {0ms, "first   ", "first"},       // the first line always passes, trailing blanks gone
      {300ms, "too soon", std::nullopt},  // inside the gap
      {600ms, "first", std::nullopt},     // the same as the last forwarded
      {700ms, "   \t ", std::nullopt},    // blank
      {800ms, long_line, std::string(200, 'x')},
      {1000ms, "still too soon", std::nullopt},
      {1400ms, "é" + std::string(250, 'y'), "é" + std::string(199, 'y')},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(throttle.pass(c.line, start + c.at), c.shown) << c.line;
}

TEST_F(UpdatePackagesTest, ErrorLinesAndSkillCountsAreReadAsWritten) {
  EXPECT_EQ(count_error_lines(""), 0u);
  EXPECT_EQ(count_error_lines("error one\nError two\nERROR three\n0 errors\nsummary: 0 error, 2 errors\nerrors: 3\n"),
            2u);
  const std::vector<std::pair<std::string, int64_t>> counts = {
      {"30", 30}, {" 62\n", 62}, {"+7", 7}, {"-3", -3}, {"", 0}, {"12 files", 0}, {"x", 0}, {"+", 0}};
  for (const auto& [answer, count] : counts) EXPECT_EQ(parse_skills_count(answer), count) << answer;
}

TEST_F(UpdatePackagesTest, AThinImageInstallsTheWholeToolchainFirst) {
  modules = Answers{""};
  thin_result = Answers{"/home/velk/velk_modules"};
  install_lines = {{0ms, "installing velk/tessaren-windows-bootstrap"}, {100ms, "skill 1"}, {900ms, "skill 2"}};
  const auto lines = run_lines(true);
  EXPECT_THAT(lines, AllOf(Contains("  first run on a thin image: installing the full Velk toolchain now (~150 skills, "
                                    "22 packages, all editor extensions). One-time ~5-7 min install, NOT a quick "
                                    "update; live progress follows."),
                           Contains("    installing velk/tessaren-windows-bootstrap"), Not(Contains("    skill 1")),
                           Contains("    skill 2")));
  EXPECT_THAT(long_commands,
              Contains(std::pair<std::string, uint64_t>(
                  "~/.local/bin/velk-wiki pkg install velk/tessaren-windows-bootstrap 2>&1 || true", 900)));
  EXPECT_THAT(commands, Contains(HasSubstr("'/home/velk/velk_modules/velk/tessaren-bootstrap/package.json'")));
}

TEST_F(UpdatePackagesTest, AThinImageThatStaysThinHalts) {
  modules = Answers{""};
  thin_result = Answers{""};
  install_stream_error = "the stream broke";
  const auto lines = run_lines(false);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "    (install stream ended: the stream broke)");
  EXPECT_EQ(lines.back(),
            "  ✗ no velk_modules directory even after the full install attempt — the container cannot reach the "
            "registry, or the image is missing the velk-wiki CLI. HALTING.");
}

TEST_F(UpdatePackagesTest, ARegistryThatAnswersOnTheThirdRetryIsWaitedFor) {
  // The first read, the read after the update and two retries find nothing; the third retry answers.
  latest = Answers{"", "", "", "", "1.2.0"};
  const auto lines = run_lines(true);
  EXPECT_THAT(slept, ElementsAre(15s, 30s, 45s));
  EXPECT_THAT(lines, AllOf(Contains("  registry latest: (unreachable) | installed after update: 1.2.0"),
                           Contains("  · registry unreachable (attempt 3), waiting 45s for the network to settle "
                                    "(post-wake Wi-Fi can lag)...")));
  EXPECT_THAT(lines.back(), HasSubstr("✓ converged"));
}

TEST_F(UpdatePackagesTest, ARegistryThatNeverAnswersHaltsAfterTheThirdWait) {
  latest = Answers{""};
  const auto lines = run_lines(false);
  EXPECT_THAT(slept, ElementsAre(15s, 30s, 45s));
  EXPECT_EQ(lines.back(),
            "  ✗ could not read the registry's latest velk/tessaren-bootstrap version after 4 attempts over ~90s: "
            "genuinely unreachable, cannot verify convergence. HALTING (this step is a gate).");
  EXPECT_FALSE(ran(commands, "ls ~/.claude/skills"));
}

TEST_F(UpdatePackagesTest, AVersionBehindTheRegistryGetsOneTargetedRetry) {
  latest = Answers{"1.3.0"};
  update_result = Answers{"1.2.0"};
  targeted_result = Answers{"1.3.0"};
  auto lines = run_lines(true);
  EXPECT_THAT(lines, Contains("  ⚠ tessaren-bootstrap 1.2.0 != latest 1.3.0: retrying with a targeted `pkg install "
                              "velk/tessaren-bootstrap`..."));
  EXPECT_THAT(long_commands, Contains(std::pair<std::string, uint64_t>(
                                 "~/.local/bin/velk-wiki pkg update velk/tessaren-bootstrap 2>&1 || "
                                 "~/.local/bin/velk-wiki pkg install velk/tessaren-bootstrap 2>&1 || true",
                                 600)));
  EXPECT_THAT(lines, Not(Contains("    targeted output")));

  // Still behind after the retry: the gate halts.
  commands.clear();
  installed = Answers{"1.2.0"};
  targeted_result = Answers{""};
  lines = run_lines(false);
  EXPECT_EQ(lines.back(),
            "  ✗ velk/tessaren-bootstrap is (unknown) but the registry's latest is 1.3.0, the container did NOT "
            "converge. HALTING.");
}

TEST_F(UpdatePackagesTest, TheSkillsGateNeedsThirtySkillsAndTheSentinel) {
  struct Case {
    std::string count, sentinel;
    bool first_check_passes;
  };
  const std::vector<Case> cases = {
      {"30", "yes", true},     {"29", "yes", false}, {"200", "", false},  {"62", " yes\n", true},
      {"62", "yess", false},   {"62", "no", false},  {"n/a", "yes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count + "/" + c.sentinel);
    skills = Answers{c.count};
    sentinel = Answers{c.sentinel};
    long_commands.clear();
    const auto lines = run_lines(true);  // the direct postinstall deploys them when the check fails
    const bool postinstall_ran = std::any_of(long_commands.begin(), long_commands.end(), [](const auto& entry) {
      return entry.first.find("tail -4 || echo '(no postinstall)'") != std::string::npos;
    });
    EXPECT_EQ(postinstall_ran, !c.first_check_passes);
    if (!c.first_check_passes) {
      EXPECT_THAT(lines, Contains(HasSubstr("  ⚠ skills not deployed (count=")));
      EXPECT_THAT(lines, Contains("    deployed 62 skills"));
    }
  }
}

TEST_F(UpdatePackagesTest, SkillsStillMissingAfterThePostinstallHalt) {
  skills = Answers{"29"};
  sentinel = Answers{"yes"};
  postinstall_deploys = false;
  const auto lines = run_lines(false);
  EXPECT_EQ(lines[lines.size() - 2],
            "  ⚠ skills not deployed (count=29, tessaren-setup-steps present=true), running the bootstrap postinstall "
            "directly (a baked-at-latest package never re-runs it on its own)...");
  EXPECT_EQ(lines.back(),
            "  ✗ skills STILL not deployed after running the postinstall (count=29, tessaren-setup-steps "
            "present=true). HALTING.");
}

TEST_F(UpdatePackagesTest, OnlyAnAnswerOf200FollowsTheInsidersTier) {
  write_json("wiki.json", {{"base", "https://wiki.example.test/"}});
  for (const std::string answer : {"200", " 200\n", "401", "000", "", "refused", "2000"}) {
    SCOPED_TRACE(answer);
    tier = answer;
    commands.clear();
    const auto lines = run_lines(true);
    const bool follows = base::trim(answer) == "200";
    EXPECT_EQ(ran(commands, "base64 -d | bash"), follows);
    if (follows) {
      EXPECT_THAT(lines, Contains("  this login follows the insiders tier: converging velk/insiders (the tier's "
                                  "skills)..."));
      EXPECT_THAT(lines, Contains("    INSIDERS_SKILLS=12"));
      EXPECT_THAT(lines, Contains("    insiders-tier skills deployed: 12"));
      EXPECT_THAT(commands, Contains(workspace::expansion_proof(kInsidersScript)));
    } else {
      EXPECT_THAT(lines, Not(Contains(HasSubstr("insiders"))));
    }
  }
  EXPECT_THAT(commands, Contains(HasSubstr(
                            "'https://wiki.example.test/api/v1/pages/velk/insiders/files/tessaren/version.json'")));
}

// The tier check with a stand-in curl that records its arguments and its standard input.
class UpdatePackagesShellTest : public testing::SetupTest {
 protected:
  td::test::TestClock clock_;
  SetupSteps steps_{{.clock = clock_, .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()), .telemetry = td::test::test_telemetry(), .sign_in = td::test::test_sign_in().state}};
  UpdatePackagesShellTest() {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(home_ / ".local/bin");
    std::filesystem::create_directories(tmp_);
  }
  void script(const std::filesystem::path& path, const std::string& text) {
    td::test::spit(path, "#!/bin/bash\n" + text);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  base::ChildResult bash(const std::string& command) {
    auto result = base::run({.argv = {"bash", "-c", command},
                             .env = {{"PATH", bin_.string() + ":/usr/bin:/bin"},
                                     {"HOME", home_.string()},
                                     {"TMPDIR", tmp_.string()}}},
                            20s);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : base::ChildResult{};
  }

  std::filesystem::path bin_ = root_ / "bin";
  std::filesystem::path home_ = root_ / "home";
  std::filesystem::path tmp_ = root_ / "tmp";
};

TEST_F(UpdatePackagesShellTest, TheKeyReachesCurlOnStandardInputOnly) {
  const std::string key = "vk_live_7f3c9a1e5b";
  td::test::spit(root_ / "api-key", key + "\n");
  script(bin_ / "curl", "printf '%s\\n' \"$@\" > \"$HOME/argv\"\ncat > \"$HOME/stdin\"\nprintf 200\n");

  // The machine's key file is this test's file; nothing else of the command changes.
  std::string command = insiders_tier_command("https://wiki.example.test");
  const std::string machine_key = "/var/run/velk/api-key";
  ASSERT_NE(command.find(machine_key), std::string::npos);
  command.replace(command.find(machine_key), machine_key.size(), (root_ / "api-key").string());

  const auto result = bash(command);
  EXPECT_EQ(result.out, "200");
  const std::string argv = td::test::slurp(home_ / "argv");
  EXPECT_THAT(argv, Not(HasSubstr(key)));
  EXPECT_THAT(argv, AllOf(HasSubstr("-H\n@-\n"), HasSubstr("https://wiki.example.test/api/v1/pages/velk/insiders/"
                                                           "files/tessaren/version.json")));
  EXPECT_EQ(td::test::slurp(home_ / "stdin"), "Authorization: Bearer " + key + "\n");
}

TEST_F(UpdatePackagesShellTest, NoCommandOfAWholeRunHoldsTheKey) {
  // Every command of a run that follows the tier, put through a process whose arguments are kept.
  const std::string key = "vk_live_7f3c9a1e5b";
  std::vector<std::string> commands;
  workspace::MachineExec s;
  s.dexec = [&](const std::string& command) -> std::expected<std::string, std::string> {
    commands.push_back(command);
    if (command.find("curl") != std::string::npos) return std::string("200");
    if (command.find("velk_modules 2>/dev/null") != std::string::npos) return std::string(kModules);
    if (command.find("| wc -l") != std::string::npos) return std::string("40");
    if (command.starts_with("test -d")) return std::string("yes");
    return std::string("1.0.0");
  };
  s.dexec_long = [&](const std::string& command, uint64_t) -> std::expected<std::string, std::string> {
    commands.push_back(command);
    return std::string("ok");
  };
  s.dexec_stream = [&](const std::string& command, uint64_t, const auto&) -> std::expected<int32_t, std::string> {
    commands.push_back(command);
    return 0;
  };
  const SetupSteps steps({.clock = clock_, .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()), .telemetry = td::test::test_telemetry(), .sign_in = td::test::test_sign_in().state, .exec = s});
  ASSERT_TRUE(update_packages(steps, app_));
  ASSERT_TRUE(std::any_of(commands.begin(), commands.end(),
                          [](const std::string& c) { return c.find("curl") != std::string::npos; }));
  for (const auto& command : commands) {
    EXPECT_THAT(command, Not(HasSubstr(key)));
    // No expansion on the command line brings the key file's text into an argument.
    EXPECT_THAT(command, Not(HasSubstr("$(cat /var/run/velk/api-key")));
  }
}

TEST_F(UpdatePackagesShellTest, TheInsidersScriptFallsBackToTheLatestDistTagAndLeavesNoLog) {
  std::filesystem::create_directories(home_ / ".claude/skills/insiders-tier-a");
  std::filesystem::create_directories(home_ / ".claude/skills/insiders-tier-b");
  script(home_ / ".local/bin/velk-wiki",
         "echo \"$*\" >> \"$HOME/calls\"\n"
         "case \"$*\" in\n"
         "  'pkg install velk/insiders') echo 'E409 velk/insiders: peer conflict'; exit 1 ;;\n"
         "  'pkg info velk/insiders') printf '{\\n  \"name\": \"velk/insiders\",\\n  \"dist_tags\": {\\n"
         "    \"latest\": \"2.4.1\", \"beta\": \"3.0.0\"\\n  }\\n}\\n' ;;\n"
         "  'pkg install velk/insiders@2.4.1') echo 'installing 2.4.1'; echo 'installed velk/insiders@2.4.1' ;;\n"
         "esac\n");
  const auto result = bash(workspace::expansion_proof(kInsidersScript));
  EXPECT_THAT(lines_of(result.out), ElementsAre("installed velk/insiders@2.4.1", "INSIDERS_SKILLS=2", ""));
  EXPECT_EQ(td::test::slurp(home_ / "calls"),
            "pkg install velk/insiders\npkg info velk/insiders\npkg install velk/insiders@2.4.1\n");
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));

  // Installed the first time: no fallback; without any dist-tag, nothing is pinned.
  script(home_ / ".local/bin/velk-wiki",
         "echo \"$*\" >> \"$HOME/calls2\"\n"
         "case \"$*\" in\n"
         "  'pkg install velk/insiders') echo 'up to date' ;;\n"
         "esac\n");
  EXPECT_THAT(lines_of(bash(workspace::expansion_proof(kInsidersScript)).out),
              ElementsAre("up to date", "INSIDERS_SKILLS=2", ""));
  EXPECT_EQ(td::test::slurp(home_ / "calls2"), "pkg install velk/insiders\n");
  script(home_ / ".local/bin/velk-wiki",
         "echo \"$*\" >> \"$HOME/calls3\"\n"
         "case \"$*\" in\n"
         "  'pkg install velk/insiders') echo 'offline'; exit 1 ;;\n"
         "  'pkg info velk/insiders') echo '{}' ;;\n"
         "esac\n");
  EXPECT_THAT(lines_of(bash(workspace::expansion_proof(kInsidersScript)).out),
              ElementsAre("offline", "INSIDERS_SKILLS=2", ""));
  EXPECT_EQ(td::test::slurp(home_ / "calls3"), "pkg install velk/insiders\npkg info velk/insiders\n");
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

}  // namespace
}  // namespace td::setup
