#pragma once

// The one-shot sign-in callback proxy. A tool signing in with OAuth inside the workspace machine
// waits for the provider's redirect on a loopback port in there, and the user's browser is sent
// to `localhost` on that port of this computer. The proxy listens on 127.0.0.1 and [::1] at that
// port for one request, replays its target through the editor's port proxy into the workspace,
// hands the answer back to the browser and tells the shell page that sign-in has completed. It
// closes after that request or after five minutes without one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace td::control {

struct OAuthProxyOptions {
  // The wait for the one connection.
  std::chrono::milliseconds accept_wait{std::chrono::minutes(5)};
  // The wait for the request's bytes once a connection is there: a browser sends them at once,
  // and a peer that sends nothing must not hold the port for good.
  std::chrono::milliseconds read_wait{std::chrono::seconds(30)};
  // The forwarded request, its answer's body included.
  std::chrono::milliseconds forward_limit{std::chrono::seconds(10)};
};

// The proxies of one caller: their waits and the clock they are timed on. A value: the program's
// own is made with the defaults; the clock outlives every proxy it started.
class OAuthProxy {
 public:
  using Options = OAuthProxyOptions;
  explicit OAuthProxy(Options options = {}, base::Clock& clock = base::system_clock())
      : clock_(&clock), options_(options) {}

  // What the user is told when the callback's port cannot be had (either loopback family held by
  // another program: the provider names the port, so no other one can be taken).
  using Refusal = std::function<void(const std::string& message)>;

  // Starts the proxy for the port as a task of its own and answers at once, before the bind:
  // {"_hints", "message": "Proxy listening on :<port>", "ok": true, "port"}. A failed bind is
  // logged, naming who holds the port, and told through `refused` when one is given.
  nlohmann::json start(std::uint16_t port, Refusal refused = {}) const;

 private:
  base::Clock* clock_;
  Options options_;
};

// The callback port a start request names: `port` when it is a JSON integer from 1 to 65535
// (anything else, 0 and numbers above 65535 included, is no port).
std::optional<std::uint16_t> requested_proxy_port(const nlohmann::json& body);

// The callback port named in a sign-in URL: the digits after "redirect_uri=http://localhost:" in
// the URL percent-decoded three times, twice, once or as given, the first of those that holds the
// marker and a number up to 65535. A decoding that is not UTF-8 gives an empty text.
std::optional<std::uint16_t> port_of_oauth_url(std::string_view url);

// The answer for the browser from the forwarded response: its status with the standard reason
// phrase ("OK" when the status has none), "Content-Type: text/html", the body converted to UTF-8
// from the charset its content type names (a byte-order mark decides first), "Connection: close".
std::string browser_answer(long status, std::optional<std::string_view> content_type, std::string_view body);
// The 502 answer for a forward that failed.
std::string proxy_error_answer(std::string_view error);

// Where a redirect of the forwarded answer leads, seen from the editor's port proxy: the path to
// ask it for next while the redirect stays there (a path of its own, or this callback's port on
// localhost, which in the workspace is that same listener), none for any other address. `current`
// is the path just asked for, against which a relative address is read.
std::optional<std::string> editor_redirect_path(std::string_view location, std::string_view current,
                                                std::uint16_t code_server, std::uint16_t port);
// The answer that hands a redirect the proxy does not follow to the browser: its status, the
// address as `Location`, no body. None when the address could end the header line.
std::optional<std::string> redirect_answer(long status, std::string_view location);

// The request target of the first line of a request: its second blank-separated token, or "/".
std::string request_target(std::string_view request);

}  // namespace td::control
