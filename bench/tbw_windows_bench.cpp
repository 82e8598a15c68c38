// Standalone browser windows against a bare GtkWindow with one WebKitWebView on the same loopback
// page, in the same run and the same web context, rounds of the two taking turns:
//   open: POST /tbw/open until GET /tbw/state has the page's title, against a bare window's load
//         until its web view has that title;
//   memory: the private memory (Private_Clean + Private_Dirty of this process and every process
//         below it, the web processes included) that each open window adds, four at a time.
// Prints every round, the medians and their ratios (standalone / bare).
//
// Usage (under xvfb-run): build-tests/bench/bench_tbw_windows [--gtest_filter=...]
// TD_BENCH_ROUNDS sets the rounds (default 7 for open, 3 for memory).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "control/dispatch_harness.h"
#include "shell/app_shell.h"
#include "shell/shell.h"
#include "webview/webview_test_support.h"
#include "windows/desk/desk.h"
#include "windows/desk/tbw_windows.h"
#include "core/windows/windows.h"

namespace td::windows {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kTitle = "Bench page";

int rounds(int fallback) {
  const char* set = std::getenv("TD_BENCH_ROUNDS");
  return set ? std::max(1, std::atoi(set)) : fallback;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// This process and every process below it.
std::vector<int> family() {
  std::map<int, int> parent;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<int> out{::getpid()};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& [pid, ppid] : parent) {
      if (ppid == out[i]) out.push_back(pid);
    }
  }
  return out;
}

// Private memory in kB of this process and its descendants.
long private_kb() {
  long total = 0;
  for (int pid : family()) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:")) {
        total += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
  }
  return total;
}

class TbwWindowsBench : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(test::start_shell()) << "needs a display (run it under xvfb-run)";
    install_window_routes(test::host_frame_bus());
    window_events().install(tbw_window_events());
    view_commands().install({.answer = answer_tbw_command, .run = run_tbw_command});
    auto app = shell::make_app_shell();
    shell::Shell::instance().listen("tbw-open", [app](const shell::AppEvent& e) { on_tbw_open(app, e.payload); });
    harness_ = new test::DispatchHarness(app);
    base::PortConfig ports = base::PortConfig::defaults();
    ports.control = harness_->port();
    ASSERT_TRUE(ports.save());
  }

  static std::string page_url() { return "http://127.0.0.1:" + std::to_string(pages_.port()) + "/page"; }

  // POST /tbw/open until the state has the title; the window's label.
  static std::string open_tbw(double* ms) {
    const auto start = Clock::now();
    const std::string label = test::run_blocking([] {
      const json opened = harness_->send("POST", "/tbw/open", json{{"url", page_url()}}.dump()).json();
      const std::string label = opened.value("label", "");
      for (int i = 0; i < 20000 && !label.empty(); ++i) {
        const json state = harness_->get("/tbw/state?label=" + label).json();
        if (state["tabs"].size() == 1 && state["tabs"][0].value("title", "") == kTitle) return label;
      }
      return std::string();
    });
    if (ms) *ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return label;
  }

  // A bare window on the same page in the shell's web context, until its view has the title.
  static GtkWidget* open_bare(double* ms) {
    const auto start = Clock::now();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1177, 704);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, page_url().c_str());
    gtk_widget_show_all(window);
    const bool titled = test::pump_until([&] {
      const char* title = webkit_web_view_get_title(view);
      return title && std::string(title) == kTitle;
    });
    if (ms) *ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return titled ? window : nullptr;
  }

  static void close_tbw(const std::string& label) {
    if (auto window = shell::Shell::instance().window(label)) window->destroy();
  }

  // Waits until the processes below this one are as many as before (the closed views' web
  // processes gone), at most ten seconds.
  static void settle(std::size_t processes) {
    test::pump_until([&] { return family().size() <= processes; }, std::chrono::seconds(10));
  }

  static inline test::PageServer pages_{{
      {"/page", "<html><head><title>Bench page</title><style>body{font:14px sans-serif}</style></head><body>"
                "<h1>Bench</h1><p>A page of a few lines, the same for both kinds of window.</p></body></html>"},
  }};
  static inline test::DispatchHarness* harness_ = nullptr;
  static inline WebKitWebContext* context_ = nullptr;
};

TEST_F(TbwWindowsBench, OpenToTitle) {
  // Warm-up of both: the network process, the page in the cache, the control server's first route.
  const std::string warm = open_tbw(nullptr);
  ASSERT_FALSE(warm.empty());
  context_ = webkit_web_view_get_context(shell::Shell::instance().window(warm)->web_view());
  GtkWidget* warm_bare = open_bare(nullptr);
  ASSERT_TRUE(warm_bare);
  gtk_widget_destroy(warm_bare);
  close_tbw(warm);

  std::vector<double> tbw_ms, bare_ms;
  const int n = rounds(7);
  for (int round = 1; round <= n; ++round) {
    const std::size_t processes = family().size();
    double a = 0, b = 0;
    const std::string label = open_tbw(&a);
    ASSERT_FALSE(label.empty()) << "round " << round;
    close_tbw(label);
    settle(processes);
    GtkWidget* bare = open_bare(&b);
    ASSERT_TRUE(bare) << "round " << round;
    gtk_widget_destroy(bare);
    settle(processes);
    tbw_ms.push_back(a);
    bare_ms.push_back(b);
    std::printf("open round %d: standalone %.1f ms, bare %.1f ms\n", round, a, b);
  }
  std::printf("open to title, median of %d: standalone %.1f ms, bare %.1f ms, ratio %.2f\n", n, median(tbw_ms),
              median(bare_ms), median(tbw_ms) / median(bare_ms));
}

TEST_F(TbwWindowsBench, PrivateMemoryPerWindow) {
  constexpr int kWindows = 4;
  if (!context_) {
    const std::string warm = open_tbw(nullptr);
    ASSERT_FALSE(warm.empty());
    context_ = webkit_web_view_get_context(shell::Shell::instance().window(warm)->web_view());
    close_tbw(warm);
  }
  const auto quiet = [] {
    // Let the pages finish their work and the web processes give back what they will.
    const auto until = Clock::now() + std::chrono::seconds(2);
    test::pump_until([&] { return Clock::now() >= until; }, std::chrono::seconds(5));
  };
  std::vector<double> tbw_kb, bare_kb;
  const int n = rounds(3);
  for (int round = 1; round <= n; ++round) {
    const std::size_t processes = family().size();
    quiet();
    long before = private_kb();
    std::vector<std::string> labels;
    for (int i = 0; i < kWindows; ++i) labels.push_back(open_tbw(nullptr));
    quiet();
    const double tbw = double(private_kb() - before) / kWindows;
    for (const auto& label : labels) close_tbw(label);
    settle(processes);

    quiet();
    before = private_kb();
    std::vector<GtkWidget*> bare;
    for (int i = 0; i < kWindows; ++i) bare.push_back(open_bare(nullptr));
    quiet();
    const double plain = double(private_kb() - before) / kWindows;
    for (GtkWidget* window : bare) {
      if (window) gtk_widget_destroy(window);
    }
    settle(processes);
    tbw_kb.push_back(tbw);
    bare_kb.push_back(plain);
    std::printf("memory round %d: standalone %.0f kB per window, bare %.0f kB per window\n", round, tbw, plain);
  }
  std::printf("private memory per window, median of %d: standalone %.0f kB, bare %.0f kB, ratio %.2f\n", n,
              median(tbw_kb), median(bare_kb), median(tbw_kb) / median(bare_kb));
}

}  // namespace
}  // namespace td::windows
