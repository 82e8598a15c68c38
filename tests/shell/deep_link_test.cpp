/*
 * Checks how deep links are recognised and normalised, how they are picked from command lines and
 * passed to a listener, and how the scheme is registered with the desktop. The registration tests
 * point XDG_DATA_HOME and XDG_CONFIG_HOME at a TempDir, run register_for_user and read the written
 * files back as text. The accepted schemes come from app_config() throughout.
 */
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "shell/app_config.h"
#include "shell/deep_link.h"
#include "shell/temp_dir.h"

namespace td::shell {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

using testing_support::read_text;

// Only the scheme is lowercased; host and path keep their case. Outer blanks and inner tabs
// vanish, dot segments are folded (a/./b/../c becomes a/c), a port loses its leading zeros, and
// blanks, quotes and angle brackets are percent-encoded. A link needs "//" after the scheme, a
// host without blanks and a port of at most 65535.
TEST(DeepLink, UrlsOfTheSchemeAreNormalised) {
  const struct {
    const char* text;
    const char* url;  // nullptr: not a link of ours
  } cases[] = {
      {"tessaren://open/x?y=1", "tessaren://open/x?y=1"},
      {"TESSAREN://Open/Path", "tessaren://Open/Path"},
      {"  tessaren://auth/callback?code=a b#frag ment \n", "tessaren://auth/callback?code=a%20b#frag%20ment"},
      {"tessaren://host/a/./b/../c", "tessaren://host/a/c"},
      {"tessaren://host/p\"<>", "tessaren://host/p%22%3C%3E"},
      {"tessaren://host:0080/x", "tessaren://host:80/x"},
      {"tessaren://user@host/", "tessaren://user@host/"},
      {"tessaren://ho\tst/x", "tessaren://host/x"},
      {"tessaren://", "tessaren://"},
      {"tessaren:open", nullptr},
      {"https://example.com/", nullptr},
      {"tessaren-app://localhost/", nullptr},
      {"tessaren://bad host/", nullptr},
      {"tessaren://host:99999/", nullptr},
      {"--show", nullptr},
  };
  for (const auto& c : cases) {
    const auto url = deep_link_url(c.text, app_config().deep_link_schemes);
    if (c.url) {
      ASSERT_TRUE(url) << c.text;
      EXPECT_EQ(*url, c.url) << c.text;
    } else {
      EXPECT_FALSE(url) << c.text << " -> " << url.value_or("");
    }
  }
}

TEST(DeepLink, LaunchLinkAndHandOverTakeTheFirstLinkArgument) {
  DeepLinks links(app_config().deep_link_schemes);
  // The program path and the option are passed over, and the second link is dropped.
  links.set_launch_args({"/usr/bin/velk-tessaren", "--show", "tessaren://one", "tessaren://two"});
  EXPECT_EQ(links.launch_urls(), std::vector<std::string>{"tessaren://one"});
  EXPECT_EQ(links.current(), "tessaren://one");

  // A link handed over before anyone listens is kept for the first listener.
  EXPECT_TRUE(links.handle_cli({"/usr/bin/velk-tessaren", "tessaren://early"}));
  std::vector<nlohmann::json> events;
  links.on_new_url([&](const nlohmann::json& urls) { events.push_back(urls); });
  // The return value tells whether the arguments held a link. Without one no event is sent and
  // current() stays as it was.
  EXPECT_FALSE(links.handle_cli({"/usr/bin/velk-tessaren", "--show"}));
  EXPECT_TRUE(links.handle_cli({"/usr/bin/velk-tessaren", "TESSAREN://Later", "tessaren://ignored"}));
  // Two events from three hand-overs: the kept early link and the later one. The launch link is
  // not announced as an event; it is read through launch_urls().
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], nlohmann::json::array({"tessaren://early"}));
  EXPECT_EQ(events[1], nlohmann::json::array({"tessaren://Later"}));
  EXPECT_EQ(links.current(), "tessaren://Later");
  // The program path itself never counts as a link.
  DeepLinks other(app_config().deep_link_schemes);
  other.set_launch_args({"tessaren://program-path"});
  EXPECT_TRUE(other.launch_urls().empty());
}

TEST(DeepLink, RegistrationWritesTheDesktopEntryAndTheDefaultHandler) {
  TempDir dir;
  ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
  ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  // An ofstream creates no folders, so without this the list below would not be written.
  std::filesystem::create_directories(dir.path() / "config");
  {
    // The block closes the stream, so the text is on disk before the registration reads it.
    std::ofstream list(dir.path() / "config/mimeapps.list");
    list << "# the user's own\n[Default Applications]\ntext/html=firefox.desktop\n";
  }
  DeepLinks links(app_config().deep_link_schemes);
  const std::filesystem::path exe = "/opt/Velk Tessaren/velk-tessaren";
  ASSERT_TRUE(links.register_for_user(exe, "dev.velk.tessaren", "Velk Tessaren"));

  const auto desktop = dir.path() / "data/applications/dev.velk.tessaren-handler.desktop";
  const std::string entry = read_text(desktop);
  EXPECT_NE(entry.find("[Desktop Entry]"), std::string::npos);
  // The blank in the path calls for quotes. %u stays outside them, since field codes are not to be
  // used inside a quoted argument.
  EXPECT_NE(entry.find("Exec=\"/opt/Velk Tessaren/velk-tessaren\" %u"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/tessaren;"), std::string::npos);
  EXPECT_NE(entry.find("Type=Application"), std::string::npos);

  const std::string list = read_text(dir.path() / "config/mimeapps.list");
  // The new handler is merged into the list: the user's other association and comment must
  // survive.
  EXPECT_NE(list.find("text/html=firefox.desktop"), std::string::npos) << list;
  EXPECT_NE(list.find("# the user's own"), std::string::npos);
  EXPECT_NE(list.find("x-scheme-handler/tessaren=dev.velk.tessaren-handler.desktop"), std::string::npos) << list;
  EXPECT_NE(list.find("[Added Associations]"), std::string::npos);

  // Registering again changes nothing.
  ASSERT_TRUE(links.register_for_user(exe, "dev.velk.tessaren", "Velk Tessaren"));
  // Comparing the whole text shows that no second association was appended.
  EXPECT_EQ(read_text(dir.path() / "config/mimeapps.list"), list);
}

TEST(DeepLink, ExecLineQuotesSpecialCharacters) {
  TempDir dir;
  ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
  ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  DeepLinks links(app_config().deep_link_schemes);
  // Each special character passes through two layers. "$" becomes \$ by the quoting and \\$ in the
  // file, the quote goes the same way, and "%" is doubled so that it is not taken for a field
  // code.
  ASSERT_TRUE(links.register_for_user("/tmp/a$b\"c%d", "dev.velk.tessaren", "Velk Tessaren"));
  const std::string entry = read_text(dir.path() / "data/applications/dev.velk.tessaren-handler.desktop");
  // Desktop-entry quoting (\$ \" %%), then the key file's own escaping of backslashes.
  EXPECT_NE(entry.find(R"(Exec="/tmp/a\\$b\\"c%%d" %u)"), std::string::npos) << entry;
}

TEST(DeepLink, UnreadableUserListIsNotOverwritten) {
  TempDir dir;
  ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
  ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  std::filesystem::create_directories(dir.path() / "config");
  {
    std::ofstream list(dir.path() / "config/mimeapps.list");
    // Neither a group, a comment nor a key with "=", so the key file cannot be parsed.
    list << "this is [not a key file\n";
  }
  DeepLinks links(app_config().deep_link_schemes);
  // The call must fail and leave the file byte for byte. Treating an unparsable list as empty
  // would wipe the user's associations.
  EXPECT_FALSE(links.register_for_user("/usr/bin/velk-tessaren", "dev.velk.tessaren", "Velk Tessaren"));
  EXPECT_EQ(read_text(dir.path() / "config/mimeapps.list"), "this is [not a key file\n");
}

}  // namespace
}  // namespace td::shell
