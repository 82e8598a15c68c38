#include "proxy/server/editor_front.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/tasks.h"
#include "core/workspace/exec/code_server_probe.h"
#include "net/cloexec_socket.h"
#include "net/http_server.h"
#include "net/listener_trust.h"
#include "net/loopback_listen.h"
#include "net/peer_access.h"
#include "net/request_guard.h"
#include "net/socket_owner.h"
#include "proxy/ports/http_forwarder.h"
#include "proxy/ports/port_forms.h"
#include "proxy/ports/port_proxy.h"
#include "proxy/ports/upstream.h"
#include "proxy/ports/websocket_relay.h"

namespace td::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Who may use the editor: a connection's socket judged by the kernel, as the listeners we relay to
// are. Refusals are told once per holder: every connection of a refused program is a socket of its
// own, and a browser opens several.
net::ListenerTrust& client_trust() {
  // The process has one editor front, judged by one trust that tells each refusal once.
  static net::ListenerTrust trust(
      net::ListenerOwners::user_or_workspace,
      {.refused =
           [](std::uint16_t port, const std::string& holder) {
             base::log("[editor] Refused a connection to the editor on port {} from {}: only this user's and the "
                       "workspace's programs reach the editor",
                       port, holder);
           },
       .unlisted = {},
       .unreadable = {}});
  return trust;
}

using LeaderFinder = std::function<std::optional<pid_t>()>;

std::optional<pid_t> workspace_leader(const LeaderFinder& find) {
  if (find) return find();
  const auto finder = net::workspace_leader().get();
  return finder->find ? finder->find() : std::nullopt;
}

// Nothing when the connection may use the editor, else why not.
asio::awaitable<std::optional<std::string>> client_distrust(const tcp::socket& socket, LeaderFinder find) {
  boost::system::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) co_return "the connection's other end cannot be told";
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) co_return "the connection's own end cannot be told";
  auto owner = net::find_socket_owner(remote, local);
  if (!owner) co_return "the connection's other end cannot be told: " + owner.error();
  if (!*owner) co_return "no socket holds the connection's other end";
  // The desktop user's own programs (its web views and browsers) are told by this one question;
  // root may read everything the editor holds anyway.
  if ((*owner)->uid == ::getuid() || (*owner)->uid == 0) co_return std::nullopt;
  const net::SocketOwner client = **owner;
  const std::uint16_t port = local.port();
  auto verdict = co_await base::post_blocking("editor-front-peer", [client, port, find = std::move(find)] {
    return client_trust().socket_verdict(port, client, workspace_leader(find));
  });
  if (verdict.trusted) co_return std::nullopt;
  co_return verdict.holder;
}

// The refusal, written before anything of the request is read: the client hears why, and then the
// connection ends. What it sent meanwhile is read and dropped for a moment, so that closing does not
// reset the answer away before the client reads it.
asio::awaitable<void> refuse(tcp::socket socket) {
  static constexpr std::string_view kBody =
      "Tessaren's editor answers only this computer's desktop user and the workspace.\n";
  const std::string answer = fmt::format(
      "HTTP/1.1 403 Forbidden\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: {}\r\n"
      "cache-control: no-store\r\nconnection: close\r\n\r\n{}",
      kBody.size(), kBody);
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(answer), use_tuple);
  boost::system::error_code ignored;
  if (!write_ec) {
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer linger(co_await asio::this_coro::executor, std::chrono::seconds(2));
    std::array<char, 4096> sink;
    std::size_t dropped = 0;
    const auto drain = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
        dropped += n;
        if (read_ec || dropped > 256 * 1024) co_return;
      }
    };
    co_await (drain() || linger.async_wait(use_tuple));
  }
  socket.close(ignored);
}

// The editor's port proxy: "/absproxy/<port>[/<rest>]" relays the whole path, as code-server's own
// does; "/proxy/<port>[/<rest>]" (parse_proxy_path) relays the rest.
std::optional<std::uint16_t> absproxy_port(std::string_view path) {
  constexpr std::string_view kPrefix = "/absproxy/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  return parse_port_number(rest.substr(0, rest.find('/')));
}

net::Response forbidden_host() {
  return net::Response::text(403, std::string(net::kNonLocalHostRefusal) + "\n");
}

// A port relayed on the editor's origin is another server's bytes under a name of ours, which the
// control API trusts as the editor's: as a sandboxed document its scripts run in an origin of
// their own, as on the reverse proxy's path form.
ProxyResponse relayed_on_editor_origin(ProxyResponse answer) {
  if (answer.status == 101 || !answer.body_stream) return answer;
  answer.headers.add("content-security-policy", "sandbox allow-scripts allow-forms allow-popups allow-downloads");
  answer.headers.set("x-content-type-options", "nosniff");
  return answer;
}

asio::awaitable<net::HandlerResult> handle(std::shared_ptr<const Upstream> editor, const base::Clock& clock,
                                           net::Request request) {
  // Only local names: a page whose DNS answer points at this computer (rebinding) gets nothing.
  const auto host = request.header("host");
  if (!host || request.headers.count("host") > 1 || !net::is_visible_ascii(*host) || !net::host_is_local(*host) ||
      !request.target.starts_with('/')) {
    co_return forbidden_host();
  }
  const std::string path(request.path());
  if (auto target = parse_proxy_path(path)) {
    co_return relayed_on_editor_origin(
        co_await proxy_container_port(request, target->first, target->second, clock, editor->leader));
  }
  if (auto port = absproxy_port(path)) {
    co_return relayed_on_editor_origin(co_await proxy_container_port(request, *port, path, clock, editor->leader));
  }
  if (asks_websocket_upgrade(request)) co_return co_await handle_websocket_upgrade(request, *editor, path);
  auto answer = co_await forward_http(request, *editor, path, clock);
  if (answer) co_return std::move(*answer);
  base::log("[editor] Forward error: {}", answer.error());
  net::Response absent = net::Response::text(502, fmt::format("Cannot reach the editor: {}\n", answer.error()));
  // The editor's probes tell this answer of ours from code-server's own.
  absent.headers.add(std::string(workspace::kEditorAbsentHeader), "1");
  co_return absent;
}

asio::awaitable<void> admit_and_serve(tcp::socket socket, std::shared_ptr<const net::Server> server,
                                      LeaderFinder find) {
  if (auto distrust = co_await client_distrust(socket, std::move(find))) {
    co_await refuse(std::move(socket));
    co_return;
  }
  auto ended = co_await net::serve_connection(std::move(socket), std::move(server));
  // A client that went away mid-request is no error of the server's.
  if (ended || ended.error().code == net::ConnectionErrorCode::peer_closed) co_return;
  base::log("[editor] Connection error: {}", ended.error().text);
}

asio::awaitable<void> accept_on(tcp::acceptor& acceptor, ConnectionThreads threads,
                                std::shared_ptr<const net::Server> server, LeaderFinder find) {
  for (;;) {
    auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
    if (wait_ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    const asio::any_io_executor connection = net::connection_strand(threads.next());
    std::expected<tcp::socket, boost::system::error_code> accepted = std::unexpected(wait_ec);
    if (!wait_ec) accepted = co_await net::accept_cloexec(acceptor, connection);
    if (!accepted) {
      if (!acceptor.is_open()) co_return;
      base::log("[editor] accept failed ({}); still listening", accepted.error().message());
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(250));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    boost::system::error_code ignored;
    accepted->set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(connection, admit_and_serve(std::move(*accepted), server, find), asio::detached);
  }
}

}  // namespace

std::shared_ptr<const net::Server> editor_front_server(std::filesystem::path code_server_socket,
                                                       std::function<std::optional<pid_t>()> workspace_leader,
                                                       const base::Clock& clock) {
  auto made = std::make_shared<net::Server>();
  made->handler = [editor = std::make_shared<const Upstream>(
                       Upstream::of_editor(std::move(code_server_socket), std::move(workspace_leader))),
                   &clock](net::Request request) { return handle(editor, clock, std::move(request)); };
  // The peer was judged before the server took the connection, and the Host rule is the front's
  // own: the server writes no allowed origin, so no other page reads what the editor answers.
  made->options.access.check_peer = false;
  made->options.access.check_headers = false;
  made->options.limits.idle_time = std::chrono::seconds(75);
  // Uploads into the editor pass through whole, as on the reverse proxy.
  made->options.limits.body_bytes = 256ull * 1024 * 1024;
  made->options.keep_alive = true;
  made->options.log_tag = "[editor]";
  return made;
}

asio::awaitable<void> run_editor_front(EditorFrontOptions options, ConnectionThreads threads) {
  auto executor = co_await asio::this_coro::executor;
  std::set<std::string> told;
  for (;;) {
    auto bound = net::bind_loopback(executor, options.port);
    if (!bound) {
      const std::string text = bound.error().text();
      if (told.insert(text).second) {
        base::log("[editor] Port {} cannot be taken: {}; the editor is not served there until it is free",
                  options.port, text);
      }
      if (options.on_held) options.on_held(text, bound.error().foreign());
      asio::steady_timer pause(executor, options.retry_pause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    base::log("[editor] Listening on http://127.0.0.1:{}{} for the editor (code-server at {})", bound->port,
              bound->v6 ? fmt::format(" and http://[::1]:{}", bound->port) : std::string(),
              options.code_server_socket.native());
    auto server = editor_front_server(options.code_server_socket, options.workspace_leader, *options.clock);
    if (options.on_listening) options.on_listening(bound->port);
    using namespace asio::experimental::awaitable_operators;
    // The record that the editor's names are ours lives as long as both listeners.
    const auto held = bound->held;
    if (bound->v6) {
      co_await (accept_on(bound->v4, threads, server, options.workspace_leader) &&
                accept_on(*bound->v6, threads, server, options.workspace_leader));
    } else {
      co_await accept_on(bound->v4, threads, server, options.workspace_leader);
    }
    co_return;
  }
}

}  // namespace td::proxy
