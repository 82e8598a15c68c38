#include "app/lifecycle/app_context.h"

#include "shell/origins.h"

namespace td::app {

std::expected<AppContext, std::string> build_app_context() {
  AppContext context{&shell::app_config(), &shell::embedded_assets()};
  const auto& config = *context.config;
  if (config.identifier.empty() || config.product_name.empty()) return std::unexpected("the identity is incomplete");
  if (!shell::origin_of(config.dev_url)) return std::unexpected("the development URL is not a URL");
  if (config.version.empty()) return std::unexpected("the package version is missing");
  if (config.content_security_policy.empty()) return std::unexpected("the content-security policy is missing");
  return context;
}

}  // namespace td::app
