#pragma once

// The new-tab probes of a test whose editor extension has no tab list to read: each answers that
// it does not know (no proof, no count), so only the tab list and the page's events prove a tab.

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/ai/tab_proofs.h"

namespace td::ai::testing {

inline NewTabProbes unknown_tab_probes() {
  NewTabProbes probes;
  probes.nonce_tab_open = [](std::optional<std::string>) -> boost::asio::awaitable<bool> { co_return false; };
  probes.ai_kind_tab_count = [](std::string) -> boost::asio::awaitable<std::optional<std::size_t>> {
    co_return std::nullopt;
  };
  probes.ai_kind_tabs_grew = [](std::optional<std::size_t>, std::string) -> boost::asio::awaitable<bool> {
    co_return false;
  };
  return probes;
}

}  // namespace td::ai::testing
