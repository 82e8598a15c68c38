// The window layer in real GTK windows under this process's own Xvfb and openbox: the panel
// overlay, edge resize by real presses, the hidden-window state and links opened in front.

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/window/hidden_quiet.h"
#include "app/window_harness.h"
#include "base/front_hooks.h"
#include "shell/app_shell.h"
#include "support/own_process.h"
#include "support/test_clock.h"
#include "webview/window/front_links.h"
#include "webview/window/panel_layer.h"
#include "webview/window/resize_edges.h"
#include "core/workspace/exec/editor_wake.h"

namespace td::app::testing {
namespace {

TEST(EdgeAt, ZonesOfTheBand) {
  struct Case {
    double x, y;
    std::optional<GdkWindowEdge> edge;
  };
  const double w = 800, h = 600, b = 5;
  const Case cases[] = {
      {0, 0, GDK_WINDOW_EDGE_NORTH_WEST},   {400, 4.9, GDK_WINDOW_EDGE_NORTH},   {799, 2, GDK_WINDOW_EDGE_NORTH_EAST},
      {2, 300, GDK_WINDOW_EDGE_WEST},       {797, 300, GDK_WINDOW_EDGE_EAST},    {2, 597, GDK_WINDOW_EDGE_SOUTH_WEST},
      {400, 595, GDK_WINDOW_EDGE_SOUTH},    {797, 597, GDK_WINDOW_EDGE_SOUTH_EAST}, {800, 600, GDK_WINDOW_EDGE_SOUTH_EAST},
      {400, 300, std::nullopt},             {5, 5, std::nullopt},                {-1, 300, std::nullopt},
      {801, 300, std::nullopt},             {400, 601, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(webview::edge_at(c.x, c.y, w, h, b), c.edge) << c.x << "," << c.y;
  EXPECT_EQ(webview::edge_at(1, 1, 0, 600, b), std::nullopt);
  EXPECT_EQ(webview::edge_at(1, 1, 800, -1, b), std::nullopt);
  // Narrower than two bands: the top band wins over the bottom, the left over the right.
  EXPECT_EQ(webview::edge_at(4, 4, 8, 8, b), GDK_WINDOW_EDGE_NORTH_WEST);
  // At scale 2 the band is 10 wide.
  EXPECT_EQ(webview::edge_at(8, 300, w, h, 10), GDK_WINDOW_EDGE_WEST);
  EXPECT_EQ(webview::edge_at(8, 300, w, h, 5), std::nullopt);
  EXPECT_EQ(webview::edge_cursor_name(GDK_WINDOW_EDGE_SOUTH_EAST), "se-resize");
}

TEST(PanelRect, ClampsAndRounds) {
  EXPECT_EQ(webview::clamp_rect(10.4, 20.5, 0.4, -3), (webview::PanelRect{10, 21, 1, 1}));
  EXPECT_EQ(webview::clamp_rect(-2.5, std::nan(""), 1e12, 300.6), (webview::PanelRect{-3, 0, INT32_MAX, 301}));
  EXPECT_EQ(webview::clamp_rect(-32000, -32000, 1, 1), (webview::PanelRect{-32000, -32000, 1, 1}));
}

template <class T>
T run_task(boost::asio::awaitable<T> task) {
  static boost::asio::thread_pool pool(1);
  auto future = boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future);
  EXPECT_TRUE(pump_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  return future.get();
}

// Where a widget's point is on the screen.
std::pair<int, int> on_screen(GtkWidget* widget, int x, int y) {
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &ox, &oy);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  return {ox + a.x + x, oy + a.y + y};
}

int xdotool(const std::string& args) { return std::system(("xdotool " + args).c_str()); }

class WindowLayerTest : public WindowTest {};

TEST_F(WindowLayerTest, PanelsAreOverlaidAtTheirRectangles) {
  auto main = open("td");
  ASSERT_TRUE(main);
  GtkWidget* view = GTK_WIDGET(main->web_view());
  GtkWidget* panel = gtk_label_new("panel");
  g_object_ref_sink(panel);
  // Nothing is placed before the main web view is wrapped.
  webview::place(view, panel, 1, 2, 3, 4);
  EXPECT_FALSE(webview::placed_rect(panel));
  EXPECT_EQ(gtk_widget_get_parent(panel), nullptr);

  webview::wrap_main(view);
  GtkWidget* overlay = webview::panel_overlay(view);
  ASSERT_NE(overlay, nullptr);
  EXPECT_EQ(gtk_widget_get_parent(view), overlay);
  EXPECT_TRUE(GTK_IS_BOX(gtk_widget_get_parent(overlay)));
  webview::wrap_main(view);
  EXPECT_EQ(webview::panel_overlay(view), overlay);

  webview::place(view, panel, 10.4, 20.5, 0.4, -3);
  EXPECT_EQ(webview::placed_rect(panel), (webview::PanelRect{10, 21, 1, 1}));
  webview::place(view, panel, 100, 50, 200, 120);
  EXPECT_EQ(gtk_widget_get_parent(panel), overlay);
  GtkAllocation a{};
  ASSERT_TRUE(pump_until([&] {
    gtk_widget_get_allocation(panel, &a);
    return a.width == 200;
  }, std::chrono::seconds(10)));
  int px = -1, py = -1;
  ASSERT_TRUE(gtk_widget_translate_coordinates(panel, overlay, 0, 0, &px, &py));
  EXPECT_EQ(px, 100);
  EXPECT_EQ(py, 50);
  EXPECT_EQ(a.height, 120);

  // Hidden far away, still a child.
  webview::place(view, panel, -32000, -32000, 1, 1);
  EXPECT_EQ(gtk_widget_get_parent(panel), overlay);

  const std::string log = data.log();
  auto count = [&](std::string_view line) {
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[panel-layer] linux: main webview wrapped in an overlay (native panes are placed, not stacked)"), 1u);
  EXPECT_EQ(count("[panel-layer] linux: panel webview moved into the overlay"), 1u);
  g_object_unref(panel);
}

TEST_F(WindowLayerTest, PressOnTheEdgeResizesAnUndecoratedWindow) {
  shell::WindowOptions options;
  options.label = "tbw-edge";
  options.url = shell::app_url("/index.html");
  options.decorations = false;
  options.inner_size = {800, 600};
  auto window = shell::Shell::instance().create_window(options);
  ASSERT_TRUE(window) << window.error();
  GtkWidget* view = GTK_WIDGET((*window)->web_view());
  webview::attach_resize_edges((*window)->web_view(), base::system_clock());
  GtkWidget* top = GTK_WIDGET((*window)->gtk_window());
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(view) && gtk_widget_get_allocated_width(top) == 800; },
                         std::chrono::seconds(10)));
  (*window)->focus();
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);

  // The middle is the page's.
  EXPECT_FALSE(webview::hit(view, 400, 300));
  auto west = webview::hit(view, 2, 300);
  ASSERT_TRUE(west);
  EXPECT_EQ(west->edge, GDK_WINDOW_EDGE_WEST);
  EXPECT_EQ(webview::hit(view, 797, 597)->edge, GDK_WINDOW_EDGE_SOUTH_EAST);

  // The window manager may still move the window after it was mapped (slowly on a loaded
  // machine): the pointer goes to the corner again until the view itself sees it there.
  int x = 0, y = 0;
  ASSERT_TRUE(pump_until([&] {
    std::tie(x, y) = on_screen(view, 797, 597);
    if (xdotool(fmt::format("mousemove {} {}", x, y)) != 0) return false;
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    int px = -1, py = -1;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
    gdk_window_get_device_position(gtk_widget_get_window(view), pointer, &px, &py, nullptr);
    GtkAllocation a;
    gtk_widget_get_allocation(view, &a);
    return px - a.x == 797 && py - a.y == 597;
  }, std::chrono::seconds(10))) << "the pointer never reached the window's corner";
  ASSERT_EQ(xdotool("mousedown 1"), 0);
  ASSERT_TRUE(pump_until([&] { return data.logged("[window] linux edge resize started (se-resize)"); },
                         std::chrono::seconds(10)));
  // The log line is ours, written when the drag is asked for; the window manager takes the
  // pointer when it gets to the request, which a loaded machine delays. The pointer keeps
  // moving, held down, until the window has grown, and is only then let go: a release that
  // reaches the manager before its grab would end the drag before it began.
  int step = 0;
  EXPECT_TRUE(pump_until([&] {
    ++step;
    const int dx = 40 + 20 * (step % 4), dy = 20 + 10 * (step % 4);
    if (xdotool(fmt::format("mousemove {} {}", x + dx, y + dy)) != 0) return false;
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    return gtk_widget_get_allocated_width(top) > 800;
  }, std::chrono::seconds(20))) << gtk_widget_get_allocated_width(top);
  ASSERT_EQ(xdotool("mouseup 1"), 0);

  // A decorated or maximised window keeps its edges for the page.
  gtk_window_set_decorated((*window)->gtk_window(), TRUE);
  EXPECT_FALSE(webview::hit(view, 2, 300));
}

// GTK reads GDK_SCALE when it opens the display: ctest runs each test in a process of its own.
class ScaledWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    if (!shell::Shell::instance().initialized()) ::setenv("GDK_SCALE", "2", 1);
    WindowTest::SetUp();
  }
};

TEST_F(ScaledWindowTest, TheBandIsTenPixelsAtScaleTwo) {
  shell::WindowOptions options;
  options.label = "tbw-scaled";
  options.url = shell::app_url("/index.html");
  options.decorations = false;
  auto window = shell::Shell::instance().create_window(options);
  ASSERT_TRUE(window) << window.error();
  GtkWidget* view = GTK_WIDGET((*window)->web_view());
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(view); }, std::chrono::seconds(10)));
  if (gtk_widget_get_scale_factor(view) != 2) GTEST_SKIP() << "GTK was opened at scale 1 earlier in this process";
  EXPECT_EQ(webview::hit(view, 8, 300)->edge, GDK_WINDOW_EDGE_WEST);
  EXPECT_FALSE(webview::hit(view, 12, 300));
}

TEST_F(WindowLayerTest, ClickTraceFollowsTheFocusIn) {
  auto main = open("tbw-trace");
  ASSERT_TRUE(main);
  GtkWidget* view = GTK_WIDGET(main->web_view());
  test::TestClock clock(test::TestClock::Mode::manual);
  webview::attach_resize_edges(main->web_view(), clock);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(view); }, std::chrono::seconds(10)));
  auto press = [&](int button) {
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
    event->button.button = button;
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    event->button.x = 400;
    event->button.y = 300;
    gboolean handled = FALSE;
    g_signal_emit_by_name(view, "button-press-event", event, &handled);
    gdk_event_free(event);
  };
  // Before any focus-in nothing is traced; 1200 ms after one the press is.
  webview::set_focus_in_ms(0);
  press(3);
  EXPECT_FALSE(data.logged("[click-trace]"));
  clock.advance(std::chrono::milliseconds(10'000));
  webview::note_main_focus_in(clock);
  clock.advance(std::chrono::milliseconds(1'200));
  press(3);
  EXPECT_TRUE(data.logged(fmt::format("[click-trace] press 3 at 400,300 1200 ms after focus-in, webview {}",
                                      main->url().substr(0, 60))))
      << data.log();
  clock.advance(std::chrono::milliseconds(1'800));
  const std::size_t before = data.log().size();
  press(1);
  EXPECT_EQ(data.log().substr(before).find("[click-trace]"), std::string::npos);
}

// The window state is logged only when it changes, and other cases' windows change it: the case
// runs in a process of its own, whose first reading is this window's.
TEST_F(WindowLayerTest, MinimisingTheMainWindowIsLoggedOnce) {
  if (!td::test::own_process()) return;
  auto main = open("td");
  ASSERT_TRUE(main);
  // Minimised only once the window manager has given the new window its focus: one that is still
  // activating it on a busy machine raises it again right after the minimise.
  ASSERT_TRUE(pump_until([&] { return main->is_visible() && !main->is_minimized() && main->is_focused(); },
                         std::chrono::seconds(10)));
  run_task(hidden_quiet_apply());
  EXPECT_FALSE(workspace::main_window_off_screen());
  EXPECT_TRUE(data.logged("[hidden-quiet] main window on screen: webviews draw again"));

  main->minimize();
  ASSERT_TRUE(pump_until([&] { return main->is_minimized(); }, std::chrono::seconds(10)));
  run_task(hidden_quiet_apply());
  run_task(hidden_quiet_apply());
  EXPECT_TRUE(workspace::main_window_off_screen());
  const std::string hidden = "[hidden-quiet] main window hidden: webviews stop drawing";
  auto count = [&](const std::string& line) {
    const std::string log = data.log();
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(hidden), 1u);

  main->unminimize();
  main->focus();
  ASSERT_TRUE(pump_until([&] { return !main->is_minimized(); }, std::chrono::seconds(10)));
  run_task(hidden_quiet_apply());
  EXPECT_FALSE(workspace::main_window_off_screen());
  EXPECT_EQ(count("[hidden-quiet] main window on screen: webviews draw again"), 2u);

  // Parking logs only real changes.
  hidden_quiet_set_parked("panel-a", true);
  hidden_quiet_set_parked("panel-a", true);
  hidden_quiet_set_parked("panel-b", false);
  EXPECT_EQ(count("[hidden-quiet] tab panel-a in the background: stops drawing"), 1u);
  EXPECT_EQ(count("[hidden-quiet] tab panel-b"), 0u);
  hidden_quiet_forget("panel-a");
  hidden_quiet_set_parked("panel-a", false);
  EXPECT_EQ(count("[hidden-quiet] tab panel-a showing"), 0u);
}

// Raising a window through the application handle brings a minimised one back with the focus and
// leaves it stacking as before, not kept above every other window.
TEST_F(WindowLayerTest, RaisingAMinimisedWindowFocusesItWithoutKeepingItAbove) {
  auto main = open("td");
  ASSERT_TRUE(main);
  ASSERT_TRUE(pump_until([&] { return main->is_visible() && !main->is_minimized() && main->is_focused(); },
                         std::chrono::seconds(10)));
  main->minimize();
  ASSERT_TRUE(pump_until([&] { return main->is_minimized(); }, std::chrono::seconds(10)));

  const shell::AppHandle app = shell::make_app_shell();
  ASSERT_TRUE(app->focus_window("td"));
  ASSERT_TRUE(pump_until([&] { return !main->is_minimized() && main->is_focused(); }, std::chrono::seconds(10)));
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(main->gtk_window()));
  ASSERT_NE(native, nullptr);
  EXPECT_FALSE(gdk_window_get_state(native) & GDK_WINDOW_STATE_ABOVE);
  EXPECT_EQ(app->focus_window("no-such-window").error(), "no window labelled no-such-window");
}

// A default browser that records how it was started. GLib reads the XDG folders once per process,
// so a case that launches the recorder runs in a process of its own, whose first reading is its
// fixture's folders.
class FrontLinksTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    const auto apps = home_.path() / "data" / "applications";
    std::filesystem::create_directories(apps);
    std::filesystem::create_directories(home_.path() / "config");
    const auto script = home_.path() / "record.sh";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\nenv > \"" << (home_.path() / "env.tmp").string() << "\"\necho \"URL=$1\" >> \""
          << (home_.path() / "env.tmp").string() << "\"\nmv \"" << (home_.path() / "env.tmp").string() << "\" \""
          << (home_.path() / "env.txt").string() << "\"\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::ofstream(apps / "td-record.desktop") << "[Desktop Entry]\nType=Application\nName=Recorder\nExec="
                                              << script.string()
                                              << " %u\nMimeType=x-scheme-handler/https;\nStartupNotify=true\n";
    std::ofstream(home_.path() / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=td-record.desktop\n";
  }
  std::string recorded() { return testing_support::read_text(home_.path() / "env.txt"); }

  testing_support::TempDir home_;
  testing_support::ScopedEnv data_home_{"XDG_DATA_HOME", (home_.path() / "data").string()};
  testing_support::ScopedEnv config_home_{"XDG_CONFIG_HOME", (home_.path() / "config").string()};
};

TEST_F(FrontLinksTest, OpensWithTheLaunchContextFromAnyThread) {
  if (!td::test::own_process()) return;
  // As entry/services.cpp installs them.
  base::ScopedInstall<base::front::FrontLinks> links(
      base::front::front_links(), base::front::FrontLinks{.open = webview::open_url_in_front,
                                                          .activation_token = webview::browser_activation_token});
  const std::string url = "https://example.test/" + std::string(100, 'p');
  auto opened = std::async(std::launch::async, [&] { return base::front::open_url_front(url); });
  ASSERT_TRUE(pump_until([&] { return opened.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(opened.get());
  ASSERT_TRUE(pump_until([&] { return !recorded().empty(); }, std::chrono::seconds(20)));
  EXPECT_NE(recorded().find("URL=" + url), std::string::npos);
  EXPECT_NE(recorded().find("DESKTOP_STARTUP_ID="), std::string::npos) << recorded();
  EXPECT_TRUE(data.logged(fmt::format("[open] opened {} (GTK launch context, in front)", url.substr(0, 80))));

  // The same token reaches both variables of a command started in front.
  base::ChildLaunch launch;
  auto with = std::async(std::launch::async, [&] { base::front::with_activation(launch); });
  ASSERT_TRUE(pump_until([&] { return with.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  std::map<std::string, std::string> env(launch.env.begin(), launch.env.end());
  ASSERT_TRUE(env.contains("XDG_ACTIVATION_TOKEN"));
  EXPECT_FALSE(env["XDG_ACTIVATION_TOKEN"].empty());
  EXPECT_EQ(env["XDG_ACTIVATION_TOKEN"], env["DESKTOP_STARTUP_ID"]);
}

TEST_F(FrontLinksTest, ACoroutineAwaitsTheLaunchWithoutHoldingItsThread) {
  if (!td::test::own_process()) return;
  const std::string url = "https://example.test/async/" + std::string(100, 'q');
  boost::asio::thread_pool one_thread(1);
  auto opened = boost::asio::co_spawn(one_thread, webview::open_url_in_front_async(url), boost::asio::use_future);
  // While the launch waits for the main loop, the coroutine's only thread runs other work.
  auto other = boost::asio::co_spawn(
      one_thread, []() -> boost::asio::awaitable<int> { co_return 7; }, boost::asio::use_future);
  ASSERT_EQ(other.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(other.get(), 7);
  ASSERT_TRUE(pump_until([&] { return opened.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(opened.get());
  ASSERT_TRUE(pump_until([&] { return !recorded().empty(); }, std::chrono::seconds(20)));
  EXPECT_NE(recorded().find("URL=" + url), std::string::npos);
  EXPECT_TRUE(data.logged(fmt::format("[open] opened {} (GTK launch context, in front)", url.substr(0, 80))));
}

TEST_F(FrontLinksTest, ABlockedMainLoopAnswersNothing) {
  // The main thread waits for the opener instead of turning the loop.
  auto opened = std::async(std::launch::async, [] { return webview::open_url_in_front("https://example.test/late"); });
  EXPECT_FALSE(opened.get());
  auto token = std::async(std::launch::async, [] { return webview::browser_activation_token(); });
  EXPECT_FALSE(token.get());
  // The late operations run now and are dropped.
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(data.logged("[open] could not open https://example.test/late"));
  // Called on the main thread it answers at once.
  EXPECT_FALSE(webview::open_url_in_front("https://example.test/main"));
}

TEST_F(FrontLinksTest, AnAddressWithoutAHandlerIsNotOpened) {
  auto opened = std::async(std::launch::async, [] { return webview::open_url_in_front("td-nothing://x"); });
  ASSERT_TRUE(pump_until([&] { return opened.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_FALSE(opened.get());
  EXPECT_TRUE(data.logged("[open] could not open td-nothing://x (GTK launch context, in front)"));
}

}  // namespace
}  // namespace td::app::testing
