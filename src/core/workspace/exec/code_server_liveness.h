#pragma once

// Whether code-server is alive: first over HTTP on the host's loopback (any answer counts), then,
// when that says nothing either way, by its process inside the machine.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace td::workspace {

class ManagementRunner;

enum class HttpLiveness { alive, not_alive, inconclusive };

// GET http://127.0.0.1:<port>/healthz within the limit: any HTTP answer, whatever its status, from
// a listener of the desktop user's or the workspace's is alive; a refused connection, or one to
// another account's listener, is not alive; every other failure (time-out, a reset, a client that
// cannot be built) is inconclusive.
HttpLiveness code_server_http_liveness_on(uint16_t port, std::chrono::milliseconds limit);
// The services' limit of that answer (ServiceWaits::Options::http_probe_limit by default).
inline constexpr std::chrono::milliseconds kHttpProbeLimit{2000};
// On the configured code-server port within `limit`.
HttpLiveness code_server_http_liveness(std::chrono::milliseconds limit);

// False at once while the machine boots; the HTTP answer when it decides; otherwise pgrep inside
// the machine, or the error "code-server liveness unknown (HTTP inconclusive, wsl management plane
// wedged)" while the management plane is wedged.
// `http_limit` bounds the HTTP answer.
std::expected<bool, std::string> code_server_alive(std::chrono::milliseconds http_limit);
// The same with the wedge read from, and the process asked after through, `runner` (the plain
// form: the program's).
std::expected<bool, std::string> code_server_alive_on(ManagementRunner& runner, std::chrono::milliseconds http_limit);
// The same with an error counting as false.
bool code_server_alive_pub(std::chrono::milliseconds http_limit);

// How the rest of the workspace asks after code-server: an owner is handed one (by default the
// program's own within the production limit), a test its stand-ins.
struct CodeServerLiveness {
  std::function<HttpLiveness()> http_liveness = [] { return code_server_http_liveness(kHttpProbeLimit); };
  std::function<std::expected<bool, std::string>()> alive = [] { return code_server_alive(kHttpProbeLimit); };
};

}  // namespace td::workspace
