#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http_message.h"
#include "core/proxy/response/proxy_response.h"
#include "proxy/ports/upstream.h"

// One HTTP exchange with an upstream (proxy/ports/upstream.h): a workspace port, whose Host is set
// to its address, or the editor's socket, which hears the client's own Host. It goes over a
// connection the upstream kept alive from an earlier exchange of the same thread, or a fresh one
// judged before a byte is sent (a port's listener the desktop user's or the workspace's, else the
// refusal page); the answer is relayed back as it arrives, without the headers that belong to the
// upstream connection, and with the proxy's CORS headers after the upstream's own.

namespace td::proxy {

// The answer, or the error text of a failure before the answer's head arrived (connect, the
// client's body, sending, a closed or malformed answer). No time limit: an upstream that never
// answers keeps the request open until the client gives up. Kept connections age on `clock`.
boost::asio::awaitable<std::expected<ProxyResponse, std::string>> forward_http(net::Request& request,
                                                                             const Upstream& upstream,
                                                                             std::string_view path,
                                                                             const base::Clock& clock);

// The upstream target: the path, then "?" and the client's query when its target had a "?".
std::string upstream_target(const net::Request& request, std::string_view path);

// Header names in the order they first appear, with all values of a name together: the order
// in which the proxy passes headers on.
net::Headers grouped_by_name(const net::Headers& headers);

// Each header in that order, without copying them.
template <class Visit>
void for_each_grouped(const net::Headers& headers, Visit&& visit) {
  const auto& fields = headers.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) seen = net::iequals(fields[j].name, fields[i].name);
    if (seen) continue;
    for (std::size_t j = i; j < fields.size(); ++j) {
      if (net::iequals(fields[j].name, fields[i].name)) visit(fields[j]);
    }
  }
}

// The upstream answer headers that never reach the client.
bool dropped_answer_header(std::string_view name);

}  // namespace td::proxy
