/*
 * Settles the base URL and certificate file of a web service from a JSON settings file, a built-in
 * default and a test switch, and checks with a HEAD request whether a URL answers. Every read of
 * the settings first gives an older settings file the chance to be merged in. Nothing is cached,
 * so host_reaches_wiki reads the settings again on each call, just for the certificate file.
 */
#include "workspace/network/wiki_service.h"

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/test_switches.h"
#include "net/http_client.h"

namespace td::workspace {
namespace {

bool usable_base(std::string_view url) {
  if (!url.starts_with("https://") || url.size() <= 8) return false;
  // Unsigned, because a byte above 0x7f held in a signed char would be negative and fail the <=
  // 0x20 test.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '\'' || c == '"' || c == '\\') return false;
  }
  return true;
}

constexpr const char* kSettingsName = "wiki.json";
constexpr const char* kOldSettingsName = "wiki-service.json";

// Carries the old file's base into the one file. The new file is written before the old one is
// renamed, so a failure on the way leaves the old file where it was for the next read to retry.
void migrate_old_settings(const std::filesystem::path& folder) {
  const auto old_file = folder / kOldSettingsName;
  std::error_code ec;
  if (!std::filesystem::exists(old_file, ec)) return;
  // The old settings file is one per process, so one migration of it at a time.
  static std::mutex migrating;
  std::lock_guard turn(migrating);
  const auto old_doc = base::read_json_file(old_file);
  if (old_doc.state == base::JsonFile::State::missing) return;  // another reader got here first
  if (old_doc.state != base::JsonFile::State::ok) {
    if (old_doc.state == base::JsonFile::State::malformed) {
      (void)base::set_aside_bad_file(old_file, "wiki", old_doc.error, "the wiki settings come from wiki.json");
    } else {
      base::log("[wiki] {} could not be read ({}); left where it is", old_file.string(), old_doc.error);
    }
    return;
  }
  const auto file = folder / kSettingsName;
  // Taken before wiki.json is read and held past the write, so that reading, merging and writing
  // are one step for whoever takes the same lock.
  const auto lock = base::lock_file(file);
  const auto doc = base::read_json_file(file);
  // A missing file is fine and starts as an empty object; content that cannot be merged into stops
  // here, before the write could replace it.
  if (doc.state != base::JsonFile::State::missing &&
      (doc.state != base::JsonFile::State::ok || !doc.value.is_object())) {
    base::log("[wiki] {} is not a JSON object; {} is left where it is", file.string(), old_file.string());
    return;
  }
  nlohmann::json merged = doc.state == base::JsonFile::State::ok ? doc.value : nlohmann::json::object();
  const bool carries = old_doc.value.is_object() && old_doc.value.contains("base_url") && !merged.contains("base");
  if (carries) {
    merged["base"] = old_doc.value["base_url"];
    if (auto written = base::write_file_atomic(file, merged.dump(2) + "\n"); !written) {
      base::log("[wiki] could not write {} ({}); {} is left where it is", file.string(), written.error(),
                old_file.string());
      return;
    }
  }
  const auto record = folder / (std::string(kOldSettingsName) + ".migrated");
  std::filesystem::rename(old_file, record, ec);
  // The next read tries again: by then wiki.json holds any carried base, so that run skips the
  // write and just repeats the rename.
  if (ec) {
    base::log("[wiki] could not rename {} ({})", old_file.string(), ec.message());
    return;
  }
  base::log("[wiki] {} {}; the old file is kept as {}", old_file.string(),
            carries ? "carried into wiki.json" : "left out: wiki.json names its own base", record.string());
}

}  // namespace

base::JsonFile wiki_settings_file() {
  const auto folder = base::config_dir();
  migrate_old_settings(folder);
  return base::read_json_file(folder / kSettingsName);
}

std::string default_wiki_base() { return TD_WIKI_SERVICE_BASE; }

WikiService wiki_service() {
  WikiService w{default_wiki_base(), {}};
  const auto doc = wiki_settings_file();
  if (doc.state == base::JsonFile::State::ok && doc.value.is_object()) {
    if (auto it = doc.value.find("base"); it != doc.value.end() && it->is_string()) {
      std::string url = it->get<std::string>();
      while (url.ends_with('/')) url.pop_back();
      if (usable_base(url)) {
        w.base_url = url;
      } else {
        base::log("[wsl-updates] {} names a wiki base that is not a plain https URL; using {}",
                  (base::config_dir() / kSettingsName).string(), w.base_url);
      }
    }
  }
  if (auto ca = base::test_switch_or_empty(base::TestSwitch::ca_bundle); !ca.empty()) w.ca_file = std::move(ca);
  return w;
}

bool host_reaches_wiki(const std::string& url) {
  net::HttpRequest request;
  request.method = "HEAD";
  request.url = url;
  request.user_agent = "velk-tessaren";
  request.timeout = std::chrono::seconds(8);
  request.connect_timeout = std::chrono::seconds(8);
  request.ca_file = wiki_service().ca_file;
  // The status is not looked at, so a 404 counts as reached too.
  return net::exchange(request).has_value();
}

}  // namespace td::workspace
