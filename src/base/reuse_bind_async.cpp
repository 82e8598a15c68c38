#include "base/reuse_bind_async.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/reuse_bind.h"

namespace td::base {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

std::expected<boost::asio::ip::tcp::acceptor, std::string> reuse_bind_tcp(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& address) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected("socket create: " + errno_text(errno));
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return std::unexpected("set_reuse_address: " + errno_text(errno));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected("set_nonblocking: " + errno_text(errno));
  }
  if (::bind(fd.get(), address.data(), static_cast<socklen_t>(address.size())) != 0) {
    return std::unexpected(fmt::format("bind {}: {}", endpoint_text(address), errno_text(errno)));
  }
  if (::listen(fd.get(), 128) != 0) return std::unexpected("listen: " + errno_text(errno));
  boost::asio::ip::tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(boost::asio::ip::tcp::v4(), fd.get(), ec);
  if (ec) return std::unexpected("from_std: " + ec.message());
  fd.release();
  return acceptor;
}

}  // namespace td::base
