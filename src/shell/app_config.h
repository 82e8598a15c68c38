#pragma once

#include <array>
#include <span>
#include <string_view>

namespace td::shell {

// The settings of one shell plugin: its name and its JSON settings text.
struct PluginSetting {
  std::string_view plugin;
  std::string_view json;
};

struct PackageInfo {
  std::string_view name;
  std::string_view version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// The application's fixed configuration, handed to the shell at start. Nothing here changes
// while the program runs.
struct AppConfig {
  std::string_view product_name;
  std::string_view main_binary_name;
  std::string_view version;
  // Reverse-domain identifier; the web engine's data and cache folders, the desktop entry and
  // the single-instance socket are named after it, so it never changes between releases.
  std::string_view identifier;
  std::string_view content_security_policy;
  std::string_view dev_content_security_policy;  // empty: the same policy applies
  bool freeze_prototype = false;
  bool add_hashes_and_nonces = true;
  bool asset_protocol_enabled = false;
  std::string_view dev_url;
  std::string_view frontend_dist;  // relative to the configuration file
  std::span<const std::string_view> icons;
  std::span<const std::string_view> deep_link_schemes;
  std::span<const PluginSetting> plugins;
  std::span<const std::string_view> windows;  // declared windows: none
  PackageInfo package;
};

const AppConfig& app_config();

}  // namespace td::shell
