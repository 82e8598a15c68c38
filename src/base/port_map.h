#pragma once

#include <expected>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/coded_refusal.h"
#include "base/slot.h"

// The live port map: the host's ports (`frontend`), the workspace's (`backend`), whether the
// workspace's code-server answers on the shared localhost (`mirrored`) and its explanation for
// the user (`_explain`). This build does not keep one yet; a test installs its own.

namespace td::base {

// Why there is no live port map to read, as a value with a code.
enum class PortMapRefusalCode {
  no_map,  // this build keeps no live port map
};
// Its answer: {"error": "the live port map is not available in this build", "ok": false}.
using PortMapRefusal = CodedRefusal<PortMapRefusalCode>;
using PortMapRead = std::expected<nlohmann::json, PortMapRefusal>;

struct PortMap {
  // The map, or that there is none.
  boost::asio::awaitable<PortMapRead> (*all_detail)();
};
Slot<PortMap>& port_map();

}  // namespace td::base
