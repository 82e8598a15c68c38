#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "shell/asset_table.h"

namespace td::shell {

// A page ready to send: its bytes with the nonce placeholders filled in and the policy header
// that goes with it.
struct PreparedPage {
  std::string body;
  std::string content_security_policy;
};

// Produces a fresh nonce number for every placeholder.
using NonceSource = std::function<std::uint64_t()>;

// The per-response security rule of an HTML page: every nonce placeholder becomes a fresh number
// that style-src (or script-src) allows, and script-src allows the table's script hashes and the
// page's own inline-script hashes. `policy` is the configured base policy.
PreparedPage prepare_page(std::string body, const EmbeddedAsset& asset, const AssetTable& table,
                          std::string_view policy, const NonceSource& nonce);

// The nonce source used for served pages (a random 64-bit number per call).
std::uint64_t random_nonce();

// Appends sources to one directive of a policy, adding the directive at the end when missing.
std::string add_policy_sources(std::string_view policy, std::string_view directive,
                               std::span<const std::string> sources);

// The MIME type of an embedded file, from its extension and, failing that, its first bytes.
std::string_view mime_type_for(std::string_view path, std::string_view content);

}  // namespace td::shell
