// The annotate shortcut against the real gsettings on a private keyfile over Debian's schemas:
// GNOME and Cinnamon, conflicts in a built-in schema and in a custom shortcut, turning it on twice
// and off again, and a list that cannot be read.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/dirs.h"
#include "desktop/tools/hotkey.h"
#include "shell/temp_dir.h"
#include "support/test_clock.h"

namespace td::desktop::parts {
namespace {

using nlohmann::json;
using td::testing_support::read_text;
using td::testing_support::ScopedEnv;
using td::testing_support::TempDir;

// The relocatable custom-shortcut schema shares this prefix, so custom() builds on it, and SetUp
// looks for it to decide whether the fixture's tests can run.
constexpr const char* kMediaKeys = "org.gnome.settings-daemon.plugins.media-keys";
// GSettings paths must start and end with a slash, and this exact text is also the entry expected
// in the custom-keybindings list.
constexpr const char* kOurPath = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/velk-tessaren-annotate/";

// Forms the SCHEMA:PATH argument gsettings needs for a schema with no fixed path: "/x/mine/" gives
// "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:/x/mine/".
std::string custom(const std::string& path) {
  return std::string(kMediaKeys) + ".custom-keybinding:" + path;
}

TEST(ShortcutText, ListsAndChords) {
  EXPECT_EQ(parse_list("['/a/', '/b/']"), (std::vector<std::string>{"/a/", "/b/"}));
  // gsettings prints an empty string array with its type, as "@as []", so that prefix must not be
  // read as an element. fmt_list writes a plain "[]" for the same value.
  EXPECT_TRUE(parse_list("@as []").empty());
  EXPECT_EQ(fmt_list({"/a/", "/b/"}), "['/a/', '/b/']");
  EXPECT_EQ(fmt_list({}), "[]");
  struct Case {
    const char* value;
    bool ours;
  };
  // Modifier order and letter case don't matter, and one matching element is enough in a list,
  // whichever quotes it uses. An extra Shift, a missing Alt, Mod4 in place of Super or an unclosed
  // bracket makes it a different chord or none.
  for (const Case& c : std::vector<Case>{{"<Super><Alt>a", true},
                                         {"<Alt><Super>A", true},
                                         {"['<super><alt>a']", true},
                                         {"['<Primary>q', \"<Alt><Super>a\"]", true},
                                         {"<Super><Alt><Shift>a", false},
                                         {"<Mod4><Alt>a", false},
                                         {"<Super>a", false},
                                         {"<Super><Alt a", false},
                                         {"@as []", false}}) {
    EXPECT_EQ(is_our_chord(c.value), c.ours) << c.value;
  }
  EXPECT_EQ(desktop_kind("ubuntu:GNOME"), DesktopKind::gnome);
  EXPECT_EQ(desktop_kind("X-Cinnamon"), DesktopKind::cinnamon);
  EXPECT_EQ(desktop_kind("KDE"), DesktopKind::unsupported);
  // Pins the script's length in bytes, so an edit to its text has to change this number too.
  EXPECT_EQ(launcher_script().size(), 487u);
}

class Shortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    // If gsettings can't be started, value_or supplies a blank result, the search finds nothing
    // and the test is skipped instead of failing.
    if (base::run({.argv = {"gsettings", "list-schemas"}}).value_or(base::ChildResult{}).out.find(kMediaKeys) ==
        std::string::npos) {
      GTEST_SKIP() << "needs gnome-settings-daemon-common's schemas";
    }
  }
  // gsettings as the program runs it, for the test's own reads and writes.
  std::string gs(std::vector<std::string> args) {
    args.insert(args.begin(), "gsettings");
    auto result = base::run({.argv = args});
    EXPECT_TRUE(result && result->success()) << args[1] << " " << (result ? result->err : result.error());
    // Drops trailing newlines so values compare exactly. With empty output find_last_not_of gives
    // npos, and adding 1 wraps to 0, which yields an empty string. A failed run has already been
    // recorded above and also returns empty.
    return result ? std::string(result->out.substr(0, result->out.find_last_not_of("\n") + 1)) : "";
  }

  // Members are built in this order: the directory must exist before the variables that point into
  // it, and the variables must be set before hotkeys_ is constructed. Destruction runs in reverse,
  // so the directory goes last.
  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()};
  ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path().string()};
  ScopedEnv appdata_{"APPDATA", dir_.path().string()};
  // The keyfile backend stores settings in a file under XDG_CONFIG_HOME, here the temporary
  // directory, so the user's own dconf database stays out of the test.
  ScopedEnv backend_{"GSETTINGS_BACKEND", "keyfile"};
  // No socket exists at this path, so child processes can't reach the real session bus.
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string()};
  ScopedEnv desktop_{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"};
  // The shortcut's binding on the desktop settings these variables name.
  test::TestClock clock_;
  Hotkeys hotkeys_{clock_};
};

TEST_F(Shortcut, GnomeRegistersOnceAndOffKeepsTheOthersInOrder) {
  gs({"set", kMediaKeys, "custom-keybindings", "['/x/first/', '/x/second/']"});
  hotkeys_.apply(true);
  // The second call must find the existing entry; the list checked below holds our path once,
  // after the two that were there.
  hotkeys_.apply(true);
  const json status = hotkeys_.status();
  EXPECT_EQ(status["registered"], true) << status.dump();
  EXPECT_EQ(status["method"], "gsettings");
  EXPECT_EQ(status["taken"], false);
  EXPECT_TRUE(status["taken_by"].is_null());
  EXPECT_EQ(status["key"], "Super+Alt+A");
  EXPECT_EQ(gs({"get", kMediaKeys, "custom-keybindings"}), std::string("['/x/first/', '/x/second/', '") + kOurPath + "']");
  EXPECT_EQ(gs({"get", custom(kOurPath), "binding"}), "'<Super><Alt>a'");
  EXPECT_EQ(gs({"get", custom(kOurPath), "name"}), "'Velk Tessaren: Annotate'");
  const auto script = dir_.path() / ".local/share/velk-tessaren/annotate-hotkey";
  EXPECT_EQ(gs({"get", custom(kOurPath), "command"}), "'" + script.string() + "'");
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  // The mask removes the file-type bits. The execute bits matter because the shortcut's command is
  // the bare script path.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  const json off = hotkeys_.set(false);
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["registered"], false);
  EXPECT_EQ(read_text(base::dirs_path_pub("annotate-hotkey.json")), R"({"enabled":false})");
  EXPECT_FALSE(stored_hotkey_setting());
  EXPECT_EQ(gs({"get", kMediaKeys, "custom-keybindings"}), "['/x/first/', '/x/second/']");
  // Leaving the list isn't enough: the entry's own keys can still be read by path, so the binding
  // must be cleared as well.
  EXPECT_EQ(gs({"get", custom(kOurPath), "binding"}), "''");
  EXPECT_TRUE(std::filesystem::exists(script));
  (void)hotkeys_.set(true);
}

TEST_F(Shortcut, ABuiltInOrCustomHolderOfTheChordIsReportedAndLeftAlone) {
  // Written with the modifiers swapped, so the conflict is found only if chords are compared by
  // meaning and not as text.
  gs({"set", "org.gnome.shell.keybindings", "toggle-overview", "['<Alt><Super>a']"});
  hotkeys_.apply(true);
  json status = hotkeys_.status();
  EXPECT_EQ(status["taken"], true) << status.dump();
  EXPECT_EQ(status["registered"], false);
  EXPECT_EQ(status["taken_by"], "org.gnome.shell.keybindings toggle-overview");
  EXPECT_EQ(gs({"get", "org.gnome.shell.keybindings", "toggle-overview"}), "['<Alt><Super>a']");
  EXPECT_EQ(gs({"get", kMediaKeys, "custom-keybindings"}), "@as []");

  // Frees the built-in holder first, so that the next report can only come from the custom
  // shortcut.
  gs({"reset", "org.gnome.shell.keybindings", "toggle-overview"});
  // A GNOME custom binding is a single string, unlike the array used for toggle-overview above.
  // The name set next is what taken_by quotes.
  gs({"set", custom("/x/mine/"), "binding", "<super><alt>a"});
  gs({"set", custom("/x/mine/"), "name", "My tool"});
  gs({"set", kMediaKeys, "custom-keybindings", "['/x/mine/']"});
  hotkeys_.apply(true);
  status = hotkeys_.status();
  EXPECT_EQ(status["taken_by"], "custom shortcut 'My tool'") << status.dump();
  EXPECT_EQ(gs({"get", kMediaKeys, "custom-keybindings"}), "['/x/mine/']");
}

TEST_F(Shortcut, CinnamonUsesItsOwnListAndBindingList) {
  // hotkeys_ was already built under the GNOME value, so this passes only if the desktop is looked
  // up after construction.
  ScopedEnv cinnamon("XDG_CURRENT_DESKTOP", "X-Cinnamon");
  hotkeys_.apply(true);
  EXPECT_EQ(hotkeys_.status()["method"], "gsettings-cinnamon");
  EXPECT_EQ(hotkeys_.status()["registered"], true) << hotkeys_.status().dump();
  // Cinnamon's list holds bare ids where GNOME's holds full paths, and its binding below is an
  // array of chords.
  EXPECT_EQ(gs({"get", "org.cinnamon.desktop.keybindings", "custom-list"}), "['velk-tessaren-annotate']");
  EXPECT_EQ(gs({"get",
                "org.cinnamon.desktop.keybindings.custom-keybinding:/org/cinnamon/desktop/keybindings/"
                "custom-keybindings/velk-tessaren-annotate/",
                "binding"}),
            "['<Super><Alt>a']");
  hotkeys_.apply(false);
  EXPECT_EQ(gs({"get", "org.cinnamon.desktop.keybindings", "custom-list"}), "@as []");
}

TEST_F(Shortcut, AnUnreadableListIsNeverWrittenAndOtherDesktopsHaveNoBinding) {
  std::vector<std::vector<std::string>> calls;
  // The fake gets the arguments without the program name: subcommand, schema, key. Reading the
  // list fails, writes succeed with empty output, and other requests fail too. The lambda captures
  // calls by reference, so calls is declared first.
  Hotkeys faked(clock_, {.gsettings = [&](const std::vector<std::string>& args) -> std::optional<std::string> {
    calls.push_back(args);
    if (args[0] == "get" && args[2] == "custom-keybindings") return std::nullopt;
    if (args[0] == "set") return std::string();
    return std::nullopt;
  }});
  // Both directions would edit the list. Writing it without knowing its contents would drop the
  // user's other shortcuts, so neither may do so.
  faked.apply(true);
  faked.apply(false);
  for (const auto& call : calls) {
    // Only writes to the list are forbidden here; setting other keys is allowed.
    EXPECT_FALSE(call[0] == "set" && call[2] == "custom-keybindings") << "the unreadable list was written";
  }
  EXPECT_EQ(faked.status()["registered"], false);

  // Back to the fixture's object and the real gsettings: an unsupported desktop must report no
  // method and no registration.
  ScopedEnv kde("XDG_CURRENT_DESKTOP", "KDE");
  hotkeys_.apply(true);
  EXPECT_EQ(hotkeys_.status()["method"], "none");
  EXPECT_EQ(hotkeys_.status()["registered"], false);
}

}  // namespace
}  // namespace td::desktop::parts
