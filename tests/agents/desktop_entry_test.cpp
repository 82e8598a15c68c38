// A host app's AppImage turned into the user's menu entry and started from it, with a stand-in
// AppImage (tests/standins/host-appimage) in a private HOME and TMPDIR.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/harness/desktop_entry.h"
#include "agents/test_files.h"
#include "shell/temp_dir.h"
#include "workspace/extension_standin.h"

namespace td::agents::harness {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_file;
using testing_support::ScopedEnv;
using workspace::testing::eventually;
using workspace::testing::read_file;

// Pins the splitting rules that starting an app from its menu entry relies on.
TEST(DesktopEntryText, ExecValuesSplitIntoArguments) {
  struct Case {
    std::string exec;
    std::vector<std::string> argv;
  };
  // A token that is only a field code is dropped, "%%" included, but inside a word "%%" stays as
  // written rather than shrinking to one sign. Runs of blanks separate once, while an explicit ""
  // is an empty argument. A tab does not split, a backslash outside quotes is plain text, an
  // unclosed quote runs to the end, and a quoted stretch joins the text on either side of it.
  const std::vector<Case> cases = {
      {R"("/opt/Grok Apps/grok.AppImage" --flag %U)", {"/opt/Grok Apps/grok.AppImage", "--flag"}},
      {"a b%%c %%", {"a", "b%%c"}},
      {"%F", {}},
      {"a  b", {"a", "b"}},
      {R"(a "" b)", {"a", "", "b"}},
      {R"(C:\x	y "open)", {R"(C:\x	y)", "open"}},
      {R"(pre"fix mid"post)", {"prefix midpost"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_argv(c.exec), c.argv) << c.exec;
}

TEST(DesktopEntryText, TheEntryStartsTheExecutable) {
  struct Case {
    std::string name, desktop, executable, text, icon;
  };
  // In the first case the program word is replaced and its arguments kept, the old TryExec goes,
  // and each Exec gets a new one right after it. The Icon line keeps its blanks in the text while
  // the returned name is trimmed. The second case also shows a final line feed being added where
  // the input had none.
  const std::vector<Case> cases = {
      {"line feeds only, TryExec after every Exec, actions too",
       "[Desktop Entry]\r\nExec=grok --x %U\r\nTryExec=grok\r\nIcon= grok-bot \r\n[Desktop Action N]\r\nExec=grok -n\r\n",
       "/apps/grok.AppImage",
       "[Desktop Entry]\nExec=/apps/grok.AppImage --x %U\nTryExec=/apps/grok.AppImage\nIcon= grok-bot \n"
       "[Desktop Action N]\nExec=/apps/grok.AppImage -n\nTryExec=/apps/grok.AppImage\n",
       "grok-bot"},
      {"a blank in the path is quoted on Exec only; a bare program gets %U", "Exec=grok\nName=G",
       "/home/u/My Apps/grok.AppImage",
       "Exec=\"/home/u/My Apps/grok.AppImage\" %U\nTryExec=/home/u/My Apps/grok.AppImage\nName=G\n", ""},
      {"the last Icon line names the icon", "Icon=one\nIcon=two\n", "/a", "Icon=one\nIcon=two\n", "two"},
  };
  for (const auto& c : cases) {
    const DesktopEntry entry = desktop_entry_for(c.desktop, c.executable);
    EXPECT_EQ(entry.text, c.text) << c.name;
    EXPECT_EQ(entry.icon, c.icon) << c.name;
  }
}

// Members are initialised in declaration order, and that order matters: the paths need `dir_`, and
// the folders must exist before HOME and TMPDIR point at them.
class HostAppDesktop : public ::testing::Test {
 protected:
  // The stand-in AppImage copied to `path` (under the test folder), with its options file.
  fs::path appimage(const std::string& path = "apps/grok-bot.AppImage", const std::string& options = "") {
    const fs::path target = dir_.path() / path;
    fs::create_directories(target.parent_path());
    fs::copy_file(fs::path(TD_SOURCE_DIR) / "tests/standins/host-appimage/grok-bot-appimage", target,
                  fs::copy_options::overwrite_existing);
    // Set explicitly because the mode is part of what is checked: the same file with 0775 is
    // refused in AppImagesThatGiveNoEntry.
    fs::permissions(target, fs::perms(0755));
    if (!options.empty()) write_file(fs::path(target.string() + ".options"), options);
    return target;
  }
  fs::path share() const { return home_ / ".local/share"; }
  fs::path entry() const { return share() / "applications/grok-bot.desktop"; }
  // Whatever the code under test puts in TMPDIR must be gone again, after a failure as well as
  // after a success.
  bool scratch_left() const { return !fs::is_empty(tmp_); }

  testing_support::TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path tmp_ = dir_.path() / "tmp";
  // Exists for its side effect, creating both folders during construction. create_directories
  // returns true only when it made something, which holds in a fresh test folder, so the second
  // call runs too.
  bool made_ = fs::create_directories(home_) && fs::create_directories(tmp_);
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedEnv tmp_env_{"TMPDIR", tmp_.string()};
};

TEST_F(HostAppDesktop, WithFuseTheEntryStartsTheAppImageItself) {
  const fs::path image = appimage("My Apps/grok-bot.AppImage");
  // The second argument answers whether FUSE is there, so the outcome does not depend on the
  // machine running the test.
  const auto made = linux_desktop_entry_from_appimage(image.string(), [] { return true; });
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, fmt::format("{} (2 icon file(s))", entry().string()));
  const std::string text = read_file(entry());
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // The blank in "My Apps" forces quotes on Exec, while TryExec takes the bare path.
  EXPECT_NE(text.find(fmt::format("Exec=\"{}\" --no-sandbox %U\nTryExec={}\n", image.string(), image.string())),
            std::string::npos)
      << text;
  // The entry's second action is rewritten as well, and since it has an argument of its own it
  // gets no %U.
  EXPECT_NE(text.find(fmt::format("Exec=\"{}\" --new-window\nTryExec={}\n", image.string(), image.string())),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("TryExec=grok-bot"), std::string::npos);
  for (const char* size : {"64x64", "256x256"}) {
    EXPECT_EQ(read_file(share() / "icons/hicolor" / size / "apps/grok-bot.png"), fmt::format("icon {}\n", size));
  }
  // 512x512 is where the fallback icon goes, so it must stay absent when the theme icons were
  // found.
  EXPECT_FALSE(fs::exists(share() / "icons/hicolor/512x512"));
  // This folder holds the unpacked copy, which is only needed without FUSE.
  EXPECT_FALSE(fs::exists(share() / "grok-bot"));
  EXPECT_FALSE(scratch_left());
}

TEST_F(HostAppDesktop, WithoutFuseTheUnpackedCopyIsStartedAndARerunConverges) {
  const fs::path image = appimage();
  // The second run meets the copy and the entry left by the first and must end in the same state
  // with the same answer.
  for (int run = 0; run < 2; ++run) {
    const auto made = linux_desktop_entry_from_appimage(image.string(), [] { return false; });
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, fmt::format("{} (2 icon file(s))", entry().string()));
  }
  const fs::path app_run = share() / "grok-bot/app/AppRun";
  EXPECT_TRUE(fs::is_regular_file(app_run));
  // The new copy must not stay behind under its interim name, neither here nor after the failed
  // unpack below.
  EXPECT_FALSE(fs::exists(share() / "grok-bot/app.new"));
  EXPECT_NE(read_file(entry()).find(fmt::format("Exec={} --no-sandbox %U\nTryExec={}\n", app_run.string(),
                                                app_run.string())),
            std::string::npos)
      << read_file(entry());
  EXPECT_FALSE(scratch_left());

  // An AppImage that cannot unpack itself whole leaves no entry of its own.
  const fs::path broken = appimage("broken/grok-bot.AppImage", "no-apprun");
  EXPECT_EQ(linux_desktop_entry_from_appimage(broken.string(), [] { return false; }),
            std::unexpected(std::string("could not unpack the AppImage (no FUSE on this system)")));
  // The broken image has the same file name and so the same target folder; the working copy from
  // the earlier runs must survive its failure.
  EXPECT_TRUE(fs::is_regular_file(app_run));
  EXPECT_FALSE(fs::exists(share() / "grok-bot/app.new"));
}

TEST_F(HostAppDesktop, TheDirIconStandsInForMissingThemeIcons) {
  // With no theme icons, the single fallback icon is filed under the name from the entry's Icon
  // line.
  const auto named = linux_desktop_entry_from_appimage(appimage("a/grok-bot.AppImage", "no-icons").string(),
                                                       [] { return true; });
  ASSERT_TRUE(named) << named.error();
  EXPECT_TRUE(named->ends_with("(1 icon file(s))")) << *named;
  EXPECT_EQ(read_file(share() / "icons/hicolor/512x512/apps/grok-bot.png"), "dir icon\n");

  // With no Icon line either, the generic name application-x-executable is used for the file.
  const auto unnamed = linux_desktop_entry_from_appimage(
      appimage("b/grok-bot.AppImage", "no-icons no-icon-line").string(), [] { return true; });
  ASSERT_TRUE(unnamed) << unnamed.error();
  EXPECT_TRUE(unnamed->ends_with("(1 icon file(s))")) << *unnamed;
  EXPECT_EQ(read_file(share() / "icons/hicolor/512x512/apps/application-x-executable.png"), "dir icon\n");
}

TEST_F(HostAppDesktop, AppImagesThatGiveNoEntry) {
  const fs::path writable = appimage("w/grok-bot.AppImage");
  // Write permission for the group is enough to have the image refused.
  fs::permissions(writable, fs::perms(0775));
  const fs::path plain = appimage("p/grok-bot.AppImage");
  struct Case {
    std::string path, error;
  };
  // The path must be absolute and name an existing regular file. A line feed in it is refused
  // because it would end the Exec line and let the rest, here "Exec=x", stand as a line of its own
  // in the entry.
  const std::vector<Case> cases = {
      {appimage("d/grok-bot.AppImage", "no-desktop").string(), "the AppImage carries no .desktop file"},
      {appimage("x/grok-bot.AppImage", "no-extract").string(),
       "could not read the AppImage (No such file or directory)"},
      {writable.string(), "not a usable AppImage: " + writable.string()},
      {"apps/grok-bot.AppImage", "not a usable AppImage: apps/grok-bot.AppImage"},
      {dir_.path().string(), "not a usable AppImage: " + dir_.path().string()},
      {(dir_.path() / "missing.AppImage").string(), "not a usable AppImage: " + (dir_.path() / "missing.AppImage").string()},
      {plain.string() + "\nExec=x", "not a usable AppImage: " + plain.string() + "\nExec=x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linux_desktop_entry_from_appimage(c.path, [] { return true; }), std::unexpected(c.error)) << c.path;
  }
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(scratch_left());
  ::unsetenv("HOME");
  // `plain` is a usable image, so the missing HOME is the only thing left that can fail.
  EXPECT_EQ(linux_desktop_entry_from_appimage(plain.string(), [] { return true; }),
            std::unexpected(std::string("no HOME")));
  EXPECT_EQ(linux_start_from_menu_entry("grok-bot"), std::unexpected(std::string("no HOME")));
}

TEST_F(HostAppDesktop, TheAppStartsFromItsMenuEntry) {
  const fs::path image = appimage("My Apps/grok-bot.AppImage");
  ASSERT_TRUE(linux_desktop_entry_from_appimage(image.string(), [] { return true; }));
  const fs::path mark = dir_.path() / "ran";
  // Set before the start, because the app inherits its environment at that moment.
  const ScopedEnv mark_env("TD_TEST_APP_MARK", mark.string());
  const auto started = linux_start_from_menu_entry("grok-bot");
  ASSERT_TRUE(started) << started.error();
  // The pid differs from run to run, so only the text before it is compared.
  EXPECT_TRUE(started->starts_with(fmt::format("started {} (pid ", image.string()))) << *started;
  // The first Exec line only, its field code dropped.
  EXPECT_TRUE(eventually([&] { return read_file(mark) == "ran --no-sandbox\n"; })) << read_file(mark);

  const fs::path applications = share() / "applications";
  write_file(applications / "no-exec.desktop", "[Desktop Entry]\nName=x\n");
  // The only token is a field code, so splitting leaves no arguments and there is nothing to
  // start.
  write_file(applications / "codes.desktop", "[Desktop Entry]\nExec=%F\n");
  // This one splits well and fails only at the start itself, hence the system's own error text.
  write_file(applications / "gone.desktop", "Exec=/nonexistent/grok-bot --x\n");
  struct Case {
    std::string name, error;
  };
  const std::vector<Case> cases = {
      {"nobody", fmt::format("no menu entry {}", (applications / "nobody.desktop").string())},
      {"no-exec", "the menu entry has no Exec line"},
      {"codes", "empty Exec line"},
      {"gone", "No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(linux_start_from_menu_entry(c.name), std::unexpected(c.error)) << c.name;
}

}  // namespace
}  // namespace td::agents::harness
