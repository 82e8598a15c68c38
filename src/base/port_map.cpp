#include "base/port_map.h"

#include <fmt/format.h>

#include "base/module_info.h"

namespace td::base {
namespace {

boost::asio::awaitable<PortMapRead> no_port_map() {
  co_return std::unexpected(PortMapRefusal{PortMapRefusalCode::no_map, fmt::format("the live port map is {}", kNotAvailable)});
}

}  // namespace

Slot<PortMap>& port_map() {
  // One install point for the whole process: entry/ installs the real port map here.
  static Slot<PortMap> slot(unavailable, PortMap{&no_port_map});
  return slot;
}
TD_LIST_SLOT(base, port_map);

}  // namespace td::base
