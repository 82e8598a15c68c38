/*
 * Suspends a coroutine on a timer; an aborted wait resumes it early without throwing, because the
 * error goes into ec.
 */
#include "workspace/services/bounded_wait.h"

#include <boost/asio/redirect_error.hpp>

namespace td::workspace {

boost::asio::awaitable<void> pause_for(std::chrono::milliseconds wait) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace td::workspace
