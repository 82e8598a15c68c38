#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "entry/browser_args.h"
#include "entry/loopback_listener.h"
#include "entry/second_instance.h"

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

}  // namespace
}  // namespace td::entry
