#include "ai/demo/demo_driver.h"

#include "base/utf8.h"

namespace td::ai::demo {

using nlohmann::json;

json api_step(std::string_view step, std::string_view target, std::optional<std::string_view> find,
              std::string_view js, bool ok, std::string detail, std::string_view via) {
  json params = {{"target", target}, {"find", nullptr}, {"js", base::utf8_prefix(js, 140)}};
  if (find) params["find"] = *find;
  return json{{"step", step}, {"endpoint", "POST /eval-in"}, {"params", std::move(params)},
              {"ok", ok},     {"detail", std::move(detail)}, {"via", via}};
}

json direct_step(std::string_view step, std::string_view endpoint, bool ok) {
  return json{{"step", step}, {"endpoint", endpoint}, {"ok", ok}};
}

}  // namespace td::ai::demo
