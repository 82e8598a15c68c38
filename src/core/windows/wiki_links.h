#pragma once

// Links to the maker's wiki and forum opened where the user's cloud session is not (a standalone
// window, a browser profile) become single-use signed-in links that the service mints for that
// session; every failure leaves the caller's own link.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace td::windows {

struct WikiLinkSettings {
  std::string wiki_host = "wiki.velk.dev";
  std::string forum_host = "forum.velk.dev";
  // The mint request goes to https://<host>:<port>; tests point it at their stand-in.
  std::uint16_t port = 443;
  std::chrono::milliseconds timeout{6000};
  // A test authority in place of the system's (TD_TEST_CA_BUNDLE when set); peers are verified.
  std::string ca_file = ca_bundle_from_environment();

  static std::string ca_bundle_from_environment();
  // The wiki's home page, which a new tab opens without an address.
  std::string wiki_home() const { return "https://" + wiki_host + "/"; }
};

// The path of the link and its query ("/page?a=1"); the fragment is not part of it. None when the
// text is no absolute URL.
std::optional<std::string> next_path_of(std::string_view url);
// The minted link with "&next=<next, percent-encoded>" added, unless it carries "next=" already or
// the next path is "/".
std::string with_next(std::string link, std::string_view next);

// The signed-in link for a wiki or forum link of `settings`'s hosts, or none.
boost::asio::awaitable<std::optional<std::string>> signed_in_wiki_link(std::string url, WikiLinkSettings settings);

}  // namespace td::windows
