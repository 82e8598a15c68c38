#pragma once

// The signed-in wiki links minted by the wiki stand-in: its host and port in place of the
// maker's wiki, its own authority trusted.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/windows/wiki_links.h"
#include "workspace/wiki_standin.h"

namespace td::test {

inline windows::WikiLinkSettings wiki_links_of(const workspace::testing::WikiStandIn& wiki) {
  const std::string base = wiki.base_url();
  return windows::WikiLinkSettings{.wiki_host = "127.0.0.1",
                                   .forum_host = "forum.invalid",
                                   .port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1))),
                                   .timeout = std::chrono::seconds(6),
                                   .ca_file = wiki.ca_file().string()};
}

}  // namespace td::test
