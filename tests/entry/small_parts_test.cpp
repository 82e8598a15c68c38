#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "entry/browser_args.h"
#include "entry/loopback_listener.h"
#include "entry/second_instance.h"
#include "entry/utf8.h"

namespace td::entry {
namespace {

using testing::Listener;

TEST(SecondInstanceProbe, AnswersOnlyWhenSomethingListens) {
  std::uint16_t closed_port;
  {
    Listener listener;
    EXPECT_TRUE(loopback_port_answers(listener.port, std::chrono::milliseconds(800)));
    closed_port = listener.port;
  }
  EXPECT_FALSE(loopback_port_answers(closed_port, std::chrono::milliseconds(800)));
}

TEST(BrowserArgs, DebuggingPortOpenOnlyToItsOwnLoopbackOrigin) {
  EXPECT_EQ(browser_args_for(47085),
            "--remote-debugging-port=47085 --remote-allow-origins=http://127.0.0.1:47085 "
            "--autoplay-policy=no-user-gesture-required "
            "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,LocalNetworkAccessChecks,"
            "PrivateNetworkAccessSendPreflights,PrivateNetworkAccessRespectPreflightResults");
  set_webview_browser_args("--x");
  EXPECT_EQ(webview_browser_args(), "--x");
}

TEST(Utf8, ValidityAndLossyConversion) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"/home/anna/.config", true, "/home/anna/.config"},
      {"/home/j\xC3\xBCrgen", true, "/home/j\xC3\xBCrgen"},
      {"a\xFF" "b", false, "a" + r + "b"},
      {"a\xE2\x82", false, "a" + r},               // cut-off character: one replacement
      {"\xC0\xAF", false, r + r},                  // overlong
      {"\xED\xA0\x80", false, r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  }
}

}  // namespace
}  // namespace td::entry
