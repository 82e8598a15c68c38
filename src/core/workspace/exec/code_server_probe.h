#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace td::workspace {

// code-server listens on a Unix socket, never on a TCP port: the machine shares this computer's
// network, and code-server answers anyone who reaches it, so the editor port is the program's own
// front (proxy/server/editor_front.h), which admits only the desktop user and the workspace. The
// socket's folder is the machine's side of a host folder the root helper shares with it
// (/run/velk-tessaren-editor, bound at /run/velk-editor), opened only by the work user, the desktop
// user and root.
inline constexpr std::string_view kCodeServerSocketInMachine = "/run/velk-editor/code-server/code-server.sock";
inline constexpr std::string_view kCodeServerSocketOnHost = "/run/velk-tessaren-editor/code-server/code-server.sock";

// Where this program reaches code-server's socket: kCodeServerSocketOnHost, unless a test's rig
// names its own (TD_TEST_CODE_SERVER_SOCKET).
std::filesystem::path code_server_socket_on_host();

// Whether code-server itself takes a connection on its socket within the limit (closed at once):
// the editor port answers whenever the program's front runs, code-server or not.
bool code_server_socket_accepts(std::chrono::milliseconds limit);

// The header the editor's front puts on its own answer when code-server is not there to relay to:
// an answer that carries it is no answer of the editor's.
inline constexpr std::string_view kEditorAbsentHeader = "x-tessaren-editor-absent";

// The code-server port of the process-wide port set (7380 by default).
uint16_t resolved_code_server_port();

// Whether GET http://127.0.0.1:<port>/healthz brings any HTTP answer, whatever its status, within
// the limit, from a listener of the desktop user's or the workspace's (net::loopback_distrust). A
// refused or timed-out request, another account's listener, or the front's own answer that
// code-server is not there (kEditorAbsentHeader), is false.
bool code_server_http_alive_on(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(2));
bool code_server_http_alive();

// Whether a TCP connection to 127.0.0.1:<port> is established within the limit (closed at once),
// to a listener of the desktop user's or the workspace's.
bool loopback_port_accepts(uint16_t port, std::chrono::milliseconds limit);

}  // namespace td::workspace
