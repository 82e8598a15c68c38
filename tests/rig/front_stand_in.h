#pragma once

// The editor's front as the program has it, for the rig's own web view: both loopback families of
// a port this process holds (net::bind_loopback), each connection relayed byte for byte to the
// rig's code-server (its loopback port, or its socket when a program under test fronts it). The workbench then comes from a port this process holds, as the program's
// comes from its front's, so the program's rule for the editor's frames and origins (ours only
// while this process holds the editor's port) holds for the rig's pages too.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/cloexec_socket.h"
#include "net/io_threads.h"
#include "net/loopback_listen.h"

namespace td::test {

class FrontStandIn {
 public:
  // To code-server on 127.0.0.1:<port>, or (a path) on its socket.
  struct Upstream {
    std::uint16_t port = 0;
    std::filesystem::path socket;
  };
  explicit FrontStandIn(Upstream upstream) {
    auto bound = net::bind_loopback(threads_.executor(), 0);
    if (!bound) return;
    acceptors_ = std::make_shared<net::LoopbackAcceptors>(std::move(*bound));
    boost::asio::co_spawn(threads_.executor(), accept(acceptors_, std::move(upstream)), boost::asio::detached);
  }
  ~FrontStandIn() { threads_.stop(); }
  FrontStandIn(const FrontStandIn&) = delete;
  FrontStandIn& operator=(const FrontStandIn&) = delete;

  // 0 when it could not listen.
  std::uint16_t port() const { return acceptors_ ? acceptors_->port : 0; }

 private:
  using tcp = boost::asio::ip::tcp;
  static constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  template <class From, class To>
  static boost::asio::awaitable<void> pipe(From& from, To& to) {
    char buffer[16384];
    for (;;) {
      auto [read_ec, n] = co_await from.async_read_some(boost::asio::buffer(buffer), use_tuple);
      if (read_ec || n == 0) co_return;
      auto [write_ec, written] = co_await boost::asio::async_write(to, boost::asio::buffer(buffer, n), use_tuple);
      if (write_ec) co_return;
    }
  }

  template <class Editor>
  static boost::asio::awaitable<void> both_ways(tcp::socket& client, Editor& editor) {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (pipe(client, editor) || pipe(editor, client));
    boost::system::error_code ignored;
    editor.close(ignored);
    client.close(ignored);
  }

  static boost::asio::awaitable<void> relay(tcp::socket client, Upstream upstream) {
    if (!upstream.socket.empty()) {
      boost::asio::local::stream_protocol::socket editor(client.get_executor());
      auto [ec] = co_await editor.async_connect(upstream.socket.string(), use_tuple);
      if (ec) co_return;
      co_await both_ways(client, editor);
      co_return;
    }
    auto editor = net::open_cloexec(client.get_executor(), tcp::v4());
    if (!editor) co_return;
    auto [ec] = co_await editor->async_connect({boost::asio::ip::address_v4::loopback(), upstream.port}, use_tuple);
    if (ec) co_return;
    co_await both_ways(client, *editor);
  }

  static boost::asio::awaitable<void> accept(std::shared_ptr<net::LoopbackAcceptors> acceptors, Upstream upstream) {
    for (;;) {
      auto accepted = co_await net::accept_either(*acceptors, acceptors->v4.get_executor());
      if (!accepted) co_return;
      boost::asio::co_spawn(acceptors->v4.get_executor(), relay(std::move(*accepted), upstream), boost::asio::detached);
    }
  }

  net::IoThreads threads_{1};
  std::shared_ptr<net::LoopbackAcceptors> acceptors_;
};

}  // namespace td::test
