#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "entry/browser_args.h"
#include "entry/loopback_listener.h"
#include "entry/second_instance.h"
#include "net/loopback_test_support.h"
#include "net/other_account_listener.h"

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

// Only the desktop user's own listener can be another instance of ours: another account that holds
// the control port is none (the start then moves the port instead of leaving it to that account).
TEST(SecondInstanceProbe, AnotherAccountsListenerIsNoSecondInstance) {
  if (!td::test::can_switch_user()) GTEST_SKIP() << "needs root to listen as another account";
  td::test::OtherAccountListener theirs("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_NE(theirs.port(), 0);
  EXPECT_FALSE(loopback_port_answers(theirs.port(), std::chrono::milliseconds(800)));
  td::test::OtherAccountListener ours("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ::getuid());
  ASSERT_NE(ours.port(), 0);
  EXPECT_TRUE(loopback_port_answers(ours.port(), std::chrono::milliseconds(800)));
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

}  // namespace
}  // namespace td::entry
