#include "core/workspace/exec/code_server_probe.h"


#include <string>

#include "base/port_config.h"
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
  const auto answer = net::exchange(request);
  return answer && answer->status > 0;
}

bool code_server_http_alive() { return code_server_http_alive_on(resolved_code_server_port()); }

bool loopback_port_accepts(uint16_t port, std::chrono::milliseconds limit) {
  // A listener of another account on the port accepts as well: only the desktop user's or the
  // workspace's counts.
  return net::trusted_loopback_connects(port, limit);
}

}  // namespace td::workspace
