// The kernel-file readers and the stats text, on fixture trees and texts.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/tasks.h"
#include "support/test_clock.h"
#include "workspace/stats/linux_stats.h"
#include "workspace/stats/stats_text.h"

namespace td::workspace {
namespace {

namespace fs = std::filesystem;
namespace ls = linux_stats;

// The folder's name joins the process id and a counter, so parallel test processes, or two trees
// in one, do not meet. Paths given to write must be relative: joining an absolute one would drop
// the root.
class FixtureTree {
 public:
  FixtureTree() {
    root_ = fs::temp_directory_path() / fmt_name();
    fs::create_directories(root_);
  }
  ~FixtureTree() { fs::remove_all(root_); }
  void write(const fs::path& rel, const std::string& text) const {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  const fs::path& root() const { return root_; }

 private:
  static std::string fmt_name() {
    static int n = 0;
    return "td-stats-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
  }
  fs::path root_;
};

// A leading plus is accepted, a minus is not. The last two cases sit on either side of the limit:
// 2^64 - 1 is read, and one more gives nothing instead of wrapping to 0.
TEST(StatsNumbers, ParsesUnsignedWithOptionalPlus) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  } cases[] = {{"42", 42}, {"+7", 7}, {"+", std::nullopt}, {"-", std::nullopt}, {"-3", std::nullopt},
               {"12a", std::nullopt}, {"", std::nullopt}, {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ls::parse_u64(c.text), c.value) << c.text;
}

// The key must be the whole word before the value: neither oom nor oom_kill_x passes for oom_kill.
// A matching line whose value does not parse is passed over for the next one.
TEST(StatsNumbers, KvTakesExactKeyAndSkipsUnparsableValues) {
  EXPECT_EQ(ls::kv("oom 0\noom_kill 3\n", "oom_kill"), 3u);
  EXPECT_EQ(ls::kv("oom_kill x\noom_kill 2\n", "oom_kill"), 2u);
  EXPECT_EQ(ls::kv("oom_kill_x 4\n", "oom_kill"), std::nullopt);
}

TEST(HostFigures, MeminfoTakesFirstMatchingLineOnly) {
  FixtureTree t;
  ls::Sources s{.proc = t.root()};
  t.write("meminfo", "MemTotal:       16384000 kB\nMemAvailable:   abc kB\nMemAvailable: 5 kB\n");
  EXPECT_EQ(ls::meminfo_kb("MemTotal:", s), 16384000u);
  // Unlike in kv, the first matching line decides even though its value does not parse, so the 5
  // below it is not reached. Failure reads as 0, not as an empty result.
  EXPECT_EQ(ls::meminfo_kb("MemAvailable:", s), 0u);
  EXPECT_EQ(ls::meminfo_kb("Missing:", s), 0u);
  EXPECT_EQ(ls::meminfo_kb("MemTotal:", ls::Sources{.proc = t.root() / "none"}), 0u);
}

TEST(HostFigures, MachineCpuIsARateBetweenCalls) {
  ls::reset_samples();
  FixtureTree t;
  ls::Sources s{.proc = t.root()};
  t.write("stat", "cpu  10 0 10 80\ncpu0 1 1 1 1\n");
  EXPECT_EQ(ls::machine_cpu_percent(s), std::nullopt);
  t.write("stat", "cpu  20 0 20 80\n");
  EXPECT_EQ(ls::machine_cpu_percent(s), 100.0);
  EXPECT_EQ(ls::machine_cpu_percent(s), std::nullopt);  // unchanged total
  // Three numbers: idle counts as 0, so the whole growth is busy.
  t.write("stat", "cpu  30 0 30\n");
  // The total falls from 120 to 60, so there is no rate, but the reading is kept: the next total,
  // 80, is measured against 60.
  EXPECT_EQ(ls::machine_cpu_percent(s), std::nullopt);
  t.write("stat", "cpu  40 0 40\n");
  EXPECT_EQ(ls::machine_cpu_percent(s), 100.0);
  t.write("stat", "intr 1\n");
  EXPECT_EQ(ls::machine_cpu_percent(s), std::nullopt);
}

TEST(HostFigures, AppTreeWalksChildrenAndCountsPages) {
  ls::reset_samples();
  FixtureTree t;
  auto clock = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ls::Sources s{.proc = t.root(), .now = [&] { return clock; }, .cores = [] { return 2u; }};
  // pid 100 is us; 101 a child with ") (" in its name; 102 its grandchild; 200 a stranger.
  auto stat = [](const std::string& name, int ppid, int ticks, int pages) {
    // Counting the state as field 3, the parent is field 4, ticks land on 14 (utime) and pages on
    // 24 (rss). The zeros only hold places, so other loop bounds would shift the fields that the
    // reader takes.
    std::string fields = "S " + std::to_string(ppid);
    for (int i = 2; i <= 10; ++i) fields += " 0";
    fields += " " + std::to_string(ticks) + " 0";
    for (int i = 13; i <= 20; ++i) fields += " 0";
    fields += " " + std::to_string(pages) + " 0";
    return "1 (" + name + ") " + fields + "\n";
  };
  t.write("100/stat", stat("velk-tessaren", 1, 100, 256));
  // The fields have to be found after the last closing bracket. Cut at the first one, "c)" would
  // stand where the parent belongs, and both this process and its child 102 would drop out of the
  // tree.
  t.write("101/stat", stat("a) (b c", 100, 50, 512));
  t.write("101/smaps_rollup", "Rss: 9 kB\nPss:   2048 kB\n");
  t.write("102/stat", stat("sh", 101, 50, 256));
  t.write("200/stat", stat("other", 1, 999, 99999));
  t.write("self/stat", "junk");
  auto first = ls::app_tree(s, 100);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->processes, 3u);
  // 256 + 2048/4 + 256 pages of 4 kB = 4 MB
  EXPECT_EQ(first->mem_usage_mb, 4u);
  // The first call has nothing to compare with and gives 0.0 here, where the machine's own figures
  // leave the CPU empty.
  EXPECT_EQ(first->cpu_percent, 0.0);
  t.write("100/stat", stat("velk-tessaren", 1, 300, 256));
  clock += std::chrono::seconds(2);
  auto second = ls::app_tree(s, 100);
  ASSERT_TRUE(second);
  // 200 ticks = 2 s of CPU over 2 s on 2 cores
  EXPECT_EQ(second->cpu_percent, 50.0);
  EXPECT_FALSE(ls::app_tree(ls::Sources{.proc = t.root() / "none"}, 100));
}

TEST(MachineCgroup, ReadsMemoryLimitKillsAndCpu) {
  ls::reset_samples();
  FixtureTree t;
  auto clock = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ls::Sources s{.proc = t.root() / "proc", .machine_slice = t.root() / "slice", .now = [&] { return clock; }};
  t.write("proc/meminfo", "MemTotal: 8388608 kB\n");
  EXPECT_FALSE(ls::workspace("Velk-Workspace", 4, s));  // no slice at all
  t.write("slice/other.scope/memory.current", "1");
  EXPECT_FALSE(ls::workspace("Velk-Workspace", 4, s));  // machine stopped
  const fs::path dir = "slice/machine-Velk\\x2dWorkspace.scope";
  constexpr uint64_t MB = 1048576;
  t.write(dir / "memory.current", std::to_string(1000 * MB) + "\n");
  t.write(dir / "memory.max", "max\n");
  t.write(dir / "memory.events", "low 0\noom 1\noom_kill 2\n");
  t.write(dir / "cpu.stat", "usage_usec 1000000\nuser_usec 1\n");
  // Cache is file less shmem: 300 - 100 = 200 MB, so 800 of 1000 MB are used. Without a file line
  // inactive_file takes its place, and with neither nothing is subtracted and the full 1000
  // counts.
  struct Case {
    std::string stat;
    uint64_t used;
  } cases[] = {{"file " + std::to_string(300 * MB) + "\nshmem " + std::to_string(100 * MB) + "\n", 800},
               {"inactive_file " + std::to_string(300 * MB) + "\nshmem " + std::to_string(100 * MB) + "\n", 800},
               {"anon 5\n", 1000}};
  for (const auto& c : cases) {
    t.write(dir / "memory.stat", c.stat);
    auto r = ls::workspace("Velk-Workspace", 4, s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->mem_usage_mb, c.used) << c.stat;
    EXPECT_EQ(r->mem_limit_mb, 8192u);
    EXPECT_EQ(r->oom_kills, 2u);
  }
  t.write(dir / "memory.max", "104857600\n");
  clock += std::chrono::seconds(1);
  t.write(dir / "cpu.stat", "usage_usec 3000000\n");
  auto r = ls::workspace("Velk-Workspace", 4, s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mem_limit_mb, 100u);
  ASSERT_TRUE(r->cpu_percent);
  EXPECT_DOUBLE_EQ(*r->cpu_percent, 50.0);  // 2 s of CPU in 1 s on 4 cores
  t.write(dir / "memory.current", "garbage");
  EXPECT_FALSE(ls::workspace("Velk-Workspace", 4, s));
}

TEST(MachineCgroup, FirstCallHasNoCpuAndMissingFilesFallBack) {
  ls::reset_samples();
  FixtureTree t;
  ls::Sources s{.proc = t.root() / "proc", .machine_slice = t.root() / "slice"};
  t.write("proc/meminfo", "MemTotal: 2097152 kB\n");
  // The group may also be a service with the name unescaped. Only memory.current exists in it,
  // 5242880 bytes = 5 MB, so the limit falls back to MemTotal, 2097152 kB = 2048 MB, and the kills
  // to 0.
  t.write("slice/systemd-nspawn@Velk-Workspace.service/memory.current", "5242880");
  auto r = ls::workspace("Velk-Workspace", 2, s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cpu_percent, std::nullopt);
  EXPECT_EQ(r->mem_usage_mb, 5u);
  EXPECT_EQ(r->mem_limit_mb, 2048u);
  EXPECT_EQ(r->oom_kills, 0u);
}

// A hybrid host (this test machine's kind) keeps machine.slice in the version 1 trees, and the
// extension's figures are the whole computer's: the machine's own processes give its share.
TEST(MachineCgroup, WithoutItsGroupsFilesTheMachinesProcessesGiveItsFigures) {
  ls::reset_samples();
  FixtureTree t;
  auto clock = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ls::Sources s{.proc = t.root() / "proc", .machine_slice = t.root() / "slice", .now = [&] { return clock; }};
  t.write("proc/meminfo", "MemTotal: 4194304 kB\n");
  // utime stime cutime cstime are fields 14-17 of stat; rss (pages) field 24.
  auto stat = [](uint64_t utime, uint64_t cutime, uint64_t rss_pages) {
    std::string fields = "S 1";
    for (int i = 5; i <= 13; ++i) fields += " 0";
    fields += " " + std::to_string(utime) + " 0 " + std::to_string(cutime) + " 0";
    for (int i = 18; i <= 23; ++i) fields += " 0";
    return "1 (x) " + fields + " " + std::to_string(rss_pages) + " 0\n";
  };
  // The first three are the machine's: its service by plain name, the same escaped on a version 1
  // line, and its scope. Process 20 has a group that starts with the service's name but goes on
  // with a 2, so a bare prefix match would count it by mistake.
  struct Proc {
    const char* pid;
    const char* cgroup;
    bool inside;
  } procs[] = {
      {"10", "0::/machine.slice/systemd-nspawn@Velk-Workspace.service/payload/init.scope\n", true},
      {"11", "1:name=systemd:/machine.slice/systemd-nspawn@Velk\\x2dWorkspace.service/payload\n0::/\n", true},
      {"12", "0::/machine.slice/machine-Velk\\x2dWorkspace.scope\n", true},
      {"20", "0::/machine.slice/systemd-nspawn@Velk-Workspace.service2/payload\n", false},
      {"21", "0::/machine.slice/systemd-nspawn@Other.service/payload\n", false},
      {"22", "0::/user.slice/app.scope\n", false},
  };
  for (const auto& p : procs) {
    t.write(fs::path("proc") / p.pid / "cgroup", p.cgroup);
    t.write(fs::path("proc") / p.pid / "stat", stat(100, 0, 256));
  }
  t.write("proc/10/smaps_rollup", "Pss: 2048 kB\n");
  // Only the machine's three processes count: 2048 kB + 1 MB + 1 MB.
  auto first = ls::workspace("Velk-Workspace", 4, s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->mem_usage_mb, 4u);
  EXPECT_EQ(first->mem_limit_mb, 4096u);
  EXPECT_EQ(first->cpu_percent, std::nullopt);
  // The others working flat out move nothing; 400 ticks of the machine's (a reaped child's in
  // its init) over 2 s on 4 cores are half of the computer.
  for (const char* other : {"20", "21", "22"}) t.write(fs::path("proc") / other / "stat", stat(100000, 0, 256));
  // Own ticks go from 100 to 300 and those of reaped children from 0 to 200: 400 ticks, or 4 s of
  // CPU, out of 2 s on 4 cores = 8 s.
  t.write("proc/10/stat", stat(300, 200, 256));
  clock += std::chrono::seconds(2);
  auto second = ls::workspace("Velk-Workspace", 4, s);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->cpu_percent);
  EXPECT_DOUBLE_EQ(*second->cpu_percent, 50.0);
  // An idle machine reads 0, however busy the rest of the computer is.
  for (const char* other : {"20", "21", "22"}) t.write(fs::path("proc") / other / "stat", stat(900000, 0, 256));
  clock += std::chrono::seconds(2);
  auto idle = ls::workspace("Velk-Workspace", 4, s);
  ASSERT_TRUE(idle && idle->cpu_percent);
  EXPECT_DOUBLE_EQ(*idle->cpu_percent, 0.0);
}

TEST(MachineDisk, MeasuresOnceInTheBackgroundAndKeepsTheLastFigure) {
  // Holds the background measure inside run_du until the test lets it go, which makes "still
  // running" a certain state and not a matter of timing. The future is shared because the second
  // run waits on it too, and then returns at once.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> runs{0};
  test::TestClock clock;
  // run_du captures the test's locals by reference, so the test must wait for the spawned tasks
  // before it returns.
  ls::DiskUse use({.run_du =
                       [&](const std::string& machine) -> std::optional<std::string> {
                         EXPECT_EQ(machine, "Velk-Workspace");
                         ++runs;
                         released.wait();
                         return "note\n1234\t/\n";
                       },
                   .clock = clock});
  // The call must not block: the release comes only after it, so a measure made in place would
  // never end. Until there is a figure the answer is 0.
  EXPECT_EQ(use.workspace_mb("Velk-Workspace"), 0u);
  EXPECT_EQ(use.workspace_mb("Velk-Workspace"), 0u);  // still running: no second du
  release.set_value();
  base::wait_for_spawned_tasks(std::chrono::seconds(10));
  EXPECT_EQ(use.workspace_mb("Velk-Workspace"), 1234u);
  EXPECT_EQ(runs.load(), 1);
  // Within the refresh period the figure is kept; after it, one new measure.
  clock.advance(std::chrono::seconds(599));
  // The refresh period is 600 seconds: at 599 the old figure stands without a new run, and one
  // second more starts the second.
  EXPECT_EQ(use.workspace_mb("Velk-Workspace"), 1234u);
  EXPECT_EQ(runs.load(), 1);
  clock.advance(std::chrono::seconds(1));
  (void)use.workspace_mb("Velk-Workspace");
  base::wait_for_spawned_tasks(std::chrono::seconds(10));
  EXPECT_EQ(runs.load(), 2);
}

TEST(StatsText, ReadsSectionsAndOomLines) {
  // MemTotal counts only after TDMEMINFO, so the 99 is ignored, while spaces around a line do no
  // harm. The x among the CPU numbers is skipped: 1 + 2 + 3 + 4 + 5 = 15, with the fourth as idle.
  // The first line under TDCORES that parses gives the cores.
  const auto f = read_stats_text(
      "CS=1\nMemTotal: 99 kB\nTDMEMINFO\n MemTotal: 2048000 kB \nMemAvailable: 1024000 kB\nTDSTAT\n"
      "cpu 1 2 3 4 x 5\nTDCORES\nabc\n8\n9\nTDOOM 3\nTDOOMLAST 2048 Web Content\n");
  EXPECT_EQ(f.mem_total_mb, 2000u);
  EXPECT_EQ(f.mem_avail_mb, 1000u);
  EXPECT_EQ(f.cpu_total, 15u);
  EXPECT_EQ(f.cpu_idle, 4u);
  EXPECT_EQ(f.cores, 8u);
  EXPECT_EQ(f.oom_kills, 3u);
  EXPECT_EQ(f.oom_victim_rss_kb, 2048u);
  EXPECT_EQ(f.oom_victim, "Web Content");
  // Values that do not parse or overflow become 0, and each field stands alone: the victim's name
  // is kept though its size is unreadable.
  const auto bad = read_stats_text("TDOOM +\nTDOOMLAST - x\nTDMEMINFO\nMemTotal: 99999999999999999999999 kB\nTDCORES\nabc");
  EXPECT_EQ(bad.oom_kills, 0u);
  EXPECT_EQ(bad.oom_victim_rss_kb, 0u);
  EXPECT_EQ(bad.oom_victim, "x");
  EXPECT_EQ(bad.mem_total_mb, 0u);
  EXPECT_EQ(bad.cores, 0u);
}

TEST(StatsText, CpuFromTwoTextsAndTheCachedMemory) {
  reset_text_samples();
  const std::string a = "TDMEMINFO\nMemTotal: 4096 kB\nMemAvailable: 1024 kB\nTDSTAT\ncpu 10 0 10 80 0 0 0 0\n";
  const std::string b = "TDSTAT\ncpu 20 0 20 90 0 0 0 0\n";
  // 4096 - 1024 = 3072 kB used, which is 3 MB and 75 percent. The CPU reads 0.0 because this text
  // is the first sample.
  auto first = figures_from_text(a, read_stats_text(a), 100);
  EXPECT_EQ(first.cpu_percent, 0.0);
  EXPECT_EQ(first.mem_usage_mb, 3u);
  EXPECT_DOUBLE_EQ(first.mem_percent, 75.0);
  auto second = figures_from_text(b, read_stats_text(b), 101);
  // The total grows from 100 to 130 and idle from 80 to 90, so 20 of 30 ticks are busy, rounded to
  // one decimal.
  EXPECT_EQ(second.cpu_percent, 66.7);
  EXPECT_EQ(second.source, "distro");
  // An empty text falls back on the memory remembered from the first one; the second had no memory
  // section and did not wipe it. After the reset below there is nothing to fall back on, hence
  // stats_unknown.
  auto cached = figures_from_text("", read_stats_text(""), 102);
  EXPECT_EQ(cached.source, "cached");
  EXPECT_EQ(cached.mem_usage_mb, 3u);
  EXPECT_EQ(cached.mem_limit_mb, 4u);
  EXPECT_FALSE(cached.stats_unknown);
  reset_text_samples();
  auto unknown = figures_from_text("", read_stats_text(""), 103);
  EXPECT_TRUE(unknown.stats_unknown);
  EXPECT_EQ(unknown.source, "distro");
}

TEST(StatsText, BuiltFromTheExtensionAnswer) {
  using nlohmann::json;
  EXPECT_FALSE(stats_text_from_extension(json{{"ok", false}}));
  EXPECT_FALSE(stats_text_from_extension(json{{"memTotalKb", 1}}));
  const auto text = stats_text_from_extension(json{{"ok", true},
                                                   {"memTotalKb", 2048},
                                                   {"memAvailableKb", "1024"},
                                                   {"nproc", -4},
                                                   {"cpu", {{"user", 1}, {"idle", 9}}},
                                                   {"oomLast", {{"rssKb", 7}, {"name", "x"}}}});
  ASSERT_TRUE(text);
  // A number sent as a string, a negative one and the CPU fields left out all become 0, so the
  // layout stays whole. Without oomKills both OOM lines are missing, even though oomLast was
  // given.
  EXPECT_EQ(*text,
            "CS=1\nTDMEMINFO\nMemTotal: 2048 kB\nMemAvailable: 0 kB\nTDSTAT\ncpu 1 0 0 9 0 0 0 0\nTDCORES\n0\n");
  const auto oom = stats_text_from_extension(
      json{{"ok", true}, {"oomKills", 2}, {"oomLast", {{"rssKb", 2048}, {"name", "Web Content"}}}});
  ASSERT_TRUE(oom);
  EXPECT_NE(oom->find("TDOOM 2\nTDOOMLAST 2048 Web Content\n"), std::string::npos);
  const auto no_name = stats_text_from_extension(json{{"ok", true}, {"oomKills", 1}, {"oomLast", json::object()}});
  // The space after the 0 stays even when the name is empty.
  EXPECT_NE(no_name->find("TDOOMLAST 0 \n"), std::string::npos);
}

}  // namespace
}  // namespace td::workspace
