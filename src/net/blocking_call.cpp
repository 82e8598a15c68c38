#include "net/blocking_call.h"

namespace td::net {

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed: a call still blocking at exit must not hold the exit up.
  static auto* pool = new boost::asio::thread_pool(8);
  return *pool;
}

}  // namespace td::net
