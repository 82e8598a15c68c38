#include "workspace/exec/extension_http.h"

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
#include "base/text.h"
#include "net/http_client.h"
#include "net/peer_access.h"
#include "net/socket_owner.h"
#include "workspace/exec/extension_settings.h"
#include "workspace/exec/machine_leader.h"

namespace td::workspace {

namespace {

using std::chrono::milliseconds;

std::string limit_text(milliseconds limit) { return std::to_string(limit.count()) + " ms"; }

// A process's pid and mount namespaces ("pid:[4026531836]"); empty where they cannot be read.
struct Namespaces {
  std::string pid;
  std::string mnt;
};

Namespaces namespaces_of(const std::string& process) {
  Namespaces out;
  std::error_code ec;
  out.pid = std::filesystem::read_symlink("/proc/" + process + "/ns/pid", ec).string();
  if (ec) out.pid.clear();
  out.mnt = std::filesystem::read_symlink("/proc/" + process + "/ns/mnt", ec).string();
  if (ec) out.mnt.clear();
  return out;
}

// Inside the machine: in a namespace of the machine's leader that this process does not share
// (a namespace of the host proves nothing).
bool inside_machine(const Namespaces& holder, const Namespaces& leader, const Namespaces& self) {
  const auto shares = [](const std::string& a, const std::string& b, const std::string& ours) {
    return !a.empty() && a == b && b != ours;
  };
  return shares(holder.pid, leader.pid, self.pid) || shares(holder.mnt, leader.mnt, self.mnt);
}

std::string process_name(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return name.empty() ? "?" : name;
}

}  // namespace

SocketVerdict judge_socket(const net::SocketOwner& socket, std::optional<pid_t> leader,
                           const std::vector<pid_t>& holders) {
  const auto named = [&](pid_t pid) { return fmt::format("pid {} ({}), uid {}", pid, process_name(pid), socket.uid); };
  std::string holder = holders.empty() ? fmt::format("uid {}", socket.uid) : named(holders.front());
  if (!leader) return {false, holder + ", and the workspace machine is not running"};
  const Namespaces machine = namespaces_of(std::to_string(*leader));
  if (!holders.empty() && (!machine.pid.empty() || !machine.mnt.empty())) {
    const Namespaces self = namespaces_of("self");
    bool inside = false;
    for (pid_t pid : holders) {
      if (inside_machine(namespaces_of(std::to_string(pid)), machine, self)) {
        inside = true;
        continue;
      }
      // The scan also finds a child the listener forks in the moment before it closes what it
      // inherited; by now it may have closed it, or ended, which leaves no namespace to read.
      // Only a process that holds the socket still can be sent anything.
      if (!net::holds_socket(pid, socket.inode)) continue;
      return {false, named(pid) + ", outside the workspace machine"};
    }
    if (inside) return {true, {}};
  }
  // Another user's processes cannot be read: the kernel's record of where the socket was made.
  if (socket.cgroup && net::in_machine_cgroup(*socket.cgroup, *leader)) return {true, {}};
  return {false, holder + ", which is not known to be inside the workspace machine"};
}

namespace {

struct Trust {
  std::mutex mutex;
  // (port, socket inode, leader) -> verdict; a new socket or a new machine is judged afresh.
  std::map<std::tuple<uint16_t, std::uint64_t, pid_t>, SocketVerdict> verdicts;
  // (port, holder) already named: a refused listener's every accepted connection is a socket of
  // its own, so the socket would name the same holder once per request.
  std::set<std::pair<uint16_t, std::string>> told;
  std::set<uint16_t> unreadable_told;
};

Trust& trust() {
  static Trust t;
  return t;
}

}  // namespace

std::string extension_url(uint16_t port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

base::Slot<ExtensionToken>& extension_token() {
  static base::Slot<ExtensionToken> slot([] {
    const char* test = std::getenv("TD_TEST_EXTENSION_TOKEN");
    return ExtensionToken{.value = test ? test : ""};
  }());
  return slot;
}
TD_LIST_SLOT(workspace, extension_token);

namespace {

// The verdict on one socket of the port, remembered by its inode (a socket not yet taken by any
// process has none, and is judged each time); a refusal is logged once for each holder of the port.
bool socket_trusted(uint16_t port, const net::SocketOwner& socket, std::optional<pid_t> leader) {
  Trust& t = trust();
  const auto key = std::make_tuple(port, socket.inode, leader.value_or(0));
  SocketVerdict verdict;
  if (socket.inode != 0) {
    std::lock_guard lk(t.mutex);
    if (auto it = t.verdicts.find(key); it != t.verdicts.end()) verdict = it->second;
  }
  if (verdict.trusted) return true;
  if (verdict.holder.empty()) {
    verdict = judge_socket(socket, leader,
                           socket.inode != 0 ? net::socket_holders(socket.inode) : std::vector<pid_t>{});
    if (socket.inode != 0) {
      std::lock_guard lk(t.mutex);
      if (t.verdicts.size() >= 256) t.verdicts.clear();
      t.verdicts[key] = verdict;
    }
  }
  if (verdict.trusted) return true;
  std::lock_guard lk(t.mutex);
  if (t.told.size() >= 256) t.told.clear();
  if (t.told.insert({port, verdict.holder}).second) {
    base::log("[velk-vscode] port {} is held by {}: nothing is sent there; workspace commands go through the "
              "workspace helper",
              port, verdict.holder);
  }
  return false;
}

// None when nothing listens on the port; else whether every listener there is the workspace's.
std::optional<bool> listeners_trusted(uint16_t port) {
  auto listeners = net::loopback_listeners(port);
  Trust& t = trust();
  if (!listeners) {
    std::lock_guard lk(t.mutex);
    if (t.unreadable_told.insert(port).second) {
      base::log("[velk-vscode] cannot tell who listens on port {} ({}): nothing is sent there", port,
                listeners.error());
    }
    return false;
  }
  if (listeners->empty()) return std::nullopt;
  const std::optional<pid_t> leader = machine_leader();
  for (const net::SocketOwner& socket : *listeners) {
    if (!socket_trusted(port, socket, leader)) return false;
  }
  return true;
}

// The socket at the other end of the connection the request is about to go out on: the one that
// counts, whatever listened on the port a moment before.
std::optional<std::string> connection_distrust(const net::ConnectionEnds& ends) {
  auto owner = net::find_peer_socket(ends);
  if (!owner) {
    base::log("[velk-vscode] cannot tell who holds the connection to port {} ({}): nothing is sent there",
              ends.peer_port, owner.error());
    return std::string("the connection's other end cannot be told");
  }
  if (!*owner) return std::string("no socket holds the connection's other end");
  const std::optional<pid_t> leader = machine_leader();
  const net::SocketOwner& socket = **owner;
  bool trusted = false;
  if (socket.inode != 0) {
    trusted = socket_trusted(ends.peer_port, socket, leader);
  } else {
    // Not accepted yet, so no process holds it: it waits in the queue of a listener on the port
    // that is there now (one that closed since took the connection down with it, and one bound
    // after it never had it). Every listener there must be the workspace's.
    trusted = (leader && socket.cgroup && net::in_machine_cgroup(*socket.cgroup, *leader)) ||
              listeners_trusted(ends.peer_port) == true;
  }
  if (!trusted) return std::string("the port's listener is not the workspace's");
  return std::nullopt;
}

}  // namespace

bool extension_listener_trusted(uint16_t port) { return listeners_trusted(port).value_or(false); }

bool extension_listener_refused(uint16_t port) { return listeners_trusted(port) == false; }

void reset_extension_listener_trust() {
  Trust& t = trust();
  std::lock_guard lk(t.mutex);
  t.verdicts.clear();
  t.told.clear();
  t.unreadable_told.clear();
}

std::expected<ExtensionAnswer, ExtensionFailure> extension_exchange(const ExtensionExchange& exchange) {
  using Kind = ExtensionFailure::Kind;
  net::HttpRequest request;
  request.method = exchange.method;
  request.url = extension_url(exchange.port, exchange.path);
  if (const auto token = extension_token().get(); !token->value.empty()) {
    request.headers.add("X-Velk-Exec-Token", token->value);
  }
  request.protocols = "http";
  request.follow_redirects = false;
  request.no_proxy = "*";
  bool distrusted = false;
  request.check_connection = [&distrusted](const net::ConnectionEnds& ends) {
    auto reason = connection_distrust(ends);
    distrusted = reason.has_value();
    return reason;
  };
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
