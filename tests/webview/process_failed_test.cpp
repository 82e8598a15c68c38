// The "process-failed" watch on real web views: the end of a page's web process (ended through
// the API, killed with SIGKILL, or over the engine's memory limit) reloads the page, a page that
// keeps failing is left alone, and under low memory the reload waits until memory is back.

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/recording_app_shell.h"
#include "supervision_test_support.h"
#include "support/requirement.h"
#include "webview/supervision/memory_pressure.h"
#include "webview/supervision/oom_steering.h"
#include "webview/supervision/process_failed.h"

namespace td::webview {
namespace {

using namespace std::chrono_literals;

// Each call passes its own time, so ten minutes are covered without waiting. The window holds
// granted reloads only. At 600 s the one from t0 has aged out, leaving those of 1 s and 2 s, so
// one more fits and the next is refused. Had the refusals at 3 s and 599 s been counted too, the
// try at 600 s would fail.
TEST(ReloadLimiter, ThreeStopsPerWebViewInTenMinutes) {
  MemoryPressure memory;
  ProcessFailedWatch watch({.clock = base::system_clock(), .memory = memory});
  const auto may_reload = [&](const std::string& label, base::TimePoint now) { return watch.may_reload(label, now); };
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(may_reload("a", t0));
  EXPECT_TRUE(may_reload("a", t0 + 1s));
  EXPECT_TRUE(may_reload("a", t0 + 2s));
  EXPECT_FALSE(may_reload("a", t0 + 3s));  // the fourth within 10 minutes
  EXPECT_TRUE(may_reload("b", t0 + 3s));   // another web view counts apart
  EXPECT_FALSE(may_reload("a", t0 + 599s));
  EXPECT_TRUE(may_reload("a", t0 + 600s));  // the oldest is 10 minutes old
  EXPECT_FALSE(may_reload("a", t0 + 600s));  // three again within the window
}

TEST(TerminationWords, EveryReasonHasItsWords) {
  EXPECT_EQ(termination_words(WEBKIT_WEB_PROCESS_CRASHED).word, "crashed");
  EXPECT_EQ(termination_words(WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT).detail, "it ran out of memory");
  EXPECT_EQ(termination_words(WEBKIT_WEB_PROCESS_TERMINATED_BY_API).word, "ended by the system");
  // 77 stands for a reason the enum does not name, as a newer engine might send. It must still get
  // usable words, since they go into the log line and the toast.
  const auto later = termination_words(static_cast<WebKitWebProcessTerminationReason>(77));
  EXPECT_EQ(later.word, "unexpected");
  EXPECT_EQ(later.detail, "it stopped unexpectedly");
}

class ProcessFailedInAWebView : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) TD_REQUIREMENT_MISSING() << "needs a display (run under xvfb-run)";
    app_ = std::make_shared<shell::RecordingAppShell>();
  }

  std::unique_ptr<test::BareWebView> watched(const std::string& label, WebKitWebContext* context = nullptr) {
    // The view lives on the heap because its load handler keeps a pointer to it, so its address
    // must not change when it is handed to the test.
    auto web = std::make_unique<test::BareWebView>(context);
    watch_.watch(web->view(), label, app_);
    // Waiting for the load ensures there is a finished page before a test ends its process. The
    // default base address is what the log lines later show as the page.
    EXPECT_TRUE(web->load_html("<!doctype html><title>t</title><p>page</p>"));
    return web;
  }

  // Keeps the recorded order, because the tests pick toasts by index: the first reload is at 0 and
  // the fourth stop's warning at 3.
  std::vector<nlohmann::json> toasts() const {
    std::vector<nlohmann::json> out;
    for (const auto& call : app_->calls_of("emit")) {
      if (call.event == "td-toast") out.push_back(call.payload);
    }
    return out;
  }

  // Stays ahead of watch_: members are built in order and destroyed in reverse, so TD_LOG_PATH
  // names this test's file for the watch's whole life.
  test::LogFile log_;
  std::shared_ptr<shell::RecordingAppShell> app_;
  // Tests change this while a watch is running, and memory_ reads it afresh through its lambda. It
  // has to be declared before memory_, which in turn comes before watch_.
  std::atomic<double> fraction_{0.5};  // below 0: unreadable
  // A fresh measure for each test: no pressure event of an earlier one.
  MemoryPressure memory_{[this] { return fraction_.load() < 0 ? std::optional<double>() : fraction_.load(); }};
  // A fresh watch for each test: no stops of an earlier one. Declared first of the members that the
  // web views' handlers reach, so that it outlives them.
  ProcessFailedWatch watch_{{.clock = base::system_clock(), .memory = memory_}, {.reload_window = 600s, .wait_tick = 20ms}};
};

TEST_F(ProcessFailedInAWebView, EndedThroughTheApiReloadsAtOnce) {
  auto web = watched("panel");
  EXPECT_TRUE(log_.has("[process-failed] watching webview 'panel'"));
  webkit_web_view_terminate_web_process(web->view());
  ASSERT_TRUE(test::pump_until([&] { return log_.has("reloaded webview"); }));
  EXPECT_TRUE(log_.has("[process-failed] webview 'panel': web process ended (ended by the system); page http://127.0.0.1/"));
  EXPECT_TRUE(log_.has("[process-failed] reloaded webview 'panel'"));
  // The log line tells only that the reload was started. The new page process may need a moment
  // longer, and eval gives an empty text until it answers, so the question is repeated.
  EXPECT_TRUE(test::pump_until([&] { return web->eval("1+1") == "2"; }));
  ASSERT_EQ(toasts().size(), 1u);
  EXPECT_EQ(toasts()[0], (nlohmann::json{{"type", "info"},
                                          {"groupId", "panel-process-exited"},
                                          {"duration", 12000},
                                          {"message", "A panel stopped and Tessaren reloaded it."},
                                          {"detail", "Its page the system stopped it. Anything unsaved in it may need redoing."}}));
}

TEST_F(ProcessFailedInAWebView, AKilledPageProcessOfTheMainWindowIsReloaded) {
  auto web = watched("td");
  // This finds the page processes of the whole test process and cannot tell which one serves this
  // view, so all of them are killed below.
  const auto pages = test::own_page_processes();
  if (pages.empty()) GTEST_SKIP() << "the page process is not a child of this process here (sandboxed)";
  for (pid_t pid : pages) ::kill(pid, SIGKILL);
  ASSERT_TRUE(test::pump_until([&] { return log_.has("reloaded webview"); }));
  EXPECT_TRUE(log_.has("[process-failed] webview 'td': web process ended (crashed); page http://127.0.0.1/"));
  EXPECT_TRUE(test::pump_until([&] { return web->eval("6*7") == "42"; }));
  ASSERT_FALSE(toasts().empty());
  EXPECT_EQ(toasts()[0]["message"], "Tessaren's window stopped and was reloaded.");
  EXPECT_EQ(toasts()[0]["detail"], "Its page it crashed. Anything unsaved in it may need redoing.");
}

TEST_F(ProcessFailedInAWebView, TheFourthStopInTenMinutesIsLeftAlone) {
  auto web = watched("panel");
  for (int stop = 1; stop <= 4; ++stop) {
    // Earlier stops stay in the log, so a plain has() would already be true from the second round
    // on. Only a count above this one proves the new stop was noticed.
    const auto ended = log_.count("web process ended");
    webkit_web_view_terminate_web_process(web->view());
    ASSERT_TRUE(test::pump_until([&] { return log_.count("web process ended") > ended; }));
    // The next stop needs a live page process to end, hence the wait for both the reload and an
    // answer. The fourth round skips this, because no reload follows it.
    if (stop < 4) {
      ASSERT_TRUE(test::pump_until([&] { return log_.count("reloaded webview 'panel'") == std::size_t(stop); }));
      ASSERT_TRUE(test::pump_until([&] { return web->eval("1") == "1"; }));
    }
  }
  EXPECT_TRUE(log_.has("[process-failed] not reloading webview 'panel' again: it stopped 3 times in 10 min"));
  EXPECT_EQ(log_.count("reloaded webview 'panel'"), 3u);
  const auto all = toasts();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3]["type"], "warning");
  EXPECT_EQ(all[3]["message"], "Part of Tessaren keeps stopping, so Tessaren left it as it is.");
  EXPECT_EQ(all[3]["detail"],
            "Its page stopped 3 times in 10 minutes; the last time the system stopped it. Close the tab or reload it "
            "yourself.");
}

TEST_F(ProcessFailedInAWebView, UnderLowMemoryTheReloadWaitsForMemory) {
  auto web = watched("panel");
  // Lowered only after the page has loaded, so that the low figure meets the watch when the
  // process ends.
  fraction_ = 0.05;
  webkit_web_view_terminate_web_process(web->view());
  ASSERT_TRUE(test::pump_until([&] { return log_.has("memory is low: webview 'panel' reloads when it is back"); }));
  // Some ticks at 5 %: nothing reloads.
  const auto settle = std::chrono::steady_clock::now() + 200ms;
  // The main loop keeps turning for about ten ticks of 20 ms, so a reload wrongly started in that
  // time would show up in the log.
  test::pump_until([&] { return std::chrono::steady_clock::now() > settle; });
  EXPECT_FALSE(log_.has("reloaded webview"));
  EXPECT_EQ(web->eval("1"), "");  // no page process, no answer
  fraction_ = 0.30;
  ASSERT_TRUE(test::pump_until([&] { return log_.has("reloaded webview"); }));
  EXPECT_TRUE(test::pump_until([&] { return web->eval("1") == "1"; }));
  const std::string text = log_.text();
  const auto at = text.find("[process-failed] reloaded webview 'panel' after ");
  ASSERT_NE(at, std::string::npos) << text;
  // The search begins at the reload line found above. The number of seconds is left open, as it
  // depends on how many ticks passed before the figure rose.
  EXPECT_NE(text.find(" s (30% memory available)", at), std::string::npos) << text;
  ASSERT_EQ(toasts().size(), 1u);
  EXPECT_EQ(toasts()[0]["detail"], "Its page stopped because memory ran low. Anything unsaved in it may need redoing.");
}

// The memory never recovers here, so the reload comes from the limit on the wait alone. The 120 s
// in the log are counted in ticks: 60 ticks of 20 ms take about 1.2 s of real time.
TEST_F(ProcessFailedInAWebView, ALowMemoryWaitEndsAfter120Seconds) {
  auto web = watched("panel");
  fraction_ = 0.05;
  webkit_web_view_terminate_web_process(web->view());
  // 60 ticks of "2 s" each, at 20 ms apiece here.
  ASSERT_TRUE(test::pump_until([&] { return log_.has("reloaded webview 'panel' after 120 s (5% memory available)"); }));
}

TEST_F(ProcessFailedInAWebView, AnUnreadableMemoryFigureReloadsThroughTheLimiter) {
  auto web = watched("panel");
  // A negative figure makes the measure return no value, which must not be taken for low memory.
  fraction_ = -1;
  webkit_web_view_terminate_web_process(web->view());
  // The line break right after the label pins the short form of the message; a reload after a wait
  // would go on with "after ... s".
  ASSERT_TRUE(test::pump_until([&] { return log_.has("[process-failed] reloaded webview 'panel'\n"); }));
  EXPECT_FALSE(log_.has("memory is low"));
}

TEST_F(ProcessFailedInAWebView, ALongPageAddressIsCutTo160Characters) {
  auto web = watched("panel");
  // The address has 17 + 480 = 497 characters, so the cut keeps the first 17 and 143 of the
  // letters. The line break expected after them below shows that nothing more was logged.
  const std::string uri = "http://127.0.0.1/" + std::string(480, 'a');
  ASSERT_TRUE(web->load_html("<p>long</p>", uri));
  webkit_web_view_terminate_web_process(web->view());
  ASSERT_TRUE(test::pump_until([&] { return log_.has("reloaded webview 'panel'"); }));
  EXPECT_TRUE(log_.has("; page " + uri.substr(0, 160) + "\n"));
}

TEST_F(ProcessFailedInAWebView, APageOverTheEnginesMemoryLimitIsReloaded) {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  // The limit is in megabytes, and the kill threshold is a fraction of it: 1.0 ends the process at
  // 200 MB.
  webkit_memory_pressure_settings_set_memory_limit(settings, 200);
  // The kill threshold must lie above the strict one (0.5 of the limit): an invalid value is refused
  // and the page then grew to many gigabytes before the engine ended it.
  webkit_memory_pressure_settings_set_kill_threshold(settings, 1.0);
  webkit_memory_pressure_settings_set_poll_interval(settings, 0.5);
  // The context takes these settings only while it is being constructed, so they must be complete
  // by now and can be freed straight after.
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", settings, nullptr));
  webkit_memory_pressure_settings_free(settings);
  {
    auto web = watched("panel", context);
    // Each round adds 8 arrays of 8 MiB, 64 MiB every 50 ms, so the fourth round passes the limit.
    // Filling the arrays makes the memory really used, and window.hog keeps the collector from
    // freeing it.
    web->eval("window.hog=[];setInterval(function(){for(var i=0;i<8;i++){var a=new Uint8Array(8<<20);"
              "a.fill(7);window.hog.push(a);}},50);'started'");
    ASSERT_TRUE(test::pump_until([&] { return log_.has("reloaded webview 'panel'"); }, 120s));
    EXPECT_TRUE(log_.has("[process-failed] webview 'panel': web process ended (out of memory)"));
    ASSERT_FALSE(toasts().empty());
    EXPECT_EQ(toasts()[0]["detail"], "Its page it ran out of memory. Anything unsaved in it may need redoing.");
  }
  // Released after the inner block, so the view is gone before the test gives up its context.
  g_object_unref(context);
}

// The periodic pass on this process's real page and network processes, with the tree's own root
// helper through sudo: the page process is raised to 800, the network process lowered to -500.
TEST_F(ProcessFailedInAWebView, RealEngineProcessesAreSteeredWithTheTreesHelper) {
  if (::geteuid() != 0) TD_REQUIREMENT_MISSING() << "needs root (the helper lowers oom_score_adj)";
  auto web = watched("panel");
  const auto pages = test::own_page_processes();
  std::vector<pid_t> network;
  // The kernel lists a child under the thread that started it, so every thread's list is read. It
  // also cuts process names to 15 characters, which gives "WebKitNetworkPr".
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream ids(test::proc_text(task.path() / "children"));
    for (pid_t pid; ids >> pid;) {
      if (test::proc_text("/proc/" + std::to_string(pid) + "/comm") == "WebKitNetworkPr\n") network.push_back(pid);
    }
  }
  if (pages.empty() || network.empty()) GTEST_SKIP() << "the engine's processes are not children of this process here";
  // Only these processes: a pass over the whole machine would also raise other people's compilers.
  testing_support::TempDir root;
  std::filesystem::create_directory_symlink("/proc/self", root.path() / "self");
  std::filesystem::create_symlink("/proc/meminfo", root.path() / "meminfo");
  for (pid_t pid : {pages.front(), network.front()}) {
    std::filesystem::create_directory_symlink("/proc/" + std::to_string(pid), root.path() / std::to_string(pid));
  }
  const std::string net_adj = "/proc/" + std::to_string(network.front()) + "/oom_score_adj";
  // Starting from 0 makes sure that a -500 read later was set by this pass.
  std::ofstream(net_adj) << 0;
  const auto helper = root.path() / "tessaren-workspace";
  std::filesystem::copy_file(TD_SOURCE_DIR "/src/helper/tessaren-workspace.sh", helper);
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  ::setenv("TESSAREN_WSL_HELPER", helper.c_str(), 1);
  OomSteeringPass pass(root.path(), std::to_string(::getpid()), app_, memory_);
  pass.run(base::system_clock().now());
  ::unsetenv("TESSAREN_WSL_HELPER");
  // Raising the score needs no special right, so this is checked before the capability is looked
  // at.
  EXPECT_EQ(test::proc_text("/proc/" + std::to_string(pages.front()) + "/oom_score_adj"), "800\n");
  EXPECT_EQ(pass.protect_list(), std::vector<std::string>{std::to_string(network.front())});
  EXPECT_FALSE(log_.has("could not lower oom_score_adj"));  // the helper ran and answered
  // Lowering needs CAP_SYS_RESOURCE, which some containers take away even from root.
  const std::string status = test::proc_text("/proc/self/status");
  const auto at = status.find("CapEff:");
  // The mask is hexadecimal and CAP_SYS_RESOURCE is bit 24. For a80425fb the shift leaves a8,
  // whose lowest bit is 0, so lowering is not possible. A status without the field counts as no
  // right.
  const bool can_lower = at != std::string::npos && (std::stoull(status.substr(at + 7), nullptr, 16) >> 24 & 1) != 0;
  if (!can_lower) {
    // Ends as a pass with a note, since the checks above have already held; only the kernel's part
    // is left out.
    RecordProperty("note", "no CAP_SYS_RESOURCE here: the kernel refused the helper's -500");
    return;
  }
  EXPECT_EQ(test::proc_text(net_adj), "-500\n");
  EXPECT_TRUE(log_.has("[memory] protected 1 process(es) from the out-of-memory killer (Tessaren, its display, VS Code, the AIs)"))
      << log_.text();
}

}  // namespace
}  // namespace td::webview
