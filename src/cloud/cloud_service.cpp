/*
 * Loads the cloud addresses once, from built-in values overlaid with the configuration file, and
 * checks each one at the moment it is asked for. The settings accessors share one stored value,
 * which a test can replace. The address getters copy that value, then return either an address the
 * session or chat may use or a text saying why not. The loopback exception is shared by the http
 * and WebSocket checks.
 */
#include "cloud/cloud_service.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/debug_form.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "base/loaded_settings.h"
#include "base/log.h"
#include "base/test_switches.h"
#include "net/url_parts.h"

namespace td::cloud {

namespace {

std::string without_trailing_slash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

CloudSettings load_settings() {
  CloudSettings s{without_trailing_slash(TD_CLOUD_API_BASE), without_trailing_slash(TD_CLOUD_APPROVAL_BASE), false};
  const auto file = base::config_dir() / "cloud.json";
  const auto doc = base::read_json_file(file);
  if (doc.state == base::JsonFile::State::ok && doc.value.is_object()) {
    // Each key overrides its own field. An absent, non-string or empty value leaves the built-in
    // address in place, or leaves the two socket addresses empty.
    for (auto [key, target] : {std::pair{"api_base", &s.api_base}, std::pair{"approval_base", &s.approval_base},
                               std::pair{"bus_url", &s.bus_url}, std::pair{"workcell_url", &s.workcell_url}}) {
      const auto it = doc.value.find(key);
      if (it != doc.value.end() && it->is_string() && !it->get<std::string>().empty()) {
        *target = without_trailing_slash(it->get<std::string>());
      }
    }
  } else if (doc.state != base::JsonFile::State::missing) {
    // Reached for an unreadable file and also for valid JSON that is not an object. A missing file
    // is normal and is not logged.
    base::log("[auth] {} could not be read ({}); using the built-in cloud address", base::debug_form(file.string()),
              doc.error);
  }
  // Set from the test switch alone, so the configuration file cannot turn on plain http.
  s.allow_loopback_http = base::test_switch_on(base::TestSwitch::cloud_http);
  return s;
}

base::LoadedSettings<CloudSettings>& stored_settings() {
  // The cloud settings are one file per process, loaded once.
  static base::LoadedSettings<CloudSettings> slot(load_settings);
  return slot;
}

}  // namespace

CloudSettings cloud_settings() { return stored_settings().get(); }

void set_cloud_settings(std::optional<CloudSettings> settings) { stored_settings().replace(std::move(settings)); }

std::expected<std::string, std::string> api_base() {
  const CloudSettings s = cloud_settings();
  // Parsed before the scheme check so that a malformed address gets its own message and not the
  // https one.
  if (!net::parse_url(s.api_base)) {
    return std::unexpected(fmt::format("cloud address {} is not a valid URL", base::debug_form(s.api_base)));
  }
  if (net::https_or_allowed_loopback_http(s.api_base, s.allow_loopback_http)) return s.api_base;
  return std::unexpected(
      fmt::format("cloud address {} refused: the session only goes over https", base::debug_form(s.api_base)));
}

namespace {

// A WebSocket address the pages may open: wss, or ws to a loopback host when plain http to
// loopback is allowed.
std::expected<std::string, std::string> socket_address(const CloudSettings& s, const std::string& address,
                                                       std::string_view what, std::string_view refusal) {
  if (address.empty()) return std::unexpected(fmt::format("the {} address is not set", what));
  // The URL parser knows web schemes only: read the address as its http(s) twin.
  const std::string_view url = address;
  const bool secure = url.starts_with("wss://");
  const bool plain = url.starts_with("ws://");
  const auto parts = secure || plain ? net::parse_url((secure ? "https://" : "http://") +
                                                     std::string(url.substr(secure ? 6 : 5)))
                                     : std::nullopt;
  if (!parts) {
    return std::unexpected(fmt::format("{} address {} is not a WebSocket URL", what, base::debug_form(address)));
  }
  // Returns the address as configured; the http twin serves only for the parse and the host check.
  if (secure || (s.allow_loopback_http && net::is_loopback_host(parts->host))) return address;
  return std::unexpected(fmt::format("{} address {} refused: {} only goes over wss", what, base::debug_form(address),
                                     refusal));
}

}  // namespace

std::expected<std::string, std::string> bus_url() {
  const CloudSettings s = cloud_settings();
  return socket_address(s, s.bus_url, "chat bus", "the chat");
}

std::expected<std::string, std::string> workcell_url() {
  const CloudSettings s = cloud_settings();
  return socket_address(s, s.workcell_url, "workcell service", "the workcell connection");
}

bool is_network_error(const net::HttpFailure& failure) {
  using K = net::HttpFailure::Kind;
  switch (failure.kind) {
    case K::refused:
    case K::no_connection:
    case K::timed_out:
    case K::head_timeout: return true;
    // Failing while sending: the connection broke before any answer came.
    case K::transport: return !failure.head_received;
    // Once a response head has arrived the service was reached, so a later break is not counted as
    // a network error.
    default: return false;
  }
}

}  // namespace td::cloud
