#pragma once

// Keeps the workspace wired to the desktop's current ports: the tools and agents inside reach the
// control API, the reverse proxy (which also mirrors the cloud API) and the extension gallery
// proxy over loopback, and code-server carries the same values in its service environment so the
// terminals and extension hosts it starts inherit them. Calls block.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/port_config.h"

namespace td::workspace {

// The public extension registry the editor's gallery points at: "base_url" of
// "extension-registry.json" in the configuration directory when it is an https URL without
// quotes, backslashes or white space (else logged, and the default), else the default.
std::string extension_registry_base();
std::string default_extension_registry_base();

// What one refresh writes, derived from the ports, the networking mode (ASCII letters and digits
// only) and the registry's base URL.
struct EnvironmentBlock {
  std::string proxy_url;    // http://127.0.0.1:<proxy>
  std::string control_url;  // http://127.0.0.1:<control>
  std::string exports;      // seven "export NAME=value" lines, no final line feed
  std::string dropin;       // code-server's td-env.conf
  std::string ports_json;   // {"hostname":..,"control":..,"proxy":..,"cdp":..,"code_server":..}
};
EnvironmentBlock environment_block(const base::PortConfig& ports, std::string_view mode, std::string_view registry_base,
                                   std::string_view host);

// Reads what the refresh script printed: logs the restart and OOM lines, notes a restart for
// take_dropin_restart, and answers the export-line count (its last non-blank line; 0 when that is
// not a number).
std::uint32_t read_refresh_output(std::string_view output, std::uint16_t proxy_port);

// Writes the environment into the workspace as root (see refresh_env.sh) and answers how many of
// the four URL variables ~/.bashrc exports (4 once in place). Never fails: a script that cannot run
// counts as empty output, so the count is then 0.
std::expected<std::uint32_t, std::string> refresh_distro_env(const base::PortConfig& ports);

// Whether a refresh restarted code-server since the last call (cleared by the call).
bool take_dropin_restart();

// How the desktop side reaches a workspace port: http://127.0.0.1:<port> (the machine shares this
// computer's network, so there is no gateway address).
std::string workspace_host_url(std::uint16_t port);

// The three above as set-up calls them: the program's own unless a test hands stand-ins.
struct EnvironmentRefresh {
  std::function<std::expected<std::uint32_t, std::string>(const base::PortConfig& ports)> refresh = refresh_distro_env;
  std::function<bool()> take_dropin_restart = workspace::take_dropin_restart;
  std::function<std::string(std::uint16_t port)> host_url = workspace_host_url;
};

}  // namespace td::workspace
