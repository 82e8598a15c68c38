#pragma once

// One HTTP exchange with the extension on a loopback port, through net/. Blocking: run
// it on a worker that may block. The workspace machine shares the host's network, so anything on
// the computer may listen on the extension's ports: once connected, and before anything goes out,
// the client asks the kernel who holds the other end of that very connection, and sends nothing
// (no command, no token) unless it is a process inside the workspace machine. A listener that
// takes the port after any earlier look therefore gets nothing either.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/test_switches.h"
#include "core/workspace/exec/machine_leader.h"
#include "net/listener_trust.h"

namespace td::workspace {

struct ExtensionExchange {
  std::string method = "GET";
  uint16_t port = 0;
  std::string path = "/";
  // Sent as "Content-Type: application/json" when set.
  std::optional<std::string> json_body{};
  // Covers connecting, sending and the head of the answer.
  std::optional<std::chrono::milliseconds> head_limit{};
  // Covers the whole exchange, body included.
  std::optional<std::chrono::milliseconds> total_limit{};
  // After the head: the longest silence of the body.
  std::optional<std::chrono::milliseconds> stall_limit{};
  // Receives the body of a 2xx answer as it arrives instead of collecting it; false stops the
  // exchange. The body of any other status is collected as usual.
  std::function<bool(std::string_view chunk)> on_body{};
};

struct ExtensionAnswer {
  long status = 0;
  std::string status_line;  // "404 Not Found": the code and its reason phrase
  std::string body;         // empty when streamed
};

struct ExtensionFailure {
  enum class Kind {
    untrusted,     // the port's listener is not a process of the workspace machine; nothing was sent
    not_connected, // no connection (refused, unreachable)
    head_timeout,  // head_limit ran out before the head
    total_timeout, // total_limit ran out
    stalled,       // the body fell silent for stall_limit
    transport,     // any other failure before the head
    body,          // a failure while reading the body
    stopped,       // on_body asked to stop
  };
  Kind kind = Kind::transport;
  std::string text;
};

class ExtensionPeers;

// Sends to the listener only when the peers trust it, presenting their token.
std::expected<ExtensionAnswer, ExtensionFailure> extension_exchange(const ExtensionPeers& peers,
                                                                    const ExtensionExchange& exchange);

// "http://127.0.0.1:<port><path>".
std::string extension_url(uint16_t port, std::string_view path);

// Whether the extension may be sent anything on this port: something listens there, and every
// socket listening there belongs to a process inside the workspace machine (nothing listening is
// nothing to trust). The kernel tells: the listening socket's inode (net::loopback_listeners), the
// processes holding it, and their pid or mount namespace, which must be the machine leader's (one
// this process does not share); where the holders cannot be read (another user's processes), the
// control group the socket was made in must be the machine's. Without a running machine, or when
// the kernel's answer cannot be read, nothing is trusted. Logs each refused listener once.
bool extension_listener_trusted(const ExtensionPeers& peers, uint16_t port);

// Something listens on the port and is not trusted (or who listens cannot be told): the helper's
// road, without waiting for the extension. Nothing listening is not a refusal: the extension may
// still be starting, and whatever binds the port later is judged on the connection itself.
bool extension_listener_refused(const ExtensionPeers& peers, uint16_t port);

// Who the client may send anything to and what it shows them: the records that name the workspace
// machine's leader (only the machine's processes are trusted), the token it presents in the
// X-Velk-Exec-Token header (only to a trusted listener), and its verdicts on the listeners it
// looked at. The program's token is empty (the editor extension asks for none); the tests'
// stand-ins of the extension run commands only for the token of their run, which a whole-program
// test gives in TD_TEST_EXTENSION_TOKEN. The program makes one in entry/; a test makes its own for
// its stand-in machine (a fresh one has no verdicts yet).
class ExtensionPeers {
 public:
  struct Boundaries {
    MachineLeaderRecords records = program_leader_records();
    std::string token = base::test_switch_or_empty(base::TestSwitch::extension_token);
  };
  ExtensionPeers();
  explicit ExtensionPeers(Boundaries boundaries);
  ExtensionPeers(const ExtensionPeers&) = delete;
  ExtensionPeers& operator=(const ExtensionPeers&) = delete;

  const MachineLeaderRecords& records() const { return boundaries_.records; }
  const std::string& token() const { return boundaries_.token; }
  net::ListenerTrust& trust() const { return trust_; }

 private:
  Boundaries boundaries_;
  mutable net::ListenerTrust trust_;
};

}  // namespace td::workspace
