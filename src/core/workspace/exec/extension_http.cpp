#include "core/workspace/exec/extension_http.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/test_switches.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/listener_trust.h"
#include "core/workspace/exec/extension_settings.h"
#include "core/workspace/exec/machine_leader.h"

namespace td::workspace {

namespace {

using std::chrono::milliseconds;

std::string limit_text(milliseconds limit) { return std::to_string(limit.count()) + " ms"; }

// The listeners of the extension's ports: only a process inside the workspace machine.
net::ListenerTrustLog trust_log() {
  return {.refused =
              [](uint16_t port, const std::string& holder) {
                base::log("[velk-vscode] port {} is held by {}: nothing is sent there; workspace commands go through "
                          "the workspace helper",
                          port, holder);
              },
          .unlisted =
              [](uint16_t port, const std::string& error) {
                base::log("[velk-vscode] cannot tell who listens on port {} ({}): nothing is sent there", port, error);
              },
          .unreadable =
              [](uint16_t port, const std::string& error) {
                base::log("[velk-vscode] cannot tell who holds the connection to port {} ({}): nothing is sent there",
                          port, error);
              }};
}

}  // namespace

std::string extension_url(uint16_t port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

ExtensionPeers::ExtensionPeers() : ExtensionPeers(Boundaries{}) {}

ExtensionPeers::ExtensionPeers(Boundaries boundaries)
    : boundaries_(std::move(boundaries)), trust_(net::ListenerOwners::workspace, trust_log()) {}


namespace {

// None when nothing listens on the port; else whether every listener there is the workspace's.
std::optional<bool> listeners_trusted(const ExtensionPeers& peers, uint16_t port) {
  return peers.trust().listeners_trusted(port, machine_leader(peers.records()));
}

// The socket at the other end of the connection the request is about to go out on: the one that
// counts, whatever listened on the port a moment before.
std::optional<std::string> connection_distrust(const ExtensionPeers& peers, const net::ConnectionEnds& ends) {
  // The error_code overloads do not throw, so an address that cannot be parsed becomes a reason to
  // refuse the connection.
  boost::system::error_code bad_peer;
  boost::system::error_code bad_local;
  const auto peer = boost::asio::ip::make_address(ends.peer_ip, bad_peer);
  const auto local = boost::asio::ip::make_address(ends.local_ip, bad_local);
  if (bad_peer || bad_local) return std::string("the connection's other end cannot be told");
  return peers.trust().connection_distrust({peer, ends.peer_port}, {local, ends.local_port},
                                           machine_leader(peers.records()));
}

}  // namespace

bool extension_listener_trusted(const ExtensionPeers& peers, uint16_t port) {
  // An empty result, meaning nothing listens, counts as not trusted here.
  return listeners_trusted(peers, port).value_or(false);
}

bool extension_listener_refused(const ExtensionPeers& peers, uint16_t port) {
  // An empty optional does not equal false, so a port without a listener is neither trusted nor
  // refused; a plain negation of extension_listener_trusted would call it refused.
  return listeners_trusted(peers, port) == false;
}

std::expected<ExtensionAnswer, ExtensionFailure> extension_exchange(const ExtensionPeers& peers,
                                                                    const ExtensionExchange& exchange) {
  using Kind = ExtensionFailure::Kind;
  net::HttpRequest request;
  request.method = exchange.method;
  request.url = extension_url(exchange.port, exchange.path);
  if (!peers.token().empty()) request.headers.add("X-Velk-Exec-Token", peers.token());
  request.protocols = "http";
  // A redirect could lead the request away from the extension's port; a 302 comes back as an
  // ordinary answer with its own status.
  request.follow_redirects = false;
  request.no_proxy = "*";
  bool distrusted = false;
  // Returning a reason refuses the connection, and an empty optional lets it proceed. The flag
  // records that the refusal came from here, which tells it apart below from other failures.
  // Capturing locals by reference works because the exchange blocks until it is over.
  request.check_connection = [&distrusted, &peers](const net::ConnectionEnds& ends) {
    auto reason = connection_distrust(peers, ends);
    distrusted = reason.has_value();
    return reason;
  };
  request.connect_timeout = milliseconds(0);
  request.timeout = exchange.total_limit.value_or(milliseconds(0));
  request.head_timeout = exchange.head_limit;
  request.stall_timeout = exchange.stall_limit;
  // The method decides, not json_body: a POST without one gets an empty body, and a json_body
  // given with another method is not sent.
  if (exchange.method == "POST") {
    request.headers.add("Content-Type", "application/json");
    request.body = exchange.json_body.value_or("");
  }
  // A 2xx body goes to the reader as it arrives when there is one; any other is collected.
  long status = 0;
  std::string body;
  // Remembers the status for on_body, which needs it to choose between streaming and collecting.
  request.on_head = [&](const net::ResponseHead& head) {
    status = head.status;
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    if (exchange.on_body && status >= 200 && status <= 299) return exchange.on_body(chunk);
    body.append(chunk);
    return true;
  };

  auto answer = net::exchange(request);
  // Tested before the kinds below, so that a connection refused by the check is reported as
  // untrusted whatever kind net/ gave the failure.
  if (!answer && distrusted) {
    return std::unexpected(ExtensionFailure{Kind::untrusted, answer.error().message});
  }
  if (!answer) {
    const net::HttpFailure& failure = answer.error();
    switch (failure.kind) {
      case net::HttpFailure::Kind::head_timeout:
        return std::unexpected(ExtensionFailure{Kind::head_timeout, failure.message});
      case net::HttpFailure::Kind::stalled:
        return std::unexpected(ExtensionFailure{Kind::stalled, failure.message});
      case net::HttpFailure::Kind::stopped:
        return std::unexpected(ExtensionFailure{Kind::stopped, failure.message});
      case net::HttpFailure::Kind::timed_out:
        // Without a total_limit there is no limit to name in the text, so the failure falls to the
        // general mapping below.
        if (exchange.total_limit) {
          return std::unexpected(
              ExtensionFailure{Kind::total_timeout, "no answer within " + limit_text(*exchange.total_limit)});
        }
        break;
      default:
        break;
    }
    std::string text = failure.detail.empty() ? failure.message : failure.detail;
    // What is left is sorted by how far the exchange got: a refused connection is not_connected, a
    // failure after the head is body, and one before it is transport.
    const Kind kind = failure.kind == net::HttpFailure::Kind::refused ? Kind::not_connected
                      : failure.head_received                         ? Kind::body
                                                                      : Kind::transport;
    return std::unexpected(ExtensionFailure{kind, std::move(text)});
  }
  ExtensionAnswer result;
  result.status = answer->status;
  result.status_line = answer->status_line.empty() ? std::to_string(answer->status) : answer->status_line;
  result.body = std::move(body);
  return result;
}

}  // namespace td::workspace
