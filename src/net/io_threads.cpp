#include "net/io_threads.h"

#include <exception>

#include "base/log.h"

namespace td::net {

IoThreads::IoThreads(std::size_t threads)
    : context_(static_cast<int>(threads)), work_(boost::asio::make_work_guard(context_)) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          context_.run();
          return;
        } catch (const std::exception& e) {
          // A task that throws ends only itself; the context keeps serving the others.
          base::log("[net] task failed: {}", e.what());
        }
      }
    });
  }
}

IoThreads::~IoThreads() { stop(); }

void IoThreads::stop() {
  work_.reset();
  context_.stop();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace td::net
