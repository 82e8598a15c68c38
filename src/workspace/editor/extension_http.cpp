#include "workspace/editor/extension_http.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "base/log.h"
#include "net/http_client.h"
#include "workspace/editor/extension_settings.h"

namespace td::workspace {

namespace {

using std::chrono::milliseconds;

constexpr uid_t kWorkUserUid = 1001;

std::string limit_text(milliseconds limit) { return std::to_string(limit.count()) + " ms"; }

// Adds the uid of every socket of one table ("sl local_address rem_address st ... uid") that
// listens on the port on a loopback or any address.
void listeners_in(const char* table, uint16_t port, bool v6, std::vector<uid_t>& uids) {
  std::ifstream f(table);
  std::string line;
  std::getline(f, line);  // heading
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retrans;
    unsigned long uid = 0;
    if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid)) continue;
    if (state != "0A") continue;  // LISTEN
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    std::string addr = local.substr(0, colon);
    bool loopback_or_any;
    if (!v6) {
      loopback_or_any = addr == "0100007F" || addr == "00000000";
    } else {
      loopback_or_any = addr == "00000000000000000000000000000000" || addr == "00000000000000000000000001000000" ||
                        addr == "0000000000000000FFFF00000100007F" || addr == "0000000000000000FFFF000000000000";
    }
    if (loopback_or_any) uids.push_back(static_cast<uid_t>(uid));
  }
}

std::vector<uid_t> listener_uids(uint16_t port) {
  std::vector<uid_t> uids;
  listeners_in("/proc/net/tcp", port, false, uids);
  listeners_in("/proc/net/tcp6", port, true, uids);
  return uids;
}

}  // namespace

std::string extension_url(uint16_t port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

std::optional<uid_t> loopback_listener_uid(uint16_t port) {
  auto uids = listener_uids(port);
  if (uids.empty()) return std::nullopt;
  return uids.front();
}

bool extension_listener_trusted(uint16_t port) {
  auto trusted = extension_settings().get()->trusted_listener_uids;
  if (trusted.empty()) trusted = {0, kWorkUserUid, ::getuid()};
  // Nothing listening here (the request then fails on its own) or only trusted owners.
  std::optional<uid_t> stranger;
  for (uid_t uid : listener_uids(port)) {
    if (std::find(trusted.begin(), trusted.end(), uid) == trusted.end()) stranger = uid;
  }
  if (!stranger) return true;
  const uid_t uid = *stranger;
  static std::mutex mutex;
  static std::set<std::pair<uint16_t, uid_t>> told;
  std::lock_guard lk(mutex);
  if (told.insert({port, uid}).second) {
    base::log("[velk-vscode] port {} is held by uid {}, which is neither the workspace nor its work user: nothing is "
              "sent there",
              port, uid);
  }
  return false;
}

std::expected<ExtensionAnswer, ExtensionFailure> extension_exchange(const ExtensionExchange& exchange) {
  using Kind = ExtensionFailure::Kind;
  if (!extension_listener_trusted(exchange.port)) {
    return std::unexpected(ExtensionFailure{Kind::untrusted, "the port's listener is not the workspace's"});
  }
  net::HttpRequest request;
  request.method = exchange.method;
  request.url = extension_url(exchange.port, exchange.path);
  request.protocols = "http";
  request.follow_redirects = false;
  request.no_proxy = "*";
  request.connect_timeout = milliseconds(0);
  request.timeout = exchange.total_limit.value_or(milliseconds(0));
  request.head_timeout = exchange.head_limit;
  request.stall_timeout = exchange.stall_limit;
  if (exchange.method == "POST") {
    request.headers.add("Content-Type", "application/json");
    request.body = exchange.json_body.value_or("");
  }
  // A 2xx body goes to the reader as it arrives when there is one; any other is collected.
  long status = 0;
  std::string body;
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
        if (exchange.total_limit) {
          return std::unexpected(
              ExtensionFailure{Kind::total_timeout, "no answer within " + limit_text(*exchange.total_limit)});
        }
        break;
      default:
        break;
    }
    std::string text = failure.detail.empty() ? failure.message : failure.detail;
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
