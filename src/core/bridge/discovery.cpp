// Finding the bridge app's direct API: its discovery file, then the fixed candidate ports, each
// proved by GET /health. Nothing is remembered between searches.

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/json_file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/bridge/bridge.h"
#include "core/bridge/wire.h"
#include "net/http_client.h"
#include "net/peer_access.h"
#include "net/socket_owner.h"

namespace td::bridge {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A run of ports, both ends included, that share one mode name in the result. A single port has
// first equal to last.
struct Candidates {
  std::string_view mode;
  std::uint16_t first;
  std::uint16_t last;
};
// The order here is the search order, and the first port that proves itself wins. Together the
// rows cover 20 ports: 24680 to 24689, then 47200 to 47209.
constexpr std::array kFixedCandidates{
    Candidates{"stable", 24680, 24680},
    Candidates{"stable-scan", 24681, 24689},
    Candidates{"legacy", 47200, 47200},
    Candidates{"legacy-scan", 47201, 47209},
};

// An empty value or one that is not valid UTF-8 counts as unset, so that the caller goes on to its
// next variable.
std::optional<fs::path> home_from(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !base::is_valid_utf8(value)) return std::nullopt;
  return fs::path(value);
}

// Owned by this user (or, for the folder, root) and writable by nobody else.
bool owned_and_private(const struct stat& info, bool root_allowed) {
  const bool owner_ok = info.st_uid == ::getuid() || (root_allowed && info.st_uid == 0);
  // Mode 0644 passes; 0664 fails on the group's write bit.
  return owner_ok && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::optional<fs::path> discovery_file_path() {
  auto home = home_from("USERPROFILE");
  if (!home) home = home_from("HOME");
  if (!home) return std::nullopt;
  return *home / ".velk" / "direct-api-port";
}

std::optional<std::uint16_t> parse_port_from_discovery(std::string_view text) {
  std::string_view part = base::trim(text);
  if (const auto colon = part.rfind(':'); colon != std::string_view::npos) part.remove_prefix(colon + 1);
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so the sum can't overflow however long the text is: "65536" reaches
    // 6553, then 65536, and is refused.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Returns the reason for distrust, or nothing when the file may be used. lstat does not follow
// links, so a symbolic link in place of the folder or the file is refused. The folder is checked
// as well because whoever can write to it can replace the file.
std::optional<std::string> discovery_file_distrust(const fs::path& path) {
  struct stat folder {};
  struct stat file {};
  if (::lstat(path.parent_path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
      !owned_and_private(folder, true)) {
    return "its folder is not the user's own";
  }
  if (::lstat(path.c_str(), &file) != 0) return "it cannot be read";
  if (!S_ISREG(file.st_mode) || !owned_and_private(file, false)) return "not the user's own file";
  return std::nullopt;
}

namespace {

// A socket of this user's made outside the workspace machine. Root's is not: the machine runs
// without user namespacing, so its root is the host's uid 0, and the user's own uid may be the
// machine's work user's too.
bool own_socket_outside_machine(const net::SocketOwner& socket) {
  if (socket.uid != ::getuid()) return false;
  const auto finder = net::workspace_leader().get();
  const std::optional<pid_t> leader = finder->find ? finder->find() : std::nullopt;
  // When no leader is found there is no machine to compare with, and the matching uid decides
  // alone.
  return !leader || !net::socket_inside_machine(socket, *leader);
}

// The socket at the other end of the connection a request is about to go out on.
std::optional<std::string> connection_distrust(const net::ConnectionEnds& ends) {
  // A failed lookup and a lookup that finds no socket are both refused: the request goes out only
  // when the other end is known.
  const auto owner = net::find_peer_socket(ends);
  if (!owner || !*owner) return std::string("the connection's other end cannot be told");
  // Not accepted yet: it waits at a listener on the port that is there now.
  const bool trusted = (*owner)->inode == 0 ? own_socket_outside_machine(**owner) && listener_is_trusted(ends.peer_port)
                                            : own_socket_outside_machine(**owner);
  if (!trusted) return std::string("the listener is not the desktop user's");
  return std::nullopt;
}

}  // namespace

bool listener_is_trusted(std::uint16_t port) {
  const auto listeners = net::find_loopback_listeners(port);
  // The empty case needs its own test, since all_of is true for an empty list and a port without a
  // listener would pass. Several sockets can listen on one port, and a connection may land on any
  // of them, so every one must be ours.
  if (!listeners || listeners->empty()) return false;
  return std::all_of(listeners->begin(), listeners->end(), own_socket_outside_machine);
}

// Builds the request used for all direct API traffic and for the automated browser. Plain http
// without redirects keeps a reply from sending the request elsewhere. The two hooks check the
// peer's address and port, and then the actual connection, as the listener may change between the
// two.
net::HttpRequest loopback_request(std::string method, std::uint16_t port, std::string_view path,
                                  std::chrono::milliseconds timeout) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  request.protocols = "http";
  request.follow_redirects = false;
  // A zero or negative limit becomes 1 ms.
  request.timeout = std::max(timeout, std::chrono::milliseconds(1));
  request.connect_timeout = request.timeout;
  request.refuse_peer = [](std::string_view ip, std::uint16_t to) -> std::optional<std::string> {
    if (ip != "127.0.0.1") return std::string("not the loopback address");
    if (!listener_is_trusted(to)) return std::string("the listener is not the desktop user's");
    return std::nullopt;
  };
  request.check_connection = connection_distrust;
  return request;
}

// Needs a 2xx status and a JSON body. A body that names a service must name "velk-bridge", but one
// without a "service" string is accepted: {} passes and {"service":"other"} does not.
bool probe(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto answer = net::exchange(loopback_request("GET", port, "/health", timeout));
  if (!answer || answer->status < 200 || answer->status > 299) return false;
  const json body = json::parse(answer->body, nullptr, false);
  if (body.is_discarded()) return false;
  if (!body.is_object()) return true;
  const auto service = body.find("service");
  if (service == body.end() || !service->is_string()) return true;
  return service->get<std::string>() == "velk-bridge";
}

// Tries the port from the discovery file first, if the file is trusted, and falls through to the
// fixed ports when any step of that fails. Each closed or silent port costs a probe, so a search
// that finds nothing is the slowest one.
std::optional<Discovered> discover_port_detail() {
  if (const auto path = discovery_file_path(); path && !discovery_file_distrust(*path)) {
    if (const auto text = base::read_text_file(*path)) {
      if (const auto port = parse_port_from_discovery(*text); port && probe(*port)) {
        return Discovered{*port, "discovery-file"};
      }
    }
  }
  for (const Candidates& range : kFixedCandidates) {
    // Counted in unsigned instead of the 16-bit port type, which would wrap to 0 and loop forever
    // if a range ended at 65535.
    for (unsigned port = range.first; port <= range.last; ++port) {
      if (probe(static_cast<std::uint16_t>(port))) return Discovered{static_cast<std::uint16_t>(port), std::string(range.mode)};
    }
  }
  return std::nullopt;
}

std::optional<std::uint16_t> discover_port() {
  const auto found = discover_port_detail();
  if (!found) return std::nullopt;
  return found->port;
}

bool is_alive() { return discover_port().has_value(); }

}  // namespace td::bridge
