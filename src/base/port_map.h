#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"

// The live port map: the host's ports (`frontend`), the workspace's (`backend`), whether the
// workspace's code-server answers on the shared localhost (`mirrored`) and its explanation for
// the user (`_explain`). This build does not keep one yet; a test installs its own.

namespace td::base {

struct PortMap {
  // Never fails. Without a map: {"error": "the live port map is not available in this build",
  // "ok": false}.
  boost::asio::awaitable<nlohmann::json> (*all_detail)();
};
Slot<PortMap>& port_map();

}  // namespace td::base
