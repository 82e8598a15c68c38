/*
 * Keeps a JSON store of local web servers keyed by port, and answers the two requests that list
 * and record them. Recording parses the body, takes the port from its url, builds a trimmed entry,
 * then loads, changes and rewrites the whole file under a lock. Both handlers hand their file work
 * to base::post_blocking and await it. A store that is absent or not an object reads as an empty
 * one.
 */
#include "proxy/outward/webview_origins.h"

#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "proxy/ports/port_forms.h"

namespace td::proxy {
namespace {

constexpr std::string_view kFileName = "webview-origins.json";

// A text member trimmed and cut to `limit` characters; any other type is the empty string.
std::string text_member(const nlohmann::json& body, const char* name, std::size_t limit) {
  if (!body.is_object()) return {};
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return {};
  // Trimming comes before the cut, so leading white space does not use up the limit.
  return std::string(base::utf8_prefix(base::trim_white_space(it->get_ref<const std::string&>()), limit));
}

std::int64_t now_millis(const base::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0 rather than a negative stamp.
  return ms < 0 ? 0 : ms;
}

}  // namespace

std::filesystem::path webview_origins_path() { return base::config_dir() / kFileName; }

nlohmann::json read_webview_origins() {
  base::JsonFile file = base::read_json_file(webview_origins_path());
  if (file.state == base::JsonFile::State::ok && file.value.is_object()) return std::move(file.value);
  return nlohmann::json::object();
}

// The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw from dump.
std::expected<void, std::string> write_webview_origins(const nlohmann::json& store) {
  const std::filesystem::path path = base::dirs_path(kFileName);
  // nlohmann's objects are std::maps: members come out in byte order of their names.
  const std::string text = store.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  return base::write_file_atomic(path, text);
}

std::expected<void, std::string> record_webview_origin_entry(std::uint16_t port, const nlohmann::json& entry) {
  const std::filesystem::path path = webview_origins_path();
  // Held until the return, over load, change and write: otherwise two recordings could start from
  // the same old store and the later write would drop the other's entry.
  base::FileLock lock = base::lock_file(path);
  std::optional<nlohmann::json> loaded = base::load_json_store(path, "webview-origins");
  // Anything but an object is replaced by an empty one, since indexing an array by name throws.
  nlohmann::json store = loaded && loaded->is_object() ? std::move(*loaded) : nlohmann::json::object();
  // A second recording of a port replaces the earlier entry whole; no members are merged.
  store[std::to_string(port)] = entry;
  return write_webview_origins(store);
}

// The port comes from the caller, so a "port" member in the body is ignored.
nlohmann::json webview_origin_entry(const nlohmann::json& body, std::uint16_t port, const base::Clock& clock) {
  std::string url;
  if (body.is_object()) {
    if (auto it = body.find("url"); it != body.end() && it->is_string()) url = it->get<std::string>();
  }
  return {{"aiThread", text_member(body, "aiThread", 120)},
          {"at", now_millis(clock)},
          {"cwd", text_member(body, "cwd", 400)},
          {"name", text_member(body, "name", 120)},
          {"port", port},
          {"reason", text_member(body, "reason", 300)},
          {"restart", text_member(body, "restart", 2000)},
          {"url", url}};
}

boost::asio::awaitable<ProxyResponse> list_webview_origins(net::Request&) {
  auto read = [] { return read_webview_origins(); };
  nlohmann::json origins = co_await base::post_blocking("webview origins", std::move(read));
  co_return ok_json({{"ok", true}, {"origins", std::move(origins)}});
}

boost::asio::awaitable<ProxyResponse> record_webview_origin(net::Request& request, const base::Clock& clock) {
  auto body = co_await request.read_body();
  const nlohmann::json parsed =
      body ? nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false) : nlohmann::json();
  // An unreadable body and malformed JSON both become null here, which leaves url empty and ends
  // in the 400 below.
  const nlohmann::json value = parsed.is_discarded() ? nlohmann::json() : parsed;
  std::string url;
  if (value.is_object()) {
    if (auto it = value.find("url"); it != value.end() && it->is_string()) url = it->get<std::string>();
  }
  const auto port = local_port_of(url);
  if (!port) {
    co_return bad_request("url must be a local server (localhost, 127.0.0.1 or <port>.localhost) with a port");
  }
  nlohmann::json entry = webview_origin_entry(value, *port, clock);
  // The entry is copied into the task because the log line and the answer still need it.
  auto save = [port = *port, entry] { return record_webview_origin_entry(port, entry); };
  auto saved = co_await base::post_blocking("webview origins", std::move(save));
  if (!saved) {
    base::log("[webview-origins] port {} not saved: {}", *port, saved.error());
    co_return json_response(500, {{"error", "webview origins not saved: " + saved.error()}});
  }
  // This must run before the entry is moved into the answer. Only the presence of a restart text
  // is logged, not the text.
  base::log("[webview-origins] port {} recorded (thread '{}', restart {})", *port,
            entry["aiThread"].get_ref<const std::string&>(),
            entry["restart"].get_ref<const std::string&>().empty() ? "none" : "given");
  co_return ok_json({{"ok", true}, {"origin", std::move(entry)}});
}

}  // namespace td::proxy
