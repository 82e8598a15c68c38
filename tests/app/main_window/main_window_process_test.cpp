// The real program under a display with a development shell of our own: the set-up order, the
// "td" window and its policies for window.open, navigations, popups and mail links.

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/app_process.h"
#include "support/fixture_server.h"
#include "support/requirement.h"

namespace td::app {
namespace {

using testing_support::AppHome;
using testing_support::AppProcess;
using testing_support::FixtureServer;
using testing_support::free_port;
using testing_support::read_text;

// The module folders of the source tree that hold only the answers "not available in this build",
// in alphabetical order: what the program names in its start log.
std::string unavailable_subsystems() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(TD_SOURCE_DIR) / "src")) {
    if (std::filesystem::exists(entry.path() / "unavailable.cpp")) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// The shell page: reports every URL event, then exercises the rules one step at a time.
constexpr std::string_view kFixture = R"(<!doctype html><html><head><title>fixture</title></head><body>
<script>
const report = (what) => fetch('/report?' + encodeURIComponent(what)).catch(() => {});
window.addEventListener('tessaren-open-url', (e) => report('event ' + JSON.stringify(e.detail)));
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  await wait(800);
  const carrier = window.open('about:blank');
  await wait(300);
  carrier.location.href = 'https://example.org/carrier';
  await wait(1500);
  for (let i = 0; i < 7; i++) window.open('about:blank', '_blank', 'width=300,height=200');
  window.open('https://example.com/one');
  window.open('https://example.com/two');
  window.open('http://localhost:5173/a/b?c');
  window.open('http://localhost/x');
  window.open('file:///etc/passwd');
  await wait(700);
  window.open('http://localhost.attacker.example/');
  await wait(300);
  report('done-opening');
  const a = document.createElement('a');
  a.href = '/dl.txt';
  a.download = 'dl.txt';
  document.body.appendChild(a);
  a.click();
  await wait(500);
  location.href = 'MAILTO:someone@example.com?subject=hi';
  await wait(500);
  location.href = 'https://example.net/top';
})();
</script></body></html>)";

class MainWindowProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
      TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
    }
    std::ofstream(home_.root() / "fixture.html") << kFixture;
    std::ofstream(home_.root() / "dl.txt") << "downloaded";
  }
  // The program opens its own log in the configuration folder.
  std::string log() const { return read_text(home_.config() / "tessaren-desktop.log"); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Waits until the log holds `needle` (the limit only guards a hang).
  bool wait_for(std::string_view needle) const {
    for (int i = 0; i < 2400; ++i) {
      if (log().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  AppHome home_;
};

TEST_F(MainWindowProcessTest, SetupOrderWindowPopupsAndLinks) {
  FixtureServer server(home_.root(), home_.root() / "server.log");
  AppProcess app(home_, {}, {{"TD_DEV_SHELL", " " + server.url("/fixture.html") + " "}}, TD_APP_BINARY);
  ASSERT_TRUE(wait_for("[link] mailto address")) << log();
  ASSERT_TRUE(wait_for("[webview] top_level_nav intercepted (23ch): https://example.net/top")) << log();
  ASSERT_TRUE(server.wait_for("done-opening")) << server.log();

  std::vector<std::string> in_order = {
      "[app] Not available in this build: " + unavailable_subsystems(),
      "[app] application builder starting",
      "[app] Setup callback entered",
      "[app] Active workspace runtime: NspawnHost",
      "[app] Tray icon install failed: ",
      "[app] TD_DEV_SHELL set: loading the shell from",
      "[app] window size: ",
      "[app] 'td' window created with URL interception handlers",
      "[window-state] ",
      "[icon] ICON CODE REACHED - about to load icon.png (3815 bytes)",
      "[icon] from_bytes result: OK",
      "[icon] set_icon SUCCESS",
      "[webview] linux: scripted window.open allowed on the main webview",
  };
  // With every module built there is no such line.
  if (unavailable_subsystems().empty()) in_order.erase(in_order.begin());
  const auto all = lines();
  size_t at = 0;
  for (const auto& needle : in_order) {
    while (at < all.size() && all[at].find(needle) == std::string::npos) ++at;
    ASSERT_LT(at, all.size()) << "missing or out of order: " << needle << "\n" << log();
  }

  const std::string text = log();
  for (std::string_view needle : {
           "[on-new-window] POPUP GRANTED td-popup-0 for about:blank",
           "[popup] td-popup-0 carried an outside link only, closing it",
           "[on-new-window] POPUP GRANTED td-popup-6 for about:blank",
           "[on-new-window] POPUP DENIED, cap 6 reached: about:blank",
           "[on-new-window] EXTERNAL new_window (shift=false): https://example.com/one",
           "[on-new-window] DEBOUNCE DROP: https://example.com/two",
           "[on-new-window] INTERNAL (no port) → picker: http://localhost/x",
           "[on-new-window] EXTERNAL new_window (shift=false): http://localhost.attacker.example/",
           "[link] mailto link: no app on this computer handles mailto:; copied \"someone@example.com\"",
           "[link] mailto address someone@example.com (copied=true)",
           "[download] finished success=true ",
       }) {
    EXPECT_NE(text.find(needle), std::string::npos) << needle << "\n" << text;
  }
  EXPECT_NE(text.find("PROXY unknown port 5173 → picker: http://localhost:"), std::string::npos) << text;
  EXPECT_EQ(text.find("td-popup-7"), std::string::npos) << text;
  // A file address is denied without a further line or event.
  const auto file_line = text.find("[on-new-window] ALL: file:///etc/passwd");
  EXPECT_NE(file_line, std::string::npos) << text;
  EXPECT_EQ(text.find("file:///etc/passwd", file_line + 30), std::string::npos) << text;

  // The page got the events the picker needs.
  EXPECT_EQ(read_text(home_.root() / "home/Downloads/dl.txt"), "downloaded");
  for (std::string_view needle : {"popup_external", "https%3A%2F%2Fexample.com%2Fone", "localhost_other"}) {
    EXPECT_TRUE(server.wait_for(needle)) << needle << "\n" << server.log();
  }
}

TEST_F(MainWindowProcessTest, MailLinkGoesToTheDesktopHandler) {
  // A fake mail application whose command records its argument.
  const auto apps = home_.root() / "data/applications";
  std::filesystem::create_directories(apps);
  const auto record = home_.root() / "opened.txt";
  const auto script = home_.root() / "record.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::ofstream(apps / "fake-mail.desktop") << "[Desktop Entry]\nType=Application\nName=Fake Mail\nExec="
                                            << script.string() << " %u\nMimeType=x-scheme-handler/mailto;\n";
  std::ofstream(home_.root() / "config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/mailto=fake-mail.desktop\n";
  std::ofstream(home_.root() / "mail.html")
      << "<!doctype html><script>setTimeout(() => { location.href = 'mailto:a@b.example?subject=x'; }, 500);</script>";
  FixtureServer server(home_.root(), home_.root() / "server.log");
  AppProcess app(home_, {}, {{"TD_DEV_SHELL", server.url("/mail.html")}}, TD_APP_BINARY);
  ASSERT_TRUE(wait_for("[link] mailto link -> Fake Mail (opened)")) << log();
  // The shell's redirection makes the file before printf fills it: wait for its text, not for the file.
  for (int i = 0; i < 400 && read_text(record).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(read_text(record), "mailto:a@b.example?subject=x");
}

TEST_F(MainWindowProcessTest, WhiteSpaceDevShellLoadsTheEmbeddedPage) {
  AppProcess app(home_, {}, {{"TD_DEV_SHELL", "  "}}, TD_APP_BINARY);
  ASSERT_TRUE(wait_for("[on-navigation] ALL: tessaren-app://localhost/index.html")) << log();
  EXPECT_EQ(log().find("TD_DEV_SHELL"), std::string::npos) << log();
}

TEST_F(MainWindowProcessTest, MainWebViewIsWrappedForThePanelsOnce) {
  AppProcess app(home_, {}, {}, TD_APP_BINARY);
  const std::string line =
      "[panel-layer] linux: main webview wrapped in an overlay (native panes are placed, not stacked)";
  ASSERT_TRUE(wait_for("[on-navigation] ALL: tessaren-app://localhost/index.html")) << log();
  ASSERT_TRUE(wait_for(line)) << log();
  const std::string text = log();
  EXPECT_EQ(text.find(line), text.rfind(line));
}

TEST_F(MainWindowProcessTest, DevShellThatIsNoUrlFallsBackToTheEmbeddedPage) {
  AppProcess app(home_, {}, {{"TD_DEV_SHELL", "not a url"}}, TD_APP_BINARY);
  ASSERT_TRUE(wait_for("[on-navigation] ALL: tessaren-app://localhost/index.html")) << log();
  EXPECT_NE(log().find("[app] TD_DEV_SHELL=not a url is not a URL ("), std::string::npos) << log();
  EXPECT_NE(log().find(", using the bundled shell"), std::string::npos) << log();
}

}  // namespace
}  // namespace td::app
