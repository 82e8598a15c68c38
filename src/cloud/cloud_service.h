#pragma once

// Where the cloud service lives and how this program speaks to it: the service's base address
// and the approval site's origin (settings), the user agent of sign-in calls, and the one test of
// whether a failed request failed for want of a network.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace td::cloud {

inline constexpr std::string_view kUserAgent = "Mozilla/5.0 TessarenDesktop/0.1.0";

struct CloudSettings {
  std::string api_base;       // scheme and host, no trailing slash
  std::string approval_base;  // the web site that shows the approval page
  bool allow_loopback_http = false;
  std::string bus_url{};      // the chat's message bus (a WebSocket address); empty when not set
  std::string workcell_url{};  // the lab hardware's workcell control service (a WebSocket base); empty when not set
};

// The built-in addresses, overridden by "cloud.json" {"api_base", "approval_base", "bus_url",
// "workcell_url"} in the
// configuration folder (read once); TD_TEST_CLOUD_HTTP=1 allows plain http to loopback.
CloudSettings cloud_settings();
// A test's settings in place of the above; nullopt reads the file again on next use.
void set_cloud_settings(std::optional<CloudSettings> settings);

// The base address, after checking that the session may go there: https, or http to a loopback
// host when allowed. The error names the refused address.
std::expected<std::string, std::string> api_base();

// The chat bus address, after checking it: wss, or ws to a loopback host when plain http to
// loopback is allowed. The error says why there is none.
std::expected<std::string, std::string> bus_url();

// The workcell control service's address, checked as the chat bus's is. A deployment without lab
// hardware sets none.
std::expected<std::string, std::string> workcell_url();

// A connection failure, a time-out or a failure while sending: the network, not the service.
bool is_network_error(const net::HttpFailure& failure);

}  // namespace td::cloud
