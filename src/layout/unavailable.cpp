#include "layout/api/page_bridge.h"

// The editor page bridge and shared workspaces are not part of this build: their routes answer
// that, as the proxy answers for the parts it does not contain.

namespace td::layout {

boost::asio::awaitable<ApiAnswer> page_bridge_route(RouteContext&) {
  co_return json_answer(501, {{"error", "The editor page bridge is not available in this build"}});
}

boost::asio::awaitable<ApiAnswer> apply_route(RouteContext&) {
  co_return json_answer(501, {{"error", "Shared-workspace apply is not available in this build"}});
}

}  // namespace td::layout
