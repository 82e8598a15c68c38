#pragma once

// Which loopback port the editor extension `velk-vscode` answers on. Several hosts may answer at
// once (a stale one beside the one serving the workbench page); discovery prefers the page's own
// host, asks older hosts to stand down, and caches its answer briefly. Blocking.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace td::workspace {

struct ExtensionSettings;

// The port to use, found with the settings' candidates, port files, peers and page query. Never
// fails: with no live host it is the port file's port or the first candidate (8821 when there is
// none), cached for a shorter time.
uint16_t velk_vscode_port_with(const ExtensionSettings& settings);
// The same with the settings of extension_settings().
uint16_t velk_vscode_port();

// Forgets the cached port, so that the next call probes afresh.
void clear_velk_vscode_port_cache();

// The port named by a port file's text: its last line, a JSON object whose `port` is a
// non-negative integer (that fits a port).
std::optional<uint16_t> port_from_port_file(std::string_view text);

// Start times compare as texts, byte by byte.
struct LiveHost {
  uint16_t port = 0;
  std::string started_at;
};
// The newest host: greatest start time, the last of equals.
const LiveHost* newest_host(const std::vector<LiveHost>& hosts);

// Forgets the logged several-hosts situation and the cache (tests).
void reset_extension_ports();

// Waits until every request asking a stale host to stand down has been answered or has failed
// (tests).
void wait_for_stand_downs();

}  // namespace td::workspace
