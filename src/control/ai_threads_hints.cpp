#include "control/ai_threads_hints.h"

namespace td::control {

base::Slot<AiThreadsHints>& ai_threads_hints() {
  static base::Slot<AiThreadsHints> slot(base::pending, AiThreadsHints{});
  return slot;
}
TD_LIST_SLOT(control, ai_threads_hints);

net::Response ai_threads_enrich_hints(std::string_view path, net::Response response) {
  auto content_type = response.headers.get("content-type");
  if (!content_type || !net::is_visible_ascii(*content_type) ||
      content_type->find("json") == std::string_view::npos) {
    return response;
  }
  AiThreadsHintFn source = ai_threads_hints().get()->source;
  if (!source) return response;
  nlohmann::json value = nlohmann::json::parse(response.body, nullptr, false);
  if (value.is_discarded() || !value.is_object() || value.contains("_hints")) return response;
  std::optional<nlohmann::json> hints = source(path, value);
  if (!hints) return response;
  value["_hints"] = std::move(*hints);
  response.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  response.headers.remove("content-length");
  return response;
}

}  // namespace td::control
