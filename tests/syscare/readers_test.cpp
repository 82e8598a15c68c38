/*
 * Feeds fixed tool output and made-up numbers to the system care parsers and deciders and compares
 * what comes back with literal results, so no package manager has to be present. Table cases print
 * their input on failure, which names the row that broke. Two tests go beyond strings: the parent
 * walk uses a real forked child and a small process table on disk, and the autostart entry is
 * decoded and run through /bin/sh. The tests share no state and need no order among themselves.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/child_process.h"
#include "syscare/checks.h"
#include "syscare/restart_needed.h"
#include "syscare/system_care.h"

namespace td::syscare {
namespace {

namespace rn = restart_needed;

TEST(RestartReports, NeedrestartLines) {
  struct Case {
    std::string line;
    std::optional<rn::StaleProcess> entry;
  };
  // Bad pids drop out one by one and leave the entry standing: 4294967296 is 2^32, one more than
  // 32 bits hold, and -5 is negative, so only 42 remains of that row. An empty list after the
  // equals sign still gives an entry, while a missing equals sign or a space before the keyword
  // gives none.
  const std::vector<Case> cases = {
      {"NEEDRESTART-PID: firefox=1234,1240", rn::StaleProcess{"firefox", {1234, 1240}}},
      {"NEEDRESTART-PID:gnome-shell = 987 , x, 12", rn::StaleProcess{"gnome-shell", {987, 12}}},
      {"NEEDRESTART-PID: foo=", rn::StaleProcess{"foo", {}}},
      {"NEEDRESTART-PID: big=4294967296,-5,+42\r", rn::StaleProcess{"big", {42}}},
      {"NEEDRESTART-PID: foo", std::nullopt},
      {" NEEDRESTART-PID: foo=1", std::nullopt},
      {"NEEDRESTART-SVC: ssh.service", std::nullopt},
  };
  for (const Case& c : cases) {
    auto entries = rn::parse_needrestart(c.line);
    // Has to be an ASSERT: entries[0] below would read past the end of an empty vector.
    ASSERT_EQ(entries.size(), c.entry ? 1u : 0u) << c.line;
    if (c.entry) {
      EXPECT_EQ(entries[0].name, c.entry->name) << c.line;
      EXPECT_EQ(entries[0].pids, c.entry->pids) << c.line;
    }
  }
  EXPECT_EQ(rn::parse_needrestart("NEEDRESTART-VER: 3.6\nNEEDRESTART-PID: a=1\nNEEDRESTART-PID: b=2").size(), 2u);
}

TEST(RestartReports, DnfLines) {
  // Two of the five lines count. "abc" is no number, "1234:" lacks the space before the colon, and
  // pid 5 has a blank command.
  auto one = rn::parse_dnf_needs_restarting(
      "1234 : /usr/lib/firefox/firefox -contentproc\n77 : /usr/libexec/gsd-housekeeping-extra\nabc : /bin/x\n"
      "1234: /bin/x\n5 :    \n");
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].name, "firefox");
  EXPECT_EQ(one[0].pids, std::vector<std::uint32_t>{1234});
  // The name is the base name of the command cut to 15 characters, the length Linux keeps for a
  // process name.
  EXPECT_EQ(one[1].name, "gsd-housekeepin");
}

TEST(RestartReports, DecideTakesTheStrongestCure) {
  // The cases drop one reason at a time, so each answer shows what wins over the rest: the flag
  // over both lists, then the first list over the second.
  EXPECT_EQ(rn::decide(true, {"a=1"}, {"b=2"}), "reboot");
  EXPECT_EQ(rn::decide(false, {"a=1"}, {"b=2"}), "relogin");
  EXPECT_EQ(rn::decide(false, {}, {"b=2"}), "tessaren");
  EXPECT_EQ(rn::decide(false, {}, {}), "none");
}

TEST(RestartReports, OursFollowsParentsPastParenthesesInNames) {
  const auto me = static_cast<std::uint32_t>(::getpid());
  EXPECT_TRUE(rn::ours(me));
  EXPECT_FALSE(rn::ours(1));
  // Fits the 32-bit parameter but lies above the highest pid Linux gives out, so there is no
  // process to look up.
  EXPECT_FALSE(rn::ours(4'000'000'000u));
  // A real child of this process.
  const pid_t child = ::fork();
  // The child only waits, so it is still alive when its parent is looked up; _exit keeps it from
  // ever running the rest of the tests.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(rn::ours(static_cast<std::uint32_t>(child)));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // A made-up process table: 300 (named "a) (b") is the child of 200, the child of 100.
  const auto proc = std::filesystem::temp_directory_path() / ("td-proc-" + std::to_string(me));
  // The parent's pid follows the name and the state, and the name may itself hold parentheses. Cut
  // at the first closing one, "300 (a) (b) S 200" would give "(b)" as the state and S as the
  // parent, so the last one has to count.
  for (auto [pid, line] : {std::pair{300, "300 (a) (b) S 200 1 1"}, std::pair{200, "200 (sh) S 100 1 1"}}) {
    std::filesystem::create_directories(proc / std::to_string(pid));
    std::ofstream(proc / std::to_string(pid) / "stat") << line;
  }
  EXPECT_TRUE(rn::ours_of(300, 100, proc.string()));
  // The walk goes 300, 200, 100 without meeting 99, and 100 has no stat file here, so it must end
  // there with false.
  EXPECT_FALSE(rn::ours_of(300, 99, proc.string()));
  std::filesystem::remove_all(proc);
}

TEST(RestartReports, OnceEntryQuotesTheProgramPath) {
  // The rm stands before the exec because exec replaces the shell: nothing after it would run, and
  // the entry would start the program at every login.
  EXPECT_EQ(rn::once_entry("/usr/bin/velk-tessaren"),
            "[Desktop Entry]\nType=Application\nName=Velk Tessaren\n"
            "Comment=Reopens Tessaren once after a log out or restart it asked for\n"
            "Exec=sh -c 'rm -f \"$HOME/.config/autostart/velk-tessaren-once.desktop\"; exec \"/usr/bin/velk-tessaren\"'\n"
            "X-GNOME-Autostart-enabled=true\nNoDisplay=true\n");
  // An AppImage path that would otherwise end the quotes and run a command of its own: the line,
  // read as a session reads it (the file's escapes, field codes, then the shell), names the path.
  const std::string path = "/tmp/a'; touch x; '\"$(id)`w`%u\\b.AppImage";
  const std::string entry = rn::once_entry(path);
  const std::size_t exec = entry.find("Exec=") + 5;
  std::string value = entry.substr(exec, entry.find('\n', exec) - exec);
  std::string read;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A doubled backslash or percent sign becomes one, so "%%u" reads as "%u"; a single one stays
    // as it is.
    if ((value[i] == '\\' || value[i] == '%') && i + 1 < value.size() && value[i + 1] == value[i]) ++i;
    read += value[i];
  }
  const std::size_t at = read.find("exec \"");
  ASSERT_NE(at, std::string::npos) << read;
  // Only the five characters of "exec " go, the opening quote stays: the shell prints the path
  // instead of starting it. The rm becomes true, which ignores its arguments, so no autostart file
  // is deleted.
  read.replace(at, 5, "printf %s ");
  read.replace(read.find("rm -f"), 5, "true");
  base::ChildLaunch launch{.argv = {"/bin/sh", "-c", read}};
  auto printed = base::run(launch, std::chrono::seconds(10));
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(printed->out, path) << read;
}

TEST(ProgressLines, PercentagesOfEachTool) {
  // Downloading fills the first 20 percent and installing the other 80: dlstatus 50 gives 50 / 5 =
  // 10, pmstatus 50 gives 20 + 40 = 60, and -5 counts as 0 and gives 20. A pmstatus line with a
  // bad number is not tried again as a "3/10" line. Counts need a total above zero and no smaller
  // than the count.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"pmstatus:libc6:50:Installing libc6", 60},
      {"dlstatus:1:50:Downloading", 10},
      {"pmstatus:libc6:100:done", 100},
      {"dlstatus:1:100:x", 20},
      {"pmstatus:libc6", std::nullopt},
      {"pmstatus:libc6:abc:x", std::nullopt},
      {"pmstatus:x:-5:y", 20},
      {"pmstatus:x:abc:Upgrading 3/10", std::nullopt},
      {"Percentage:\t37", 37},
      {"Percentage:101", std::nullopt},
      {"Percentage:", std::nullopt},
      {"   Percentage: 5   ", 5},
      {"  Upgrading   : libfoo-1.2 3/10", 30},
      {"Installing : bar 10/10", 100},
      {"Cleanup : baz 1/3", 33},
      {"Removing : qux 3/10", std::nullopt},
      {"Upgrading : a 11/10", std::nullopt},
      {"Upgrading : a 0/0", std::nullopt},
      {"Upgrading : a 3/", std::nullopt},
      {"Upgrading : a 1/2/3", std::nullopt},
  };
  for (const auto& [line, percent] : cases) EXPECT_EQ(progress_of(line), percent) << line;
}

TEST(DiskReport, RowsLowSpaceAndBands) {
  // The header, the short line and the row with a size of "x" are dropped; a leading plus sign is
  // accepted.
  auto rows = parse_df(
      "Filesystem 1-blocks Used Available Capacity Mounted on\n"
      "/dev/sda1 100000000000 1 4900000000 96% /\n"
      "short line\n"
      "/dev/sdb x 1 2 3% /bad\n"
      "tmpfs +200 0 +100 0% /run/x\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].mount, "/");
  EXPECT_EQ(rows[0].available, 4'900'000'000u);
  EXPECT_EQ(rows[1].size, 200u);
  struct Case {
    std::uint64_t available, size;
    bool low;
  };
  // Either of two limits makes a disk low. Below 5'368'709'120 bytes (5 GiB) the size does not
  // matter; above it the free share decides: 90 GB of 2 TB is 4.5 percent and low, 10 percent is
  // not. A size of 0 leaves the share out.
  for (const Case& c : std::vector<Case>{{6'000'000'000, 200'000'000'000, true},
                                         {10'000'000'000, 100'000'000'000, false},
                                         {5'368'709'119, 0, true},
                                         {5'368'709'120, 0, false},
                                         {5'368'709'120, 50'000'000'000, false},
                                         {90'000'000'000, 2'000'000'000'000, true}}) {
    EXPECT_EQ(disk_low(c.available, c.size), c.low) << c.available << " of " << c.size;
  }
}

TEST(MemoryReport, SwapSuggestedOnlyForSmallMemoryWithoutSwap) {
  struct Case {
    std::uint64_t mem;
    std::uint64_t swap;
    std::optional<std::pair<int, int>> sizes;
  };
  // The limit is 8'388'608 kB, exactly 8 GiB, and is itself no longer small. Memory is rounded to
  // whole GB and never below 1: 5'767'168 kB is 5.5 and gives 6, with half of that, 3, as swap. A
  // single kB of swap is enough for no suggestion.
  for (const Case& c : std::vector<Case>{{8'388'607, 0, std::pair{8, 4}},
                                         {8'388'608, 0, std::nullopt},
                                         {500'000, 0, std::pair{1, 1}},
                                         {5'767'168, 0, std::pair{6, 3}},
                                         {3'900'000, 0, std::pair{4, 2}},
                                         {3'900'000, 1, std::nullopt}}) {
    const std::string meminfo = "MemTotal:       " + std::to_string(c.mem) + " kB\nSwapTotal: " + std::to_string(c.swap) +
                                " kB\n";
    auto condition = swap_condition(meminfo);
    ASSERT_EQ(condition.has_value(), c.sizes.has_value()) << c.mem;
    if (!condition) continue;
    EXPECT_EQ((*condition)["key"], "swap|none");
    const std::string message = (*condition)["message"];
    EXPECT_NE(message.find("has " + std::to_string(c.sizes->first) + " GB of memory"), std::string::npos) << message;
    EXPECT_NE(message.find("about " + std::to_string(c.sizes->second) + " GB more room"), std::string::npos) << message;
  }
  EXPECT_EQ(meminfo_kb("MemTotal: abc kB\n", "MemTotal:"), 0u);
  EXPECT_EQ(meminfo_kb("", "SwapTotal:"), 0u);
}

TEST(UpdateReports, ListsStampsAndScopes) {
  // An Inst line without a package name still counts, as an empty string; Conf lines do not.
  EXPECT_EQ(parse_apt_simulation("Inst libfoo [1] (2 stable)\nConf libfoo (2 stable)\nInst  \n"),
            (std::vector<std::string>{"libfoo", ""}));
  EXPECT_EQ(parse_dnf_updates("Last metadata expiration check: 0:01:02 ago\n\nfoo.x86_64 1.2-3 updates\n"
                              " indented line here\nbar.noarch 2.0 fedora\n"),
            (std::vector<std::string>{"foo.x86_64 1.2-3 updates", "bar.noarch 2.0 fedora"}));
  EXPECT_TRUE(parse_pkcon_updates("Getting updates\nResults:\nThere are no updates available at this time.\n").empty());
  // Lines count only after a "Results:" line, and a repeated header is not taken for an update.
  EXPECT_EQ(parse_pkcon_updates("noise\n  Results:\n Security  foo-1.2.x86_64  \n\nResults:\nBug bar\n"),
            (std::vector<std::string>{"Security  foo-1.2.x86_64", "Bug bar"}));
  EXPECT_EQ(gs_stamp_to_set(1'700'000'000, 1'700'086'400, 1'700'086'500), 1'700'086'400);
  EXPECT_EQ(gs_stamp_to_set(1'700'000'000, 1'700'000'000, 1'700'086'500), std::nullopt);
  // The stamp is newer than 0 but 604'801 seconds old, one second over seven days.
  EXPECT_EQ(gs_stamp_to_set(0, 1'700'000'000, 1'700'000'000 + 604'801), std::nullopt);
  EXPECT_EQ(flatpak_scope("org.kicad.KiCad\tsystem\n", "org.kicad.KiCad"), "--system");
  EXPECT_EQ(flatpak_scope("other\tsystem\norg.kicad.KiCad\tuser\n", "org.kicad.KiCad"), "--user");
  EXPECT_EQ(flatpak_scope("other\tsystem\n", "org.kicad.KiCad"), std::nullopt);
}

TEST(UpdateNotifier, OverrideOnlyReplacesItsOwnFile) {
  auto fresh = update_notifier_override(std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->starts_with("[Desktop Entry]\n# Installed by Velk Tessaren"));
  EXPECT_TRUE(fresh->ends_with("Hidden=true\nX-Velk-Tessaren-Quiet=true\n"));
  // A file without the X-Velk-Tessaren-Quiet line belongs to someone else and is left alone; with
  // that line it is rewritten, unless it already holds the current text.
  EXPECT_EQ(update_notifier_override(std::string_view("[Desktop Entry]\nHidden=true\n")), std::nullopt);
  EXPECT_EQ(update_notifier_override(std::string_view(*fresh)), std::nullopt);
  EXPECT_EQ(update_notifier_override(std::string_view("old\nX-Velk-Tessaren-Quiet=true\n")), fresh);
}

}  // namespace
}  // namespace td::syscare
