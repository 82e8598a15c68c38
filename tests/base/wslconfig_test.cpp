// The user's .wslconfig: reading a key and setting one, on a profile folder of the test's own.

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/wslconfig.h"
#include "shell/temp_dir.h"

namespace td::base {
namespace {

// Points USERPROFILE at a temporary folder for each test and puts the old value back afterwards,
// so the user's real .wslconfig stays out of reach.
class Wslconfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    // old_ stays empty when the variable was unset, which tells TearDown to unset it again.
    if (const char* old = std::getenv("USERPROFILE")) old_ = old;
    ::setenv("USERPROFILE", dir_.path().c_str(), 1);
  }
  void TearDown() override { old_ ? ::setenv("USERPROFILE", old_->c_str(), 1) : ::unsetenv("USERPROFILE"); }
  std::filesystem::path file() const { return dir_.path() / ".wslconfig"; }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next call reads it.
  void put(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  std::string text() const { return testing_support::read_text(file()); }

  testing_support::TempDir dir_;
  std::optional<std::string> old_;
};

TEST_F(Wslconfig, SettingAKeyKeepsTheRestAndEndsEveryLineWithCrLf) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  };
  // Section and key match in any case; the header keeps its spelling, the key takes the caller's.
  // One line remains for the key: with two [wsl2] sections the new line ends the first, after a=1,
  // and the old one leaves the second.
  const Case cases[] = {
      {"no file", std::nullopt, "[wsl2]\r\nnetworkingMode=mirrored\r\n"},
      {"the replaced line's comment goes with it", "[wsl2]\nnetworkingMode=nat # mine\n[other]\nx=1\n",
       "[wsl2]\r\nnetworkingMode=mirrored\r\n[other]\r\nx=1\r\n"},
      {"names in other cases", "[WSL2]\nNetworkingMode = NAT\n", "[WSL2]\r\nnetworkingMode=mirrored\r\n"},
      {"no such section, last line not blank", "[other]\nx=1", "[other]\r\nx=1\r\n\r\n[wsl2]\r\nnetworkingMode=mirrored\r\n"},
      {"the key twice", "[wsl2]\nnetworkingMode=nat\nnetworkingMode=nat\n", "[wsl2]\r\nnetworkingMode=mirrored\r\n"},
      {"the section twice", "[wsl2]\na=1\n[x]\n[wsl2]\nnetworkingmode=nat\n",
       "[wsl2]\r\na=1\r\nnetworkingMode=mirrored\r\n[x]\r\n[wsl2]\r\n"},
      {"the key's name alone counts as its line", "[wsl2]\nnetworkingMode\n", "[wsl2]\r\nnetworkingMode=mirrored\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file());
    if (c.before) put(*c.before);
    const auto set = wslconfig_set_key("wsl2", "networkingMode", "mirrored");
    ASSERT_TRUE(set) << set.error();
    EXPECT_TRUE(*set);
    EXPECT_EQ(text(), c.after);
    EXPECT_EQ(wslconfig_get_key("wsl2", "networkingMode"), "mirrored");
  }
}

TEST_F(Wslconfig, ReadingTakesTheFirstKeyLineOfTheSectionAsWritten) {
  put("[WSL2]\r\nNetworkingMode = NAT # mine\r\nnetworkingMode=mirrored\r\n[other]\r\nguiApplications=true\r\n");
  // The first match wins over the later mirrored line, and the value loses its spaces and comment
  // but keeps its capitals.
  EXPECT_EQ(wslconfig_get_key("wsl2", "networkingMode"), "NAT");
  EXPECT_EQ(wslconfig_get_key("wsl2", "guiApplications"), std::nullopt);
  EXPECT_EQ(wslconfig_get_key("other", "guiapplications"), "true");
  put("[wsl2]\nnetworkingMode\n");
  EXPECT_EQ(wslconfig_get_key("wsl2", "networkingMode"), std::nullopt);  // no "=": not the key's line
  std::filesystem::remove(file());
  EXPECT_EQ(wslconfig_get_key("wsl2", "networkingMode"), std::nullopt);
}

TEST_F(Wslconfig, KeepingAnExistingKeyLeavesTheFileByteForByte) {
  const std::string before = "[wsl2]\nnetworkingMode=nat\n";
  put(before);
  // The fourth argument keeps a key that is already there, although its value differs. The result
  // is then a success holding false, and even the bare LF line ends survive, where the sets above
  // turn them into CRLF.
  const auto set = wslconfig_set_key("wsl2", "networkingMode", "mirrored", true);
  ASSERT_TRUE(set) << set.error();
  EXPECT_FALSE(*set);
  EXPECT_EQ(text(), before);
}

TEST_F(Wslconfig, WithoutAProfileFolderNothingIsReadAndWritingFails) {
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(wslconfig_get_key("wsl2", "networkingMode"), std::nullopt);
  const auto set = wslconfig_set_key("wsl2", "networkingMode", "mirrored");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "no USERPROFILE");
}

TEST_F(Wslconfig, AFileThatIsNotTextIsNeitherReadNorWritten) {
  put("[wsl2]\nnetworkingMode=\xff\n");
  // The byte FF can't occur in UTF-8, and this one makes the whole file count as unreadable,
  // though its section line is normal. The refused write must leave the bytes as they were.
  EXPECT_EQ(wslconfig_get_key("wsl2", "networkingMode"), std::nullopt);
  const auto set = wslconfig_set_key("wsl2", "networkingMode", "mirrored");
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().find(file().string()), std::string::npos);
  EXPECT_EQ(text(), "[wsl2]\nnetworkingMode=\xff\n");
}

}  // namespace
}  // namespace td::base
