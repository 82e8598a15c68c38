#include "entry/session_adoption.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "test_support.h"
#include "support/requirement.h"

namespace td::entry {
namespace {

using namespace std::string_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(SessionVarsFromEnviron, KeepsSessionVariablesInBlockOrder) {
  struct Case {
    std::string block;
    EnvPairs expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"HOME=/root\0PATH=/bin\0"s, {}},
      {"XAUTHORITY=/run/x\0HOME=/h\0DISPLAY=:0\0"s, {{"XAUTHORITY", "/run/x"}, {"DISPLAY", ":0"}}},
      // the value is everything after the first "="
      {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus\0"s,
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}}},
      // empty values, items without "=", names compared exactly
      {"DISPLAY=\0WAYLAND_DISPLAY\0display=:1\0 DISPLAY=:2\0WAYLAND_DISPLAY=wayland-0"s,
       {{"WAYLAND_DISPLAY", "wayland-0"}}},
      // an item that is not UTF-8 is skipped, the others stay
      {"XDG_SESSION_TYPE=x11\xff\0XDG_SESSION_TYPE=wayland\0"s, {{"XDG_SESSION_TYPE", "wayland"}}},
      {"XDG_CURRENT_DESKTOP=GNOME\0XDG_SESSION_DESKTOP=ubuntu\0DESKTOP_SESSION=ubuntu\0XDG_RUNTIME_DIR=/run/u\0"s,
       {{"XDG_CURRENT_DESKTOP", "GNOME"},
        {"XDG_SESSION_DESKTOP", "ubuntu"},
        {"DESKTOP_SESSION", "ubuntu"},
        {"XDG_RUNTIME_DIR", "/run/u"}}},
      {"=:0\0DISPLAY=:9=x\0"s, {{"DISPLAY", ":9=x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.block));
    EXPECT_EQ(session_vars_from_environ(c.block), c.expected);
  }
}

TEST(SessionVarsFromEnviron, DesktopShellNamesAreExact) {
  EXPECT_TRUE(is_desktop_shell_name("gnome-shell"));
  EXPECT_TRUE(is_desktop_shell_name("cinnamon-sessio"));
  EXPECT_TRUE(is_desktop_shell_name("Xwayland"));
  EXPECT_FALSE(is_desktop_shell_name("xwayland"));
  EXPECT_FALSE(is_desktop_shell_name("gnome-shell-calendar"));
  EXPECT_FALSE(is_desktop_shell_name(""));
}

// A stand-in for /proc: one folder per process with comm and environ.
class FakeProc : public ::testing::Test {
 protected:
  void add(const std::string& pid, const std::string& comm, const std::string& environ_block) {
    write_file(dir_ / pid / "comm", comm);
    write_file(dir_ / pid / "environ", environ_block);
  }
  const std::filesystem::path& root() const { return dir_.path(); }

  TempDir dir_;
};

TEST_F(FakeProc, FindsTheFirstShellWithADisplay) {
  add("100", "bash\n", "DISPLAY=:5\0"s);                            // not a shell
  add("101", "gnome-shell\n", "XDG_RUNTIME_DIR=/run/user/0\0"s);    // a shell without a display
  add("abc", "gnome-shell\n", "DISPLAY=:6\0"s);                     // not a process folder
  add("102", "  plasmashell \n", "XAUTHORITY=/x\0WAYLAND_DISPLAY=wayland-1\0"s);
  write_file(root() / "103" / "comm", "kwin_x11\n");                // environ unreadable
  write_file(root() / "self" / "comm", "gnome-shell\n");

  const auto session = find_desktop_session(root(), ::getuid());
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(*session, (EnvPairs{{"XAUTHORITY", "/x"}, {"WAYLAND_DISPLAY", "wayland-1"}}));
}

TEST_F(FakeProc, PassesOverShellsOfOtherUsers) {
  add("200", "gnome-shell\n", "DISPLAY=:7\0"s);
  EXPECT_FALSE(find_desktop_session(root(), ::getuid() + 1).has_value());
  EXPECT_TRUE(find_desktop_session(root(), ::getuid()).has_value());

  if (::geteuid() != 0) TD_REQUIREMENT_MISSING() << "changing a folder's owner needs root";
  ASSERT_EQ(::chown((root() / "200").c_str(), 4242, 4242), 0);
  EXPECT_FALSE(find_desktop_session(root(), ::getuid()).has_value());
}

TEST_F(FakeProc, OwnUidComesFromSelf) {
  write_file(root() / "self" / "comm", "x");
  EXPECT_EQ(own_uid_from_proc(root()), ::getuid());
  EXPECT_EQ(own_uid_from_proc(root() / "missing"), static_cast<uid_t>(4294967295U));
}

// The session variables of this test process, cleared for the test and restored afterwards.
class SessionEnv : public FakeProc {
 protected:
  SessionEnv() {
    for (const auto& name : session_variable_names()) saved_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    write_file(root() / "self" / "comm", "test");
  }
  std::vector<std::unique_ptr<ScopedEnv>> saved_;
};

TEST_F(SessionEnv, AdoptsOnlyMissingVariablesAndNamesThemAll) {
  add("300", "gnome-shell\n", "WAYLAND_DISPLAY=wayland-0\0XAUTHORITY=/run/shell-auth\0DISPLAY=:0\0"s);
  ::setenv("XAUTHORITY", "/mine", 1);
  ::setenv("DISPLAY", "", 1);  // empty counts as missing

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ensure_desktop_session(false, root()), SessionOutcome::adopted);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[startup] no DISPLAY/WAYLAND_DISPLAY: took the desktop session's (WAYLAND_DISPLAY, XAUTHORITY, "
            "DISPLAY)\n");
  EXPECT_STREQ(::getenv("WAYLAND_DISPLAY"), "wayland-0");
  EXPECT_STREQ(::getenv("XAUTHORITY"), "/mine");
  EXPECT_STREQ(::getenv("DISPLAY"), ":0");
}

TEST_F(SessionEnv, NoSessionEndsOnlyARunWithoutArguments) {
  add("400", "gnome-shell\n", "XAUTHORITY=/x\0"s);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ensure_desktop_session(false, root()), SessionOutcome::required);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kNoDesktopSessionMessage) + "\n");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ensure_desktop_session(true, root()), SessionOutcome::none);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::getenv("XAUTHORITY"), nullptr);
}

TEST_F(SessionEnv, APresentDisplayIsLeftAlone) {
  add("500", "gnome-shell\n", "DISPLAY=:0\0XAUTHORITY=/x\0"s);
  ::setenv("WAYLAND_DISPLAY", "wayland-3", 1);
  EXPECT_EQ(ensure_desktop_session(false, root()), SessionOutcome::present);
  EXPECT_EQ(::getenv("DISPLAY"), nullptr);
  EXPECT_EQ(::getenv("XAUTHORITY"), nullptr);
}

}  // namespace
}  // namespace td::entry
