/*
 * Gives the shell its one fixed configuration, built on the first call to app_config and returned
 * by reference after that. The structure holds views and spans, not copies, so the tables it
 * points to are constants of this file that last as long as the program.
 */
#include "shell/app_config.h"

#include "base/build_info.h"

namespace td::shell {

namespace {

// The compiler joins these pieces into one text. Each piece but the last must end in "; ", or its
// last directive would run into the next one's name.
constexpr std::string_view kPolicy =
    "default-src 'self' 'unsafe-inline' 'unsafe-eval' data: blob: http: https: ws: wss:; "
    "script-src 'self' 'unsafe-inline' 'unsafe-eval' http: https: blob:; "
    "style-src 'self' 'unsafe-inline' https: http:; "
    "img-src 'self' data: blob: http: https:; "
    "font-src 'self' data: https: http:; "
    "connect-src *; frame-src *; "
    "media-src 'self' data: blob: http: https:; "
    "worker-src 'self' blob:; child-src 'self' blob:; "
    "form-action 'self' https: http:; object-src 'none'";

constexpr std::string_view kIcons[] = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                       "icons/icon.icns", "icons/icon.ico"};

// The same scheme stands in the deep-link settings text below; change both together.
constexpr std::string_view kSchemes[] = {"tessaren"};

constexpr PluginSetting kPlugins[] = {
    {"deep-link", R"({"desktop":{"schemes":["tessaren"]}})"},
    {"shell", R"({"open":true})"},
};

}  // namespace

const AppConfig& app_config() {
  // A local static is initialised once, even when several threads make the first call.
  static const AppConfig config{
      .product_name = "Velk Tessaren",
      .main_binary_name = "velk-tessaren",
      .version = base::build_info().version,
      .identifier = "dev.velk.tessaren",
      .content_security_policy = kPolicy,
      .dev_content_security_policy = {},
      .freeze_prototype = false,
      .add_hashes_and_nonces = true,
      .asset_protocol_enabled = false,
      .dev_url = "http://localhost:1420/",
      .frontend_dist = "../../../build",
      .icons = kIcons,
      .deep_link_schemes = kSchemes,
      .plugins = kPlugins,
      .windows = {},
      .package = {.name = "Velk Tessaren",
                  .version = base::build_info().version,
                  .authors = "Velk",
                  .description = "Standalone desktop app for the Velk Tessaren workspace",
                  .package_name = "tessaren-desktop"},
  };
  return config;
}

}  // namespace td::shell
