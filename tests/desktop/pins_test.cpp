// Launcher pins under the program's older desktop entry ids move to the current entry: the list
// rule, gsettings on a private keyfile, Cinnamon's applet files and KDE Plasma's launcher file.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/appdata_fixture.h"
#include "base/child_process.h"
#include "desktop/shell/pins.h"

namespace td::desktop::parts {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::string>;

// The rule returns the new list, or nothing when there is no old id in it. Nothing means "do not
// write", which is why a list without old ids is not even cleaned of duplicates.
TEST(LauncherPins, TheListRule) {
  const std::string now = desktop_entry_id();
  EXPECT_EQ(now, "dev.velk.tessaren.desktop");
  EXPECT_EQ(migrate_ids({"firefox.desktop", "velk-tessaren.desktop"}), (Ids{"firefox.desktop", now}));
  // Both old ids and the current one melt into a single entry at the place of the first of them,
  // here the second position. Other ids are left as they are, so a.desktop still appears twice.
  EXPECT_EQ(migrate_ids({"a.desktop", "Velk Tessaren.desktop", "b.desktop", now, "velk-tessaren.desktop", "a.desktop"}),
            (Ids{"a.desktop", now, "b.desktop", "a.desktop"}));
  EXPECT_EQ(migrate_ids({now, "a.desktop", now}), std::nullopt);  // no old id: untouched, duplicates and all
  EXPECT_EQ(migrate_ids({}), std::nullopt);
  // The apostrophe is dropped, so it's.desktop becomes its.desktop. Kept as it is, it would end
  // the quoted string early and break the list text handed to gsettings.
  EXPECT_EQ(to_gvariant_strv({"a.desktop", "it's.desktop"}), "['a.desktop', 'its.desktop']");
}

class PinsHome : public test::AppDataTest {
 protected:
  // HOME is redirected before any test body runs, so migrate_pins works on files below the test's
  // root and not on the real user's launchers.
  PinsHome() : home_("HOME", (root_ / "home").string()) { fs::create_directories(root_ / "home"); }
  fs::path home() const { return root_ / "home"; }
  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((home() / relative).parent_path());
    test::spit(home() / relative, text);
  }
  test::ScopedEnv home_;
};

TEST_F(PinsHome, CinnamonAndPlasmaFilesAreRewrittenOnlyWhereAnOldPinIs) {
  const std::string now = desktop_entry_id();
  // The type field and the key b have nothing to do with pins. They are here to show that a
  // rewrite keeps what it does not understand.
  write(".config/cinnamon/spices/grouped-window-list@cinnamon.org/2.json",
        R"({"pinned-apps": {"type": "generic", "value": ["nemo.desktop", "velk-tessaren.desktop"]}, "b": 1})");
  // The 7 makes this a list that is not all text. Such a file is left alone even though it holds
  // an old id.
  write(".config/cinnamon/spices/grouped-window-list@cinnamon.org/3.json",
        R"({"pinned-apps": {"value": ["velk-tessaren.desktop", 7]}})");
  write(".config/cinnamon/spices/panel-launchers@cinnamon.org/9.json",
        R"({"launcherList": {"value": ["Velk Tessaren.desktop"]}})");
  // The old id stands in a file without the .json ending, which must not be touched.
  write(".config/cinnamon/spices/panel-launchers@cinnamon.org/notes.txt", "velk-tessaren.desktop");
  write(".config/plasma-org.kde.plasma.desktop-appletsrc",
        "[Containments][2][Applets][5][Configuration][General]\n"
        "launchers=applications:org.kde.dolphin.desktop,applications:velk-tessaren.desktop\n");
  // The current entry has to exist before pins are moved to it. Without this file migrate_pins
  // would change nothing, as the next test shows.
  write(".local/share/applications/" + now, "[Desktop Entry]\n");
  // The whole migration, its gsettings on a private keyfile.
  test::ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
  // The keyfile backend stores its settings under XDG_CONFIG_HOME, so this keeps them inside the
  // test's root. The Cinnamon and Plasma files are still found under HOME's .config, not here.
  test::ScopedEnv config("XDG_CONFIG_HOME", (root_ / "config").string());
  migrate_pins();

  // A changed file is parsed and written again with an indent of two. The keys come out sorted, so
  // b now stands before pinned-apps.
  EXPECT_EQ(test::slurp(home() / ".config/cinnamon/spices/grouped-window-list@cinnamon.org/2.json"),
            nlohmann::json::parse(R"({"b": 1, "pinned-apps": {"type": "generic", "value": ["nemo.desktop", ")" + now +
                                  R"("]}})")
                .dump(2));
  // The text is compared byte for byte: an untouched file is not reformatted either.
  EXPECT_EQ(test::slurp(home() / ".config/cinnamon/spices/grouped-window-list@cinnamon.org/3.json"),
            R"({"pinned-apps": {"value": ["velk-tessaren.desktop", 7]}})");
  EXPECT_NE(test::slurp(home() / ".config/cinnamon/spices/panel-launchers@cinnamon.org/9.json").find(now),
            std::string::npos);
  EXPECT_EQ(test::slurp(home() / ".config/cinnamon/spices/panel-launchers@cinnamon.org/notes.txt"),
            "velk-tessaren.desktop");
  // Only the id inside the comma-separated list changes. The section line, the other launcher and
  // the applications: prefix stay as they were.
  EXPECT_EQ(test::slurp(home() / ".config/plasma-org.kde.plasma.desktop-appletsrc"),
            "[Containments][2][Applets][5][Configuration][General]\n"
            "launchers=applications:org.kde.dolphin.desktop,applications:" + now + "\n");
  const auto log = log_text();
  EXPECT_NE(log.find("[pins] KDE Plasma launchers: the old Tessaren pin now points at " + now +
                     " (done; Plasma shows it after its next start)"),
            std::string::npos);
  EXPECT_NE(log.find("[pins] Cinnamon "), std::string::npos);

  // A second run finds nothing left to move and logs nothing more.
  clear_log();
  // Calls the file part directly with the home directory. The log is the witness here: each moved
  // pin writes a line, so an empty log means that no file was taken for one with an old pin.
  migrate_files(home());
  EXPECT_EQ(log_text(), "");
}

TEST_F(PinsHome, NoNewEntryTouchesNothing) {
  // An entry installed for the whole system also counts as present, and the pin would then rightly
  // move, so the case cannot be shown on such a machine.
  if (fs::exists(fs::path("/usr/share/applications") / desktop_entry_id())) GTEST_SKIP() << "the entry is installed here";
  write(".config/plasma-org.kde.plasma.desktop-appletsrc", "launchers=applications:velk-tessaren.desktop\n");
  migrate_pins();
  EXPECT_EQ(test::slurp(home() / ".config/plasma-org.kde.plasma.desktop-appletsrc"),
            "launchers=applications:velk-tessaren.desktop\n");
}

TEST_F(PinsHome, GnomeFavouritesOnAKeyfile) {
  // The gsettings child processes inherit both variables, so the set, the migration and the get
  // below work on the same private keyfile.
  test::ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
  test::ScopedEnv config("XDG_CONFIG_HOME", (root_ / "config").string());
  // Listing the keys is a probe: it fails when the gsettings program is absent, and exits with an
  // error when the schema is not installed.
  auto keys = base::run({.argv = {"gsettings", "list-keys", "org.gnome.shell"}});
  if (!keys || keys->exit_code != 0) GTEST_SKIP() << "no org.gnome.shell schema here";
  ASSERT_TRUE(base::run({.argv = {"gsettings", "set", "org.gnome.shell", "favorite-apps",
                                  "['firefox.desktop', 'velk-tessaren.desktop']"}}));
  migrate_gsettings("org.gnome.shell", "favorite-apps");
  auto got = base::run({.argv = {"gsettings", "get", "org.gnome.shell", "favorite-apps"}});
  ASSERT_TRUE(got);
  // The old id is replaced in place, so the order of the favourites is kept. gsettings ends its
  // output with a newline, which belongs to the comparison.
  EXPECT_EQ(got->out, "['firefox.desktop', '" + desktop_entry_id() + "']\n");
  EXPECT_NE(log_text().find("[pins] org.gnome.shell favorite-apps: the old Tessaren pin now points at " +
                            desktop_entry_id() + " (done)"),
            std::string::npos);
  // An unknown schema or key is skipped without a line.
  clear_log();
  migrate_gsettings("org.cinnamon.absent", "favorite-apps");
  migrate_gsettings("org.gnome.shell", "no-such-key");
  EXPECT_EQ(log_text(), "");
}

}  // namespace
}  // namespace td::desktop::parts
