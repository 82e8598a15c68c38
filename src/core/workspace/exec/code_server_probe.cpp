#include "core/workspace/exec/code_server_probe.h"


#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/port_config.h"
#include "base/test_switches.h"
#include "base/unique_fd.h"
#include "net/http_client.h"
#include "net/loopback_judge.h"

namespace td::workspace {

uint16_t resolved_code_server_port() { return base::get_runtime_ports().code_server; }

bool code_server_http_alive_on(uint16_t port, std::chrono::milliseconds limit) {
  net::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  request.timeout = limit;
  request.connect_timeout = std::chrono::milliseconds(0);
  request.follow_redirects = false;
  request.no_proxy = "*";
  request.on_body = [](std::string_view) { return true; };  // any answer will do; its text is not kept
  // Only the desktop user's or the workspace's listener is the editor: another account's answer
  // there is no answer.
  request.check_connection = net::loopback_distrust;
  // The front's own answer for an editor that is not there is no answer of the editor's.
  bool absent = false;
  request.on_head = [&absent](const net::ResponseHead& head) {
    absent = head.headers.contains(kEditorAbsentHeader);
    return true;
  };
  const auto answer = net::exchange(request);
  return answer && answer->status > 0 && !absent;
}

std::filesystem::path code_server_socket_on_host() {
  if (auto named = base::test_switch(base::TestSwitch::code_server_socket); named && !named->empty()) return *named;
  return std::filesystem::path(kCodeServerSocketOnHost);
}

bool code_server_socket_accepts(std::chrono::milliseconds limit) {
  const base::UniqueFd owned(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!owned) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = code_server_socket_on_host().native();
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(owned.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS && errno != EAGAIN) return false;
  pollfd waiting{owned.get(), POLLOUT, 0};
  if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(owned.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

bool code_server_http_alive() { return code_server_http_alive_on(resolved_code_server_port()); }

bool loopback_port_accepts(uint16_t port, std::chrono::milliseconds limit) {
  // A listener of another account on the port accepts as well: only the desktop user's or the
  // workspace's counts.
  return net::trusted_loopback_connects(port, limit);
}

}  // namespace td::workspace
