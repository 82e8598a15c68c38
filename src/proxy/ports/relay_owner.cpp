/*
 * Decides whether the server behind a port may be relayed, by who owns it, and builds the 403 page
 * for when it may not. The socket form only reads the connection's two ends and passes them to the
 * endpoint form, which tries a quick owner lookup before it posts the fuller judgement to the
 * blocking pool. That judgement and port_relayable share one ListenerTrust, so reset_relay_trust
 * affects both.
 */
#include "proxy/ports/relay_owner.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/tasks.h"
#include "net/listener_trust.h"
#include "net/peer_access.h"
#include "net/socket_owner.h"

namespace td::proxy {
namespace {

// Built on first use; the language runs this initialization once even when several threads arrive
// together. The callbacks only log, and the verdict reaches the caller as a return value.
net::ListenerTrust& trust() {
  // The process relays to one set of listeners, judged by one trust that tells each refusal once.
  static net::ListenerTrust t(
      net::ListenerOwners::user_or_workspace,
      {.refused =
           [](std::uint16_t port, const std::string& holder) {
             base::log("[proxy] Port {} is held by {}: not relayed (only this user's and the workspace's servers are)",
                       port, holder);
           },
       .unlisted =
           [](std::uint16_t port, const std::string& error) {
             base::log("[proxy] Cannot tell who listens on port {} ({}): not relayed", port, error);
           },
       .unreadable =
           [](std::uint16_t port, const std::string& error) {
             base::log("[proxy] Cannot tell who holds the connection to port {} ({}): not relayed", port, error);
           }});
  return t;
}

std::optional<pid_t> leader() {
  const auto finder = net::workspace_leader().get();
  return finder->find ? finder->find() : std::nullopt;
}

}  // namespace

ProxyResponse not_relayed_page(std::uint16_t port) {
  ProxyResponse response;
  response.status = 403;
  response.headers.add("content-type", "text/html; charset=utf-8");
  // The sandbox gives the page an opaque origin, so it cannot act as the proxy's own. Inline
  // styles must stay allowed because the body carries a style attribute.
  response.headers.add("content-security-policy", "sandbox; default-src 'none'; style-src 'unsafe-inline'");
  response.headers.add("x-content-type-options", "nosniff");
  // The port may pass to another server later, and a cached refusal would outlive its reason.
  response.headers.add("cache-control", "no-store");
  response.body = fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Port {0} is not relayed</title></head>"
      "<body style=\"font-family:sans-serif;margin:3em\"><h1>Port {0} is not relayed</h1>"
      "<p>The server listening on port {0} of this computer belongs to another account. Tessaren relays only "
      "your own servers and those of the workspace.</p></body></html>",
      port);
  return response;
}

boost::asio::awaitable<std::optional<ProxyResponse>> refuse_unless_relayable(
    const boost::asio::ip::tcp::socket& upstream, std::uint16_t port) {
  boost::system::error_code ec;
  const auto listener = upstream.remote_endpoint(ec);
  // Ends that cannot be read leave nothing to judge by, so the answer is a refusal.
  if (ec) co_return not_relayed_page(port);
  const auto ours = upstream.local_endpoint(ec);
  if (ec) co_return not_relayed_page(port);
  co_return co_await refuse_unless_relayable(listener, ours, port);
}

boost::asio::awaitable<std::optional<ProxyResponse>> refuse_unless_relayable(
    const boost::asio::ip::tcp::endpoint& listener, const boost::asio::ip::tcp::endpoint& ours, std::uint16_t port,
    std::function<std::optional<pid_t>()> find_leader) {
  // The usual case, the desktop user's own server, takes one question to the kernel here.
  if (auto owner = net::find_socket_owner(listener, ours); owner && *owner && (*owner)->uid == ::getuid()) {
    // A failed lookup, no owner found or another uid is not yet a refusal: each falls through to
    // the fuller judgement below.
    co_return std::nullopt;
  }
  // The lambda runs on another thread, so it owns copies of both endpoints and the finder itself.
  // The finder is called there too, which keeps a slow one off this thread.
  auto distrust = co_await base::post_blocking("proxy-relay-owner", [listener, ours, find = std::move(find_leader)] {
    return trust().connection_distrust(listener, ours, find ? find() : leader());
  });
  if (!distrust) co_return std::nullopt;
  co_return not_relayed_page(port);
}

// Only an explicit true passes. The leader is always the process-wide one here, and a coroutine
// should post this call to the blocking pool, as proxy_container_port does.
bool port_relayable(std::uint16_t port) { return trust().listeners_trusted(port, leader()) == true; }

void reset_relay_trust() { trust().reset(); }

}  // namespace td::proxy
