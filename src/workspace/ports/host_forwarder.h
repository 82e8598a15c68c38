#pragma once

// A host forwarder makes a workspace port P reachable at 127.0.0.1:P on the host: it listens
// there and relays each connection to the editor server (code-server, at 127.0.0.1 on the port
// set's code-server port), whose port proxy passes "/proxy/P/..." on to port P in the workspace.
//
// Each connection relays one whole exchange: the request head is rewritten (path under
// "/proxy/P", Host naming the editor) and sent with `connection: close`, so the editor ends the
// connection after its answer, then bytes flow unchanged both ways until the editor is done.
//
// The workspace shares the host's loopback, so when nothing listens on P in the workspace the
// editor's proxy reaches P on the host, which is this forwarder again. Every head it sends
// carries a marker of this process; a head that comes back with it is answered 508 instead of
// going round once more.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace td::workspace {

// The header that marks a request this process has already forwarded, and its value (random,
// made once per process).
inline constexpr std::string_view kForwardMarkerHeader = "x-tessaren-port-forward";
std::string_view forward_marker();

// The request head (up to its empty line) may take at most this much; a longer one ends the
// connection.
inline constexpr std::size_t kForwardHeadBytes = 16384;

// The head as the editor gets it: in the request line the path (its second token, "/" when there
// is none) becomes "/proxy/<port><path>"; the first "Host:" (exactly so spelled) up to its line end
// becomes "Host: localhost:<editor_port>"; `connection: close` and the marker header are added
// after the last header. `head` ends with its empty line.
std::string forwarded_request_head(std::string_view head, std::uint16_t port, std::uint16_t editor_port,
                                   std::string_view marker);

// The head holds the marker header (name in any letter case) with exactly this value.
bool carries_marker(std::string_view head, std::string_view marker);

// A running forwarder for one port. It ends when stop() is called, or by itself when its port
// cannot be bound or an accept fails (both logged). Connections already handed over finish on
// their own either way.
class HostForwarder {
 public:
  // Starts the forwarder as a task on the shared run time. `ended_by_itself` runs once, on that
  // run time, with the forwarder's id when it ends without stop() (never inside start()).
  static std::shared_ptr<HostForwarder> start(std::uint16_t port,
                                              std::function<void(std::uint64_t id)> ended_by_itself);

  // Closes the listener; idempotent.
  void stop();

  std::uint16_t port() const;
  // Unique within the process.
  std::uint64_t id() const;

  struct State;
  explicit HostForwarder(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace td::workspace
