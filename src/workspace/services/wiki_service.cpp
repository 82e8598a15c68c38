#include "workspace/services/wiki_service.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "net/http_client.h"

namespace td::workspace {
namespace {

bool usable_base(std::string_view url) {
  if (!url.starts_with("https://") || url.size() <= 8) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '\'' || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

std::string default_wiki_base() { return TD_WIKI_SERVICE_BASE; }

WikiService wiki_service() {
  WikiService w{default_wiki_base(), {}};
  const auto file = base::config_dir() / "wiki-service.json";
  auto doc = base::read_json_file(file);
  if (doc.state == base::JsonFile::State::ok && doc.value.is_object()) {
    if (auto it = doc.value.find("base_url"); it != doc.value.end() && it->is_string()) {
      std::string url = it->get<std::string>();
      while (url.ends_with('/')) url.pop_back();
      if (usable_base(url)) {
        w.base_url = url;
      } else {
        base::log("[wsl-updates] {} names a wiki base that is not a plain https URL; using {}", file.string(),
                  w.base_url);
      }
    }
  }
  if (const char* ca = std::getenv("TD_TEST_CA_BUNDLE"); ca != nullptr && *ca != '\0') w.ca_file = ca;
  return w;
}

base::Slot<WikiReach>& wiki_reach() {
  static base::Slot<WikiReach> slot(WikiReach{
      .host_reaches =
          [](const std::string& url) {
            net::HttpRequest request;
            request.method = "HEAD";
            request.url = url;
            request.user_agent = "velk-tessaren";
            request.timeout = std::chrono::seconds(8);
            request.connect_timeout = std::chrono::seconds(8);
            request.ca_file = wiki_service().ca_file;
            return net::exchange(request).has_value();
          },
  });
  return slot;
}
TD_LIST_SLOT(workspace, wiki_reach);

}  // namespace td::workspace
