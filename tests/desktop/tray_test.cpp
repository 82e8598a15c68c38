// The tray: its menu table, the refresher's fetch rule, the tray-host rules, and the real icon on a
// private session bus with a StatusNotifierWatcher stand-in: one registration, the menu's labels
// over dbusmenu, and Quit from the menu.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>

#include <fmt/format.h>

#include "base/appdata_fixture.h"
#include "base/child_process.h"
#include "core/ai/job_state/ai_labels.h"
#include "base/slot.h"
#include "core/desktop/desktop.h"
#include "desktop/shell/tray.h"
#include "main_loop.h"
#include "support/loopback_responder.h"
#include "support/own_process.h"
#include "support/test_telemetry.h"
#include "shell/recording_app_shell.h"
#include "standins/status-notifier-watcher/watcher.h"

namespace td::desktop::parts {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> labels_of(const std::vector<std::optional<MenuEntry>>& rows) {
  std::vector<std::string> labels;
  for (const auto& row : rows) labels.push_back(row ? row->label : "-");
  return labels;
}

TEST(TrayMenu, RowsFollowTheShownAis) {
  const std::vector<std::string> bare = {"Open Tessaren", "-", "Annotate screen", "Dictate to AI", "-",
                                         "Open Velk Bridge", "Settings", "-", "Quit Tessaren"};
  EXPECT_EQ(labels_of(menu_rows({})), bare);
  EXPECT_EQ(labels_of(menu_rows({"claude", "kimi"})),
            (std::vector<std::string>{"Open Tessaren", "-", "New Claude chat", "New Kimi chat", "Annotate screen",
                                      "Dictate to AI", "-", "Open Velk Bridge", "Settings", "-", "Quit Tessaren"}));
  // A key the tray has no row for gives none, and no error.
  EXPECT_EQ(labels_of(menu_rows({"grok"})), bare);
  EXPECT_EQ(menu_rows({"codex"})[2], (MenuEntry{"ai-new-codex", "New Codex chat"}));
}

TEST(TrayRefresher, FetchesTheCatalogByTheTable) {
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    std::optional<std::chrono::seconds> since_fetch;
    bool stale, kicked, fetch;
  };
  const Case cases[] = {
      {std::nullopt, true, false, true},  {std::nullopt, false, false, false}, {std::nullopt, false, true, true},
      {10s, true, true, false},           {20s, true, true, true},             {600s, true, false, false},
      {1801s, true, false, true},         {10s, false, true, false},           {20s, false, true, true},
      {5000s, false, false, false},
  };
  for (const auto& c : cases) {
    const auto last = c.since_fetch ? std::optional(now - *c.since_fetch) : std::nullopt;
    EXPECT_EQ(should_fetch_catalog(last, c.stale, c.kicked, now), c.fetch)
        << (c.since_fetch ? c.since_fetch->count() : -1) << "s stale=" << c.stale << " kicked=" << c.kicked;
  }
}

TEST(TrayHost, DecidesBySessionWithoutAWatcher) {
  struct Case {
    std::optional<std::string> session, wayland;
    bool present;
  };
  const Case cases[] = {
      {"x11", "wayland-0", true}, {"wayland", "wayland-0", false}, {"tty", std::nullopt, true}, {std::nullopt, std::nullopt, true}};
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  test::ScopedEnv no_runtime("XDG_RUNTIME_DIR", "/nonexistent");
  for (const auto& c : cases) {
    test::ScopedEnv session("XDG_SESSION_TYPE", c.session);
    test::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(tray_host_present(), c.present) << c.session.value_or("-") << " " << c.wayland.value_or("-");
  }
}

// The menu's chat rows and the icon's clicks, against a control API stand-in on loopback.
class TrayActions : public test::AppDataTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(config());
    test::spit(config() / "ports.json", fmt::format(R"({{"code_server": 7380, "proxy": 47083, "control": {}, "cdp": 47085, "hostname": "127.0.0.1"}})", control.port()));
    app->add_window("td");
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex);
    return seen;
  }

  std::mutex mutex;
  std::vector<std::string> seen;
  test::LoopbackResponder control{[this](const std::string& request) -> std::optional<std::string> {
    {
      std::lock_guard lock(mutex);
      seen.push_back(test::LoopbackResponder::path_of(request) + " " + test::LoopbackResponder::body_of(request));
    }
    return test::LoopbackResponder::answer(200, "application/json", R"({"ok":true})");
  }};
  std::shared_ptr<shell::RecordingAppShell> app = std::make_shared<shell::RecordingAppShell>();
  // The program's clock: a main window these rows may build keeps its watchdog on it.
  base::Clock& clock = base::system_clock();
  telemetry::Sender& telemetry = test::test_telemetry();
};

TEST_F(TrayActions, ChatRowsAskTheControlApiForTheirKindEvenWithoutARow) {
  for (const char* id : {"ai-new-codex", "ai-new-grok"}) on_menu_event(app, id, clock, telemetry);
  ASSERT_TRUE(serve_until([&] {
    const auto log = log_text();
    return log.find("[tray] new codex chat ok=true") != std::string::npos &&
           log.find("[tray] new grok chat ok=true") != std::string::npos;
  }, std::chrono::seconds(30))) << log_text();
  auto seen = requests();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{R"(/ai-threads/new {"fast":false,"type":"codex"})",
                                            R"(/ai-threads/new {"fast":false,"type":"grok"})"}));
  // Each also brought the main window forward.
  EXPECT_EQ(app->calls_of("focus").size(), 2u);
  on_menu_event(app, "no-such-row", clock, telemetry);
  EXPECT_EQ(app->calls_of("focus").size(), 2u);
}

TEST_F(TrayActions, ALeftClickBringsTheWindowForwardAndOtherButtonsDoNot) {
  on_tray_click(app, TrayButton::other, clock, telemetry);
  EXPECT_TRUE(app->calls_of("focus").empty());
  on_tray_click(app, TrayButton::left, clock, telemetry);
  ASSERT_EQ(app->calls_of("focus").size(), 1u);
  EXPECT_EQ(app->calls_of("focus")[0].label, "td");
}

// gdbus against the private bus, run beside the test thread's main loop.
std::string gdbus(const std::string& address, std::vector<std::string> args) {
  args.insert(args.begin(), {"gdbus", "call", "--address", address});
  auto ran = base::run({.argv = std::move(args)}, std::chrono::milliseconds(10000));
  return ran ? ran->out + ran->err : ran.error();
}

std::string served_gdbus(const std::string& address, std::vector<std::string> args) {
  auto call = std::async(std::launch::async, gdbus, address, std::move(args));
  EXPECT_TRUE(serve_until([&] { return call.wait_for(0s) == std::future_status::ready; }, std::chrono::seconds(20)));
  return call.get();
}

class TrayOnABus : public test::AppDataTest {
 protected:
  void SetUp() override {
    if (!bus.address()) GTEST_SKIP() << "no dbus-daemon";
  }

  test::PrivateSessionBus bus;
  // The refresher's first pass waits an hour: these tests see the menu it starts with.
  Tray tray_{{.clock = base::system_clock(), .telemetry = test::test_telemetry()},
             {.first_pass = std::chrono::hours(1), .quit_release_limit = 300ms}};
};

TEST_F(TrayOnABus, WithoutAWatcherTheTrayIsNotInstalled) {
  test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", *bus.address());
  auto app = std::make_shared<shell::RecordingAppShell>();
  const auto installed = tray_.install(app);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("StatusNotifierWatcher"), std::string::npos);
}

// The tray is installed once per process, on the session bus GLib shares, which ends the process
// (SIGTERM) when that bus goes away: a case that installs it on its private bus runs in a process
// of its own.
TEST_F(TrayOnABus, RegistersOnceShowsItsMenuAndQuitsFromIt) {
  if (!td::test::own_process()) return;
  test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", *bus.address());
  test::StatusNotifierWatcherStandIn watcher(*bus.address());
  // Quit asks the bridge app to let go; nothing answers here, and the limit is short.
  base::ScopedInstall parts(desktop::shell_parts(), [this](desktop::ShellParts& p) {
    p.quit_app = [this](const shell::AppHandle& app) { tray_.quit_app(app); };
  });
  auto app = std::make_shared<shell::RecordingAppShell>();
  std::expected<void, std::string> result;
  // The watcher answers on this thread's main loop, which install_tray's own calls wait on: serve
  // it from a helper while install_tray runs here.
  std::atomic<bool> done{false};
  std::thread server([&] {
    GMainContext* context = g_main_context_default();
    while (!done.load()) {
      g_main_context_iteration(context, FALSE);
      std::this_thread::sleep_for(2ms);
    }
  });
  result = tray_.install(app);
  done = true;
  server.join();
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(serve_until([&] { return !watcher.registrations().empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(watcher.registrations(), (std::vector<std::string>{fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid())}));
  EXPECT_TRUE(tray_host_present());

  const std::string service = watcher.registrations().front();
  const std::string tooltip = served_gdbus(*bus.address(), {"--dest", service, "--object-path", "/StatusNotifierItem",
                                                             "--method", "org.freedesktop.DBus.Properties.Get",
                                                             "org.kde.StatusNotifierItem", "ToolTip"});
  EXPECT_NE(tooltip.find("Velk Tessaren"), std::string::npos) << tooltip;
  const std::string layout = served_gdbus(*bus.address(), {"--dest", service, "--object-path", "/MenuBar", "--method",
                                                            "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
  std::vector<std::string> labels;
  std::string quit_id;
  const std::regex item(R"(\((?:int32 )?(\d+), \{([^}]*)\})");
  for (auto it = std::sregex_iterator(layout.begin(), layout.end(), item); it != std::sregex_iterator(); ++it) {
    const std::string props = (*it)[2];
    std::smatch label;
    if (std::regex_search(props, label, std::regex(R"('label': <'([^']*)'>)"))) {
      labels.push_back(label[1]);
      if (label[1] == "Quit Tessaren") quit_id = (*it)[1];
    } else if (props.find("separator") != std::string::npos) {
      labels.push_back("-");
    }
  }
  EXPECT_EQ(labels, labels_of(menu_rows({}))) << layout;
  ASSERT_FALSE(quit_id.empty()) << layout;

  served_gdbus(*bus.address(), {"--dest", service, "--object-path", "/MenuBar", "--method",
                                "com.canonical.dbusmenu.Event", "--", quit_id, "clicked", "<0>", "0"});
  ASSERT_TRUE(serve_until([&] { return !app->calls_of("exit").empty(); }, std::chrono::seconds(15)));
  EXPECT_EQ(app->calls_of("exit").front().exit_code, 0);
  const auto log = log_text();
  EXPECT_NE(log.find("[exit] quit requested (tray Quit, or the close button set to quit in Settings)"), std::string::npos);
  EXPECT_NE(log.find("[exit] quitting now (Velk Bridge released, workspace handled); exit code 0"), std::string::npos);
}

// The tray installed with the ready AIs claude and kimi: the refresher's first pass shows their rows,
// and a left click on the icon brings the main window forward.
TEST_F(TrayOnABus, TheRefresherShowsTheReadyAisAndALeftClickShowsTheWindow) {
  if (!td::test::own_process()) return;
  test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", *bus.address());
  test::StatusNotifierWatcherStandIn watcher(*bus.address());
  Tray tray({.clock = base::system_clock(), .telemetry = test::test_telemetry()}, {.first_pass = 0ms});
  base::ScopedInstall ready(ai::ready_ais_source(), ai::ReadyAisSource{.read = [] {
    return std::optional<ai::ReadyAis>(ai::ReadyAis{std::chrono::seconds(1), {"kimi", "claude", "grok"}});
  }});
  auto app = std::make_shared<shell::RecordingAppShell>();
  app->add_window("td");
  std::atomic<bool> done{false};
  std::thread server([&] {
    while (!done.load()) {
      g_main_context_iteration(g_main_context_default(), FALSE);
      std::this_thread::sleep_for(2ms);
    }
  });
  const auto result = tray.install(app);
  done = true;
  server.join();
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(serve_until([&] { return log_text().find("[tray] AI items: claude, kimi") != std::string::npos; },
                          std::chrono::seconds(20)))
      << log_text();
  ASSERT_TRUE(serve_until([&] { return !watcher.registrations().empty(); }, std::chrono::seconds(10)));
  const std::string service = watcher.registrations().front();
  const std::string layout = served_gdbus(*bus.address(), {"--dest", service, "--object-path", "/MenuBar", "--method",
                                                            "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
  const auto claude = layout.find("New Claude chat");
  const auto kimi = layout.find("New Kimi chat");
  EXPECT_NE(claude, std::string::npos) << layout;
  EXPECT_LT(claude, kimi) << layout;
  EXPECT_LT(kimi, layout.find("Annotate screen")) << layout;

  served_gdbus(*bus.address(), {"--dest", service, "--object-path", "/StatusNotifierItem", "--method",
                                "org.kde.StatusNotifierItem.SecondaryActivate", "--", "0", "0"});
  EXPECT_TRUE(app->calls_of("focus").empty());
  served_gdbus(*bus.address(), {"--dest", service, "--object-path", "/StatusNotifierItem", "--method",
                                "org.kde.StatusNotifierItem.Activate", "--", "0", "0"});
  ASSERT_TRUE(serve_until([&] { return !app->calls_of("focus").empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(app->calls_of("focus")[0].label, "td");
  // Each click woke the refresher, which has no stop at exit: its pass is given time to finish
  // before this process tears down the slots that pass reads (it once crashed there).
  (void)serve_until([] { return false; }, std::chrono::seconds(1));
}

}  // namespace
}  // namespace td::desktop::parts
