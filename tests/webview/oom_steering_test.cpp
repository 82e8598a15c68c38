// The out-of-memory steering on process trees of the test's own (and, for the helper, on real
// processes): who is protected, who is raised, the pressure events, the fast steering of our page
// processes and the notices for large applications that vanished while memory was low.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/recording_app_shell.h"
#include "supervision_test_support.h"
#include "support/requirement.h"
#include "webview/supervision/closed_app_notices.h"
#include "webview/supervision/memory_pressure.h"
#include "webview/supervision/oom_steering.h"

namespace td::webview {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Both tables are asked about the same row, so a name that lands in the wrong table fails here,
// and so does one that lands in both.
TEST(SteeringTables, ProtectAndSteerByCommandName) {
  struct Row {
    std::string name;
    bool own_page;
    std::optional<int> protect, steer;
  };
  // Linux cuts a command name to 15 characters, hence "WebKitWebProces" and "chromium-browse". The
  // padded " MainThread " shows that surrounding blanks are ignored, and "-dashboard" against
  // "dashboard" that the hyphen is part of the match.
  const Row rows[] = {
      {"velk-tessaren", false, -800, std::nullopt}, {"claude", false, -500, std::nullopt},
      {"WebKitNetworkPr", false, -500, std::nullopt}, {" MainThread ", false, -500, std::nullopt},
      {"WebKitWebProces", true, std::nullopt, 800},  {"WebKitWebProces", false, std::nullopt, std::nullopt},
      {"node", false, std::nullopt, std::nullopt},   {"cc1plus", false, std::nullopt, 900},
      {"chromium-browse", false, std::nullopt, 900}, {"my-dashboard", false, std::nullopt, 900},
      {"-dashboard", false, std::nullopt, 900},      {"dashboard", false, std::nullopt, std::nullopt},
      {"bash", false, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(protect_adj(row.name), row.protect) << row.name;
    // The flag decides for the page process alone: the same name gives 800 as our own page and no
    // value as another program's.
    EXPECT_EQ(steer_adj(row.name, row.own_page), row.steer) << row.name;
  }
}

TEST(SteeringTables, StatLinesWithAwkwardNames) {
  // A process may put brackets and blanks in its own name, so the name runs from the first "(" to
  // the last ")". The fields are counted after that: here "S" is the state and 7 the parent.
  auto fields = parse_stat("42 (a) b) (c) S 7 42 42 0");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->name, "a) b) (c");
  EXPECT_EQ(fields->parent, "7");
  fields = parse_stat("43 (Web Content) R 1 2");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->name, "Web Content");
  // A line without the closing bracket, or with nothing after it, gives no result rather than
  // half-filled fields.
  EXPECT_FALSE(parse_stat("44 (no close S 1 2"));
  EXPECT_FALSE(parse_stat("45 (x)"));
  fields = parse_stat("46 x) S 9");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->name, "");
}

TEST(MemoryMeasure, MeminfoFractionAndItsEdges) {
  EXPECT_EQ(fraction_from_meminfo("MemTotal:  1000 kB\nMemFree: 1 kB\nMemAvailable:   150 kB\n"), 0.15);
  // Without MemAvailable there is no figure; MemFree is not taken in its place.
  EXPECT_FALSE(fraction_from_meminfo("MemTotal: 1000 kB\nMemFree: 10 kB\n"));
  EXPECT_FALSE(fraction_from_meminfo("MemTotal: 0 kB\nMemAvailable: 10 kB\n"));
  EXPECT_FALSE(fraction_from_meminfo("MemTotal: lots\nMemAvailable: 10 kB\n"));
  // The number has to stand on its own line: the 10 of the next line must not be read as the
  // total.
  EXPECT_FALSE(fraction_from_meminfo("MemTotal:\nMemAvailable: 10 kB\n"));
  EXPECT_TRUE(at_most_15_percent(0.15));
  EXPECT_FALSE(at_most_15_percent(0.1500001));

  // The lambda holds this variable by reference, so assigning to it later changes what the measure
  // reads next.
  std::optional<double> reading;  // unreadable until the test gives a figure
  MemoryPressure memory([&] { return reading; });
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(memory.under_pressure(now));  // no figure, no event
  memory.mark(now);
  // A mark counts for less than 180 s: at 179 s it still holds, at 180 s it is over.
  EXPECT_TRUE(memory.under_pressure(now + 179s));
  EXPECT_FALSE(memory.under_pressure(now + 180s));
  memory.mark(now - 1s);  // the instant only moves forward
  EXPECT_EQ(memory.last(), now);
  reading = 0.15;
  // An hour later the mark has long run out, so this answer can come only from the reading of
  // 0.15.
  EXPECT_TRUE(memory.under_pressure(now + 1h));
}

// A /proc of the test's own: processes with their files, the application itself as "self".
class ProcTree {
 public:
  explicit ProcTree(std::string self_pid = "100") : self_(std::move(self_pid)) {
    // The main thread's directory carries the pid as its name; child_of_self() later puts the
    // children file there. Memory starts at 50 %, so a test has to lower it itself to see
    // pressure.
    fs::create_directories(root() / "self" / "task" / self_);
    meminfo(0.5);
  }
  const fs::path& root() const { return dir_.path(); }
  const std::string& self() const { return self_; }

  void process(const std::string& pid, const std::string& name, const std::string& parent, const std::string& adj = "0",
               std::uint64_t mib = 10) {
    const fs::path dir = root() / pid;
    // The parent stands right after the state, where parse_stat() looks for it.
    test::write_text(dir / "stat", pid + " (" + name + ") S " + parent + " 1 1 0 -1");
    test::write_text(dir / "comm", name + "\n");
    // statm counts pages, and 256 pages of 4 KiB make 1 MiB: a size of 10 writes 2560 as the
    // resident part. The total is 5 pages larger, so the two fields can't be mistaken for each
    // other.
    test::write_text(dir / "statm", std::to_string(mib * 256 + 5) + " " + std::to_string(mib * 256) + " 0 0 0 0 0\n");
    // The text is written as given, with or without a line end. That lets a test tell a value left
    // alone ("900\n") from one written anew ("900").
    test::write_text(dir / "oom_score_adj", adj);
    test::write_text(dir / "cgroup", "0::/user.slice/user-0.slice\n");
  }
  // A process of another user, inside the workspace machine or not.
  void foreign(const std::string& pid, const std::string& name, bool in_workspace) {
    // It begins as an ordinary process; a workspace process then gets its cgroup replaced. The
    // change of owner applies to the pid's directory, not to the files in it, and needs root.
    process(pid, name, "1");
    if (in_workspace) test::write_text(root() / pid / "cgroup", "0::/machine.slice/systemd-nspawn@Velk-Workspace.service/payload\n");
    ::chown((root() / pid).c_str(), 4321, 4321);
  }
  void child_of_self(const std::vector<std::string>& pids) {
    // The pids stand on one line with blanks between them, as the kernel lists them. An empty list
    // writes an empty file, meaning no children.
    std::string text;
    for (const auto& pid : pids) text += pid + " ";
    test::write_text(root() / "self" / "task" / self_ / "children", text);
  }
  void meminfo(double fraction) {
    // With a total of one million kB a fraction turns into whole kB: 0.05 writes 50000.
    test::write_text(root() / "meminfo", "MemTotal:       1000000 kB\nMemFree: 1 kB\nMemAvailable: " +
                                              std::to_string(static_cast<long>(fraction * 1000000)) + " kB\n");
  }
  std::string adj(const std::string& pid) const { return test::proc_text(root() / pid / "oom_score_adj"); }

 private:
  testing_support::TempDir dir_;
  std::string self_;
};

// Takes what follows the first place where the prefix stands, to the end of the text and across
// line ends. The set drops order and repeats, so callers can compare pids in whatever order they
// were passed. A missing prefix gives an empty set.
std::set<std::string> words_after(const std::string& line, const std::string& prefix) {
  std::set<std::string> out;
  const auto at = line.find(prefix);
  if (at == std::string::npos) return out;
  std::istringstream words(line.substr(at + prefix.size()));
  for (std::string word; words >> word;) out.insert(word);
  return out;
}

class OomSteeringPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) TD_REQUIREMENT_MISSING() << "needs root (a tree with processes of another user)";
    tools_.add("journalctl", "cat \"$(dirname \"$0\")/journal.txt\" 2>/dev/null; exit 0");
    // The shift drops the --oom-protect option, then each pid gets an answer line of its own.
    helper_.respond("shift; for p in \"$@\"; do echo \"protected $p x -500\"; done");
  }

  std::vector<nlohmann::json> events(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& call : app_->calls_of("emit")) {
      if (call.event == name) out.push_back(call.payload);
    }
    return out;
  }

  test::LogFile log_;
  test::FakeHelper helper_;
  test::ToolsOnPath tools_;
  ProcTree tree_;
  std::shared_ptr<shell::RecordingAppShell> app_ = std::make_shared<shell::RecordingAppShell>();
  // A fresh measure for each test: no pressure event of an earlier one.
  MemoryPressure memory_;
};

TEST_F(OomSteeringPassTest, ProtectsThroughTheHelperAndRaisesTheKillFirstSet) {
  tree_.process("100", "velk-tessaren", "1");
  tree_.process("101", "WebKitWebProces", "100");
  tree_.process("102", "WebKitNetworkPr", "100");
  // Parent 55 is not our process, so this one and the next carry the names of our own helpers
  // without belonging to us.
  tree_.process("103", "WebKitNetworkPr", "55");
  tree_.process("104", "WebKitWebProces", "55");
  tree_.process("105", "cc1plus", "9", "900\n");
  tree_.process("106", "make", "9", "abc");
  tree_.process("107", "my-dashboard", "9");
  tree_.process("108", "dashboard", "9");
  // Already at its target of -500, so it is missing from the list expected below.
  tree_.process("109", "claude", "9", "-500");
  tree_.foreign("110", "claude", true);
  tree_.foreign("111", "make", true);
  // The same name and owner as 110 but outside the workspace machine, which keeps it off the list.
  tree_.foreign("112", "claude", false);
  // A real /proc also has entries that are not processes; the pass has to step over them.
  fs::create_directories(tree_.root() / "sys");

  OomSteeringPass pass(tree_.root(), tree_.self(), app_, memory_);
  pass.run(base::system_clock().now());
  // Compared as sets, because the order in which a directory lists its entries is not fixed.
  EXPECT_EQ(std::set<std::string>(pass.protect_list().begin(), pass.protect_list().end()),
            (std::set<std::string>{"100", "102", "110"}));
  EXPECT_EQ(words_after(helper_.calls(), "--oom-protect"), (std::set<std::string>{"100", "102", "110"}));
  EXPECT_TRUE(log_.has("[memory] protected 3 process(es) from the out-of-memory killer (Tessaren, its display, VS Code, the AIs)"));
  EXPECT_EQ(tree_.adj("101"), "800");   // our page process
  EXPECT_EQ(tree_.adj("102"), "0");     // lowered only through the helper
  EXPECT_EQ(tree_.adj("103"), "0");     // another program's network process
  EXPECT_EQ(tree_.adj("104"), "0");     // another program's page process
  EXPECT_EQ(tree_.adj("105"), "900\n");  // already at its target: not written again
  EXPECT_EQ(tree_.adj("106"), "900");   // not a number: written
  EXPECT_EQ(tree_.adj("107"), "900");
  EXPECT_EQ(tree_.adj("108"), "0");
  EXPECT_EQ(tree_.adj("111"), "0");  // workspace processes are never raised
  EXPECT_TRUE(pass.helper_allowed());
}

TEST_F(OomSteeringPassTest, ARefusingHelperIsAskedOnceARun) {
  helper_.respond("echo 'sudo: a password is required' >&2; exit 1");
  tree_.process("100", "velk-tessaren", "1");
  OomSteeringPass pass(tree_.root(), tree_.self(), app_, memory_);
  pass.run(base::system_clock().now());
  pass.run(base::system_clock().now());
  // One more process appears after the refusal, and the count of calls below must still be one.
  tree_.process("120", "codex", "9");
  pass.run(base::system_clock().now());
  EXPECT_FALSE(pass.helper_allowed());
  EXPECT_EQ(log_.count("[memory] the workspace helper could not lower oom_score_adj (sudo -n refused); ordering the rest instead"), 1u);
  const std::string calls = helper_.calls();
  // The helper records a line for each call, so counting line ends counts calls.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1);
}

TEST_F(OomSteeringPassTest, NothingToProtectRunsNoHelper) {
  // It already has its target, so nothing is left to lower. Raising ninja needs no helper: Linux
  // lets a process's owner raise the value, while lowering it takes privilege.
  tree_.process("100", "velk-tessaren", "1", "-800");
  tree_.process("130", "ninja", "9");
  OomSteeringPass pass(tree_.root(), tree_.self(), app_, memory_);
  pass.run(base::system_clock().now());
  EXPECT_TRUE(helper_.calls().empty());
  EXPECT_EQ(tree_.adj("130"), "900");
}

TEST_F(OomSteeringPassTest, OnePressureEventPerMinute) {
  OomSteeringPass pass(tree_.root(), tree_.self(), app_, memory_);
  const auto t0 = std::chrono::steady_clock::now();
  tree_.meminfo(0.10);
  pass.run(t0);
  EXPECT_TRUE(events("td-memory-pressure").empty());  // exactly 10 % raises nothing
  tree_.meminfo(0.05);
  // The first event comes here. The passes at 20 s and 69 s fall 10 s and 59 s after it and stay
  // silent; the one at 70 s is a full minute later and raises the second. Times are passed in, so
  // the test doesn't wait.
  pass.run(t0 + 10s);
  pass.run(t0 + 20s);
  pass.run(t0 + 69s);
  ASSERT_EQ(events("td-memory-pressure").size(), 1u);
  EXPECT_EQ(events("td-memory-pressure")[0], (nlohmann::json{{"available_fraction", 0.05}}));
  EXPECT_TRUE(log_.has("[memory] 5% available: shedding load (hidden webviews unload, kill-first set steered)"));
  pass.run(t0 + 70s);
  EXPECT_EQ(events("td-memory-pressure").size(), 2u);
  EXPECT_TRUE(memory_.under_pressure(t0 + 70s));
}

TEST_F(OomSteeringPassTest, ALargeApplicationThatVanishedUnderLowMemoryIsExplained) {
  struct Case {
    std::string journal;
    std::chrono::seconds since_low;
    std::optional<std::string> message;
  };
  // The first two cases differ in whether the journal confirms the kill, which decides between the
  // certain and the "probably" wording. The third has a confirming line, yet its gap of 40 s rules
  // the notice out.
  const Case cases[] = {
      {"Out of memory: Killed process 4242 (pcbnew) total-vm:9000kB\n", 5s,
       "Memory ran low, so the system closed KiCad (1200 MB) to keep this computer responsive. Close a few AI threads "
       "or other apps, then open KiCad again."},
      {"", 5s,
       "KiCad (1200 MB) closed while memory was very low; the system probably stopped it to keep this computer "
       "responsive. Close a few AI threads or other apps, then open KiCad again."},
      {"Killed process 4242 (pcbnew)\n", 40s, std::nullopt},  // it ended well after the last low reading
  };
  for (const auto& c : cases) {
    ProcTree tree;
    auto app = std::make_shared<shell::RecordingAppShell>();
    test::write_text(tools_.dir() / "journal.txt", c.journal);
    tree.process("4242", "pcbnew", "9", "0", 1200);
    tree.process("4243", "firefox", "9", "0", 400);  // shrinks and keeps running
    // 12 % is low enough for a vanished application to be explained, though above the 10 % limit
    // of the pressure event.
    tree.meminfo(0.12);
    MemoryPressure memory;
    OomSteeringPass pass(tree.root(), tree.self(), app, memory);
    const auto t0 = std::chrono::steady_clock::now();
    // This pass has to come first: it notes the large processes while memory is low, and the later
    // pass can only miss what was noted here.
    pass.run(t0);
    EXPECT_EQ(pass.large_processes().size(), 2u);
    fs::remove_all(tree.root() / "4242");
    test::write_text(tree.root() / "4243" / "statm", "100 100 0 0 0 0 0\n");
    // Memory has recovered by the second pass, as it would after a kill, so the notice must rest
    // on the time since the last low reading and not on the present figure.
    tree.meminfo(0.5);
    pass.run(t0 + c.since_low);
    std::vector<std::string> messages;
    for (const auto& call : app->calls_of("emit")) {
      if (call.event == "td-toast") {
        messages.push_back(call.payload["message"]);
        EXPECT_EQ(call.payload["type"], "warning");
        EXPECT_EQ(call.payload["duration"], 15000);
      }
    }
    if (c.message) {
      // Comparing the whole list also proves that firefox, which shrank but still runs, brought no
      // notice.
      EXPECT_EQ(messages, std::vector<std::string>{*c.message});
    } else {
      EXPECT_TRUE(messages.empty());
    }
  }
  EXPECT_TRUE(log_.has("[memory] pcbnew (pid 4242, 1200 MB) ended while memory was low (journal confirms a kill: true): telling the person"));
  EXPECT_TRUE(log_.has("(journal confirms a kill: false)"));
}

TEST(ClosedAppNotices, JournalLinesThatConfirmAKill) {
  EXPECT_TRUE(journal_confirms_kill("x\r\nearlyoom: sending SIGTERM to process 77 \"blender\"\r\n", "77", "blender"));
  // The pid 99 is not in this line; the name together with a word of killing is enough.
  EXPECT_TRUE(journal_confirms_kill("systemd-oomd: Killed /user.slice/app-blender.scope\n", "99", "blender"));
  EXPECT_FALSE(journal_confirms_kill("Killed process 78 (other)\n", "77", "blender"));
  // Pid and name both match, but an ordinary exit is no kill.
  EXPECT_FALSE(journal_confirms_kill("process 77 blender exited\n", "77", "blender"));
  EXPECT_FALSE(journal_confirms_kill("Killed process 5 (x)\n", "77", ""));
  EXPECT_EQ(display_name("eeschema"), "KiCad");
  EXPECT_EQ(display_name("blender"), "blender");
}

TEST(OwnPageSteeringTest, RaisesScopesAndStopsTheLargestUnderExhaustion) {
  test::LogFile log;
  MemoryPressure memory;
  ProcTree tree;
  tree.process("201", "WebKitWebProces", "100", "0", 700);
  tree.process("202", "WebKitWebProces", "100", "800\n", 700);
  // The largest of the three, but not a page process, so it must not be the one stopped later.
  tree.process("203", "WebKitNetworkPr", "100", "0", 900);
  tree.child_of_self({"201", "202", "203"});
  std::vector<std::string> scoped;
  std::vector<pid_t> stopped;
  // Both actions are passed in as functions that just record the pid, so no real process is moved
  // or stopped.
  OwnPageSteering steering(
      tree.root(), memory,
      [&](const std::string& pid) -> std::expected<void, std::string> {
        scoped.push_back(pid);
        return {};
      },
      [&](pid_t pid) { stopped.push_back(pid); });
  const auto t0 = std::chrono::steady_clock::now();
  steering.tick(t0);
  EXPECT_EQ(tree.adj("201"), "800");
  EXPECT_EQ(tree.adj("202"), "800\n");  // already 800: not written
  EXPECT_EQ(tree.adj("203"), "0");      // the network process is not this loop's
  // 202 gets its scope even though its value needed no writing: the two steps don't depend on each
  // other.
  EXPECT_EQ(scoped, (std::vector<std::string>{"201", "202"}));
  EXPECT_TRUE(log.has("[memory] page process 201 in its own scope (an out-of-memory kill there never stops Tessaren)"));
  steering.tick(t0 + 1s);
  EXPECT_EQ(scoped.size(), 2u);  // once per process

  // Four ticks under 2 %, one at 3 %: the streak starts again.
  tree.meminfo(0.01);
  for (int i = 0; i < 4; ++i) steering.tick(t0 + 2s + i * 1s);
  tree.meminfo(0.03);
  steering.tick(t0 + 6s);
  EXPECT_EQ(steering.low_streak(), 0u);
  tree.meminfo(0.01);
  // These ticks run from 7 s to 11 s, and the fifth one stops a page. That is why the mark checked
  // below stands at t0 + 11 s.
  for (int i = 0; i < 5; ++i) steering.tick(t0 + 7s + i * 1s);
  EXPECT_EQ(stopped, std::vector<pid_t>{202});  // equal sizes: the one found last
  EXPECT_TRUE(log.has("[memory] under 2% of memory available for 5 s and nothing else acted: stopped Tessaren's own page process 202 (700 MB) to keep the desktop alive; it reloads when there is room"));
  ASSERT_TRUE(memory.last());
  EXPECT_EQ(*memory.last(), t0 + 11s);
  // The last of these is at 36 s, 25 s after the stop. Memory stays under 2 % throughout, so the
  // pause alone holds the second stop back.
  for (int i = 0; i < 25; ++i) steering.tick(t0 + 12s + i * 1s);
  EXPECT_EQ(stopped.size(), 1u);  // not again within 30 s
  // The last tick is at 41 s, exactly 30 s after the first stop, so the pause has to be over at 30
  // s. The stopped page is still in the tree, because the callback removes nothing.
  for (int i = 0; i < 5; ++i) steering.tick(t0 + 37s + i * 1s);
  EXPECT_EQ(stopped.size(), 2u);
}

TEST(OwnPageSteeringTest, AFailedScopeIsTriedOnceAndNothingStopsWithoutPages) {
  test::LogFile log;
  ProcTree tree;
  tree.process("301", "WebKitWebProces", "100");
  tree.process("302", "WebKitWebProces", "100");
  // 302 exists in the tree but is not listed yet, so the first tick meets 301 alone.
  tree.child_of_self({"301"});
  int scope_calls = 0;
  std::vector<pid_t> stopped;
  MemoryPressure memory;
  OwnPageSteering steering(
      tree.root(), memory,
      [&](const std::string&) -> std::expected<void, std::string> {
        ++scope_calls;
        return std::unexpected(std::string("Failed to connect to bus: No medium found"));
      },
      [&](pid_t pid) { stopped.push_back(pid); });
  steering.tick(base::system_clock().now());
  // Now 302 is new and has no scope, yet the earlier failure, met on another process, keeps the
  // call from being made again.
  tree.child_of_self({"301", "302"});
  steering.tick(base::system_clock().now());
  EXPECT_EQ(scope_calls, 1);
  EXPECT_TRUE(log.has("[memory] could not give page process 301 its own scope (Failed to connect to bus: No medium found); not trying again this run"));
  EXPECT_EQ(tree.adj("302"), "800");  // steering goes on

  tree.child_of_self({});
  tree.meminfo(0.01);
  // The ticks follow each other within moments and the streak still reaches 7: it counts ticks,
  // not seconds. It also grows past five when there is no page to stop.
  for (int i = 0; i < 7; ++i) steering.tick(base::system_clock().now());
  EXPECT_TRUE(stopped.empty());
  EXPECT_EQ(steering.low_streak(), 7u);
}

TEST(OwnPageSteeringTest, TheScopeCallAsBusctlIsAskedIt) {
  test::ToolsOnPath tools;
  testing_support::TempDir out;
  tools.add("busctl", "printf '%s\\n' \"$@\" > " + (out.path() / "args").string() + "; echo 'no user bus' >&2; exit 1");
  const auto result = OwnPageSteering::own_scope_for("4711");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no user bus");
  // After the signature come the unit name, the mode "fail", two properties and zero auxiliary
  // units. PIDs is an array, so its length 1 precedes 4711. CollectMode lets systemd drop the
  // scope even when it ended as failed.
  EXPECT_EQ(test::proc_text(out.path() / "args"),
            "--user\ncall\norg.freedesktop.systemd1\n/org/freedesktop/systemd1\norg.freedesktop.systemd1.Manager\n"
            "StartTransientUnit\nssa(sv)a(sa(sv))\ntessaren-page-4711.scope\nfail\n2\nPIDs\nau\n1\n4711\nCollectMode\ns\n"
            "inactive-or-failed\n0\n");
}

}  // namespace
}  // namespace td::webview
