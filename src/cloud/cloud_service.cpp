#include "cloud/cloud_service.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/debug_form.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"

namespace td::cloud {

namespace {

struct SettingsSlot {
  std::mutex mutex;
  std::optional<CloudSettings> forced;
  std::optional<CloudSettings> loaded;
};

SettingsSlot& settings_slot() {
  static SettingsSlot slot;
  return slot;
}

std::string without_trailing_slash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

CloudSettings load_settings() {
  CloudSettings s{without_trailing_slash(TD_CLOUD_API_BASE), without_trailing_slash(TD_CLOUD_APPROVAL_BASE), false};
  const auto file = base::config_dir() / "cloud.json";
  const auto doc = base::read_json_file(file);
  if (doc.state == base::JsonFile::State::ok && doc.value.is_object()) {
    for (auto [key, target] : {std::pair{"api_base", &s.api_base}, std::pair{"approval_base", &s.approval_base}}) {
      const auto it = doc.value.find(key);
      if (it != doc.value.end() && it->is_string() && !it->get<std::string>().empty()) {
        *target = without_trailing_slash(it->get<std::string>());
      }
    }
  } else if (doc.state != base::JsonFile::State::missing) {
    base::log("[auth] {} could not be read ({}); using the built-in cloud address", base::debug_form(file.string()),
              doc.error);
  }
  const char* test_http = std::getenv("TD_TEST_CLOUD_HTTP");
  s.allow_loopback_http = test_http && std::string_view(test_http) == "1";
  return s;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string url_part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || !value) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

CloudSettings cloud_settings() {
  auto& slot = settings_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.forced) return *slot.forced;
  if (!slot.loaded) slot.loaded = load_settings();
  return *slot.loaded;
}

void set_cloud_settings(std::optional<CloudSettings> settings) {
  auto& slot = settings_slot();
  std::lock_guard lock(slot.mutex);
  slot.forced = std::move(settings);
  slot.loaded.reset();
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

std::expected<std::string, std::string> api_base() {
  const CloudSettings s = cloud_settings();
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, s.api_base.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(fmt::format("cloud address {} is not a valid URL", base::debug_form(s.api_base)));
  }
  const std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (scheme == "https") return s.api_base;
  if (scheme == "http" && s.allow_loopback_http && is_loopback_host(url_part(u.get(), CURLUPART_HOST))) {
    return s.api_base;
  }
  return std::unexpected(
      fmt::format("cloud address {} refused: the session only goes over https", base::debug_form(s.api_base)));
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
    default: return false;
  }
}

}  // namespace td::cloud
