// The main window's and popups' address rules, without a display.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/window/main_window.h"
#include "app/window/url_policy.h"
#include "net/loopback_test_support.h"

namespace td::app {
namespace {

// The cases below count on 7380 as the editor's port in this default configuration.
base::PortConfig default_ports() { return base::PortConfig{}; }

TEST(UrlPolicy, NewWindowRoutesWithDefaultPorts) {
  struct Case {
    std::string url;
    NewWindowRoute::Kind kind;
    std::string trigger;
    std::string sent;
  };
  using K = NewWindowRoute::Kind;
  // "sent" is compared only for url_event rows. Port 5173 is not a known one, so its path and
  // query move behind the editor's port: "/a/b?c" becomes "/proxy/5173/a/b?c" on 7380. An address
  // without a port has nothing to proxy and goes out unchanged. In "localhost:80@" the text before
  // the @ is user information, so the host is what follows it.
  const std::vector<Case> cases = {
      {"about:blank", K::popup, "", "about:blank"},
      {"http://localhost:7380/x", K::popup, "", "http://localhost:7380/x"},
      {"http://localhost:47083/x", K::url_event, "localhost_known", "http://localhost:47083/x"},
      {"http://localhost:5173/a/b?c", K::url_event, "localhost_proxy", "http://localhost:7380/proxy/5173/a/b?c"},
      {"http://localhost/x", K::url_event, "localhost_other", "http://localhost/x"},
      {"http://127.0.0.1:1420/", K::url_event, "localhost_known", "http://127.0.0.1:1420/"},
      {"https://example.com/", K::url_event, "external", "https://example.com/"},
      // Only the exact host counts as local.
      {"http://localhost.attacker.example/", K::url_event, "external", "http://localhost.attacker.example/"},
      {"http://127.0.0.1.nip.io:7380/", K::url_event, "external", "http://127.0.0.1.nip.io:7380/"},
      {"http://localhost:80@evil.example/", K::url_event, "external", "http://localhost:80@evil.example/"},
      {"file:///etc/passwd", K::deny_silently, "", ""},
      {"mailto:a@b.c", K::deny_silently, "", ""},
  };
  // The editor's front holds its port: every address of the editor's is this process's.
  const auto editor_held = [](std::string_view url) { return url.find(":7380") != std::string_view::npos; };
  for (const auto& c : cases) {
    const auto route = route_new_window(c.url, default_ports(), editor_held);
    EXPECT_EQ(route.kind, c.kind) << c.url;
    EXPECT_EQ(route.trigger, c.trigger) << c.url;
    if (c.kind == K::url_event) {
      EXPECT_EQ(route.url, c.sent) << c.url;
    }
  }
}

// The editor's port counts as the editor's only while this process holds its names there (the
// editor's front): else its address is no granted popup, and no loopback address is rewritten to
// go through it.
TEST(UrlPolicy, TheEditorsPortIsTheEditorsOnlyWhileThisProcessHoldsIt) {
  // A port really held by this process replaces the fixed 7380, and route_new_window is called
  // without the third argument, so its own default check of who holds the port is tested.
  td::test::OwnLoopbackPort editor;
  ASSERT_NE(editor.port(), 0);
  base::PortConfig ports;
  ports.code_server = editor.port();
  const std::string own = fmt::format("http://localhost:{}/x", editor.port());
  using K = NewWindowRoute::Kind;
  EXPECT_EQ(route_new_window(own, ports).kind, K::popup);
  EXPECT_EQ(route_new_window("http://localhost:5173/a", ports).url,
            fmt::format("http://localhost:{}/proxy/5173/a", editor.port()));

  // Only the holding of the port changes here; the configuration stays the same. The editor's
  // address therefore remains a known port but loses its popup, and port 5173 keeps its trigger
  // while its address is no longer rewritten.
  editor.release();
  const auto gone = route_new_window(own, ports);
  EXPECT_EQ(gone.kind, K::url_event);
  EXPECT_EQ(gone.trigger, "localhost_known");
  EXPECT_EQ(gone.url, own);
  const auto direct = route_new_window("http://localhost:5173/a", ports);
  EXPECT_EQ(direct.trigger, "localhost_proxy");
  EXPECT_EQ(direct.url, "http://localhost:5173/a");
}

TEST(UrlPolicy, NavigationAndLoadGuard) {
  using V = NavigationVerdict;
  EXPECT_EQ(main_navigation("tessaren-app://localhost/index.html"), V::allow);
  EXPECT_EQ(main_navigation("https://example.com/"), V::allow);
  // Schemes match without regard to case.
  EXPECT_EQ(main_navigation("MAILTO:a@b.c"), V::app_link);
  EXPECT_EQ(main_navigation("tel:123"), V::app_link);
  EXPECT_EQ(main_navigation("file:///etc/passwd"), V::refuse);
  // "telnet" begins with "tel" but is refused: the whole scheme is compared, not a prefix.
  EXPECT_EQ(main_navigation("telnet://x"), V::refuse);

  EXPECT_TRUE(main_frame_load_is_outside("https://example.com/"));
  EXPECT_TRUE(main_frame_load_is_outside("http://localhost.attacker.example/"));
  // For this host the scheme decides: the https form counts as outside, the http form on the next
  // line does not.
  EXPECT_TRUE(main_frame_load_is_outside("https://tessaren-app.localhost/"));
  EXPECT_FALSE(main_frame_load_is_outside("http://tessaren-app.localhost/"));
  EXPECT_FALSE(main_frame_load_is_outside("http://127.0.0.1:3000/"));
  EXPECT_FALSE(main_frame_load_is_outside("tessaren-app://localhost/"));
  EXPECT_FALSE(main_frame_load_is_outside("about:blank"));
}

// An outside web address is always sent out, but the popup is closed only if it was not shown yet.
// For file and mailto addresses all three answers are false: the popup neither follows them, nor
// sends them out, nor closes.
TEST(UrlPolicy, PopupNavigation) {
  struct Case {
    std::string url;
    bool shown;
    bool stay, out, close;
  };
  const std::vector<Case> cases = {
      {"about:blank", false, true, false, false},
      {"http://localhost:7380/x", false, true, false, false},
      {"https://example.com/", false, false, true, true},
      {"https://example.com/", true, false, true, false},
      {"http://localhost.attacker.example/", true, false, true, false},
      {"file:///etc/passwd", false, false, false, false},
      {"mailto:a@b.c", true, false, false, false},
  };
  for (const auto& c : cases) {
    const auto d = popup_nav_decision(c.url, c.shown);
    EXPECT_EQ(d.stay, c.stay) << c.url;
    EXPECT_EQ(d.send_out, c.out) << c.url;
    EXPECT_EQ(d.close_popup, c.close) << c.url;
  }
  // A popup's own child follows the same split: outside addresses go out, loopback and blank ones
  // do not.
  EXPECT_TRUE(popup_child_goes_out("https://example.com/"));
  EXPECT_FALSE(popup_child_goes_out("http://127.0.0.1:9/"));
  EXPECT_FALSE(popup_child_goes_out("about:blank"));
}

TEST(UrlPolicy, AppLinkSchemesAndAddresses) {
  EXPECT_EQ(linux_app_scheme("MAILTO:someone@example.com"), "mailto");
  EXPECT_EQ(linux_app_scheme("sms:"), "sms");
  // The result is the scheme in lower case without its colon. The colon is required, so "tel"
  // alone gives nothing, while "sms:" with nothing after it is enough.
  EXPECT_EQ(linux_app_scheme("callto:x"), "callto");
  EXPECT_FALSE(linux_app_scheme("mail:x"));
  EXPECT_FALSE(linux_app_scheme("telnet:x"));
  EXPECT_FALSE(linux_app_scheme("tel"));

  // The slashes after the scheme are dropped and "%20" is decoded, but the plus sign stays, as a
  // phone number needs it.
  EXPECT_EQ(app_link_address("tel://+1%20555"), "+1 555");
  // Everything from the question mark on is cut, so a subject never becomes part of the address.
  EXPECT_EQ(app_link_address("mailto:a@b.c?subject=hi"), "a@b.c");
  EXPECT_EQ(app_link_address("sms:"), "");
  // The bytes FF FE are not valid UTF-8, so the address is kept in its encoded form. "%C3%BC"
  // below is valid and is decoded.
  EXPECT_EQ(app_link_address("tel:%FF%FE"), "%FF%FE");
  EXPECT_EQ(app_link_address("mailto:a%00b@c.d"), "a%00b@c.d");  // a NUL is no part of an address
  EXPECT_EQ(app_link_address("mailto:%C3%BC@b.c"), "\xC3\xBC@b.c");
}

TEST(UrlPolicy, SizesCutsAndRewrites) {
  auto size = default_main_window_size(LogicalSize{1920, 1080});
  // The window takes 95 percent of the screen: 1920 gives 1824 and 1080 gives 1026.
  EXPECT_DOUBLE_EQ(size.width, 1824);
  EXPECT_DOUBLE_EQ(size.height, 1026);
  size = default_main_window_size(LogicalSize{960, 540});
  // 95 percent of 960 by 540 would be 912 by 513, so both sides are raised to the minimum of 960
  // by 600.
  EXPECT_DOUBLE_EQ(size.width, 960);
  EXPECT_DOUBLE_EQ(size.height, 600);
  // With no screen size known a fixed 1400 by 900 is used.
  size = default_main_window_size(std::nullopt);
  EXPECT_DOUBLE_EQ(size.width, 1400);
  EXPECT_DOUBLE_EQ(size.height, 900);

  EXPECT_EQ(extract_localhost_port("ws://127.0.0.1:9229/x"), 9229);
  // 99999 is above 65535, the highest port, so no port is returned.
  EXPECT_FALSE(extract_localhost_port("http://localhost:99999/"));
}

}  // namespace
}  // namespace td::app
