#include "core/agents/agents.h"

#include <utility>

#include "core/agents/not_built.h"

namespace td::agents {

base::Slot<RequestHandler>& request_handler() {
  // One install point for the whole process: entry/ installs the real agents request handler here.
  static base::Slot<RequestHandler> slot(base::unavailable, RequestHandler{.handle = &harness_not_built});
  return slot;
}
TD_LIST_SLOT(agents, request_handler);

boost::asio::awaitable<HandlerAnswer> handle_request(std::string method, std::string path, std::string query,
                                                     net::Request request, std::shared_ptr<shell::AppShell> app) {
  const auto handler = request_handler().get();
  co_return co_await handler->handle(std::move(method), std::move(path), std::move(query), std::move(request),
                                     std::move(app));
}

}  // namespace td::agents
